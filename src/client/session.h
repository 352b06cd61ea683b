// The stored portal session: the token is kept between runs in "session.bin" of the
// data folder, protected so that only the same user can read it back. Written after a
// sign-in, removed at sign-out and when the portal refused the session, read once at
// start.
//
// Protection: on Windows the user's data protection; the Linux stand-in seals the
// token with AES-256-GCM under a random key of the user, kept in an owner-only file of
// its own ("session.key", mode 0600) in the data folder, never inside session.bin.
//
// No shared state beyond the files; a sign-in and a sign-out at the same time end with
// whichever write comes last.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varlo::client {

inline constexpr const char* kSessionFile = "session.bin";

// The stored token, or "" when there is none or it cannot be read back (then
// "stored session unreadable: %v" is logged and the file is left in place).
std::string loadToken(const std::string& dir);

// Stores `token` (0600, written whole under a temporary name, then renamed); an empty
// token removes the file (no file is success).
[[nodiscard]] Result<void> saveToken(const std::string& dir, std::string_view token);

// protect seals `plain` so that only the current user can open it; unprotect opens
// it. Empty input gives empty output. `dir` is the data folder (where the Linux
// stand-in keeps its key).
[[nodiscard]] Result<std::string> protect(const std::string& dir, std::string_view plain);
[[nodiscard]] Result<std::string> unprotect(const std::string& dir, std::string_view sealed);

}  // namespace varlo::client
