// What the client asks of the operating system: its data folder, the host name, where
// RustDesk, NetBird and the Remote Desktop client live, and how an address is opened
// with its default handler. Windows names these through environment variables and the
// shell; the Linux stand-ins are in system_linux.cpp (see README.md).
// Thread-safe; the program lookups read the disk at every call.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace varlo::client {

// The data folder: "Varlo" in the user configuration folder, created with its missing
// parents, owner-only (0700).
[[nodiscard]] Result<std::string> dataDir();

// The PC's host name, or "" when it cannot be read.
std::string hostName();

// Full path of RustDesk's program, or "".
std::string rustdeskPath();
// Full path of NetBird's program, or "".
std::string netbirdPath();

// Starts `path` with `args` without waiting; its end is collected in the background.
[[nodiscard]] Result<void> startDetached(const std::string& path,
                                         const std::vector<std::string>& args);

// The Remote Desktop client on `address` ("/v:" + address).
[[nodiscard]] Result<void> startRDP(const std::string& address);

// Opens an address or a network path with the default handler; the result is not
// checked.
void openURL(const std::string& address);

}  // namespace varlo::client
