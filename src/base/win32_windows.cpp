/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into Error values. Each
 * conversion calls the system twice, first for the length and then to fill a string of that size.
 * Error messages are fetched as UTF-16 and go through narrow().
 */
#include "base/win32.h"

#include <windows.h>

#include <climits>

namespace varlo::win32 {

const Error ErrInvalidUtf8("texte UTF-8 invalide");

Result<std::wstring> widen(std::string_view utf8) {
  // The system call fails on a length of 0, which would read as invalid UTF-8.
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > INT_MAX) return fail(ErrInvalidUtf8);
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return fail(ErrInvalidUtf8);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

Error lastError(std::uint32_t code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer, hence LocalFree below. Inserts such as %1 stay in the text,
  // since no arguments are passed for them.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text ? std::wstring(text, n) : std::wstring();
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return errorf("erreur Windows {}", code);
  return Error(narrow(message));
}

Error lastError() {
  // Call this right after the failing call: a later Win32 call may replace the code.
  return lastError(::GetLastError());
}

}  // namespace varlo::win32
