// Windows only: UTF-8 text to and from the UTF-16 of the Win32 "W" calls, and
// errors from the system's error codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varlo::win32 {

// UTF-16 for a Win32 call; fails with ErrInvalidUtf8 on a text that is not UTF-8,
// so that no call ever gets a name other than the one asked for.
extern const Error ErrInvalidUtf8;
[[nodiscard]] Result<std::wstring> widen(std::string_view utf8);
// UTF-8 from what a Win32 call gave; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// An error whose text is the system's message for a GetLastError() code (its
// language's, without the final line break), or "erreur Windows N" without one.
Error lastError(std::uint32_t code);
// The same for the calling thread's GetLastError() now.
Error lastError();

}  // namespace varlo::win32
