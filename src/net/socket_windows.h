// Windows only: pieces of the Winsock socket layer shared by its files.
#pragma once

#include "base/error.h"
#include "net/socket.h"

namespace varlo::net::detail {

// The error of a Winsock code: ErrRefused for a refused connection, else the
// system's message.
Error wsaError(int code);
// A new TCP socket of `family`, non-blocking, never inherited by child processes.
[[nodiscard]] Result<NativeSocket> newSocket(int family);
[[nodiscard]] Result<void> setNonBlocking(NativeSocket fd);

}  // namespace varlo::net::detail
