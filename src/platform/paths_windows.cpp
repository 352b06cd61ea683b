#include <windows.h>

#include "base/win32.h"
#include "platform/paths.h"

namespace varlo::platform {

std::optional<std::string> detail::systemEnv(const std::string& name) {
  auto wide = win32::widen(name);
  if (!wide) return std::nullopt;
  std::wstring value(256, L'\0');
  // The variable may grow between two calls: a few tries, each with the size the
  // last one asked for.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) return win32::narrow(std::wstring_view(value.data(), n));
    value.resize(n);
  }
  return std::nullopt;
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  // Paths may be longer than MAX_PATH: grow until the whole path fits (bounded).
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(wrap("chemin de l'exécutable : %w", win32::lastError()));
    if (n < buf.size()) return win32::narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return fail("chemin de l'exécutable trop long");
}

Result<std::string> executableDir() {
  auto exe = executablePath();
  if (!exe) return exe;
  auto slash = exe->find_last_of("\\/");
  if (slash == std::string::npos) return fail("chemin de l'exécutable sans dossier : " + *exe);
  // A program at the root of a drive ("C:\x.exe") lives in "C:\".
  if (slash == 2 && (*exe)[1] == ':') return exe->substr(0, 3);
  return exe->substr(0, slash);
}

}  // namespace varlo::platform
