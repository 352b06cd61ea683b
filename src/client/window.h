// The client's window and its end, as main uses them. The decisions are in tray.h;
// this is the desktop's side, one per system (window_linux.cpp: a GTK window with a
// WebKitGTK view, an Ayatana indicator, desktop notifications, GtkApplication's
// single instance).
//
// Without a display (neither DISPLAY nor WAYLAND_DISPLAY set, or a display that cannot
// be opened) there is no window: the start address is written as one line on standard
// output ("Varlo : http://127.0.0.1:PORT/start?k=KEY", seen only by the user who
// started the program), and the program serves until SIGINT, SIGTERM or a quit
// request, then ends with exit code 0.
#pragma once

#include <string>

namespace varlo::client {

// Called first in main, before any thread starts: the stop signals are taken by the
// window's wait rather than by whichever thread they hit.
void prepareSignals();

// Opens the window on `startAddress` (or hands over to the running instance and ends
// the process with code 0); returns when the program is to end.
void openWindow(const std::string& startAddress, const std::string& dataDir);

// Resizes the window on its own thread (from any thread); nothing without a window.
void resizeWindow(int width, int height);

// Asks the program to end (from any thread).
void quitApp();

// Shows `message` (a message box on a display, standard error always) and ends the
// program with exit code 1.
[[noreturn]] void fatal(const std::string& message);

}  // namespace varlo::client
