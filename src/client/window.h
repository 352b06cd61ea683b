// The client's window and its end. On Windows: the WebView2 window, the notification
// icon and the single instance. Linux stand-in, until a window lands: the start address
// is written as one line on standard output ("Varlo : http://127.0.0.1:PORT/start?k=KEY",
// seen only by the user who started the program), and the program serves until SIGINT,
// SIGTERM or a quit request, then ends with exit code 0.
#pragma once

#include <string>

namespace varlo::client {

// Called first in main, before any thread starts: the stop signals are taken by the
// window's wait rather than by whichever thread they hit.
void prepareSignals();

// Opens the window on `startAddress`; returns when the program is to end.
void openWindow(const std::string& startAddress, const std::string& dataDir);

// Asks the program to end (from any thread).
void quitApp();

// Shows `message` and ends the program with exit code 1.
[[noreturn]] void fatal(const std::string& message);

}  // namespace varlo::client
