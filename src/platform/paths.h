// Program paths: where the programs the system starts live (netsh.exe under
// %SystemRoot%, the tools under %ProgramFiles%), and where the running executable
// lives (the service folder). Windows names the folders through environment
// variables; the Linux stand-in reads the same variables and joins with "/".
//
// Every environment lookup of the platform layer goes through getEnv, so tests can
// set variables with a ScopedEnvironment without touching the real environment.
// Thread-safe.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace varlo::platform {

// The separator used when joining program paths.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The error of a path asked from an environment variable that is unset or empty.
extern const Error ErrEnvUnset;

// getEnv returns the value of the environment variable `name`, or nullopt when it is
// unset. Test overrides (ScopedEnvironment) come first.
std::optional<std::string> getEnv(std::string_view name);

// Overrides environment variables for getEnv while it lives: a value sets the
// variable, nullopt unsets it; other variables read the real environment. Overrides
// nest (the innermost wins) and must be destroyed in reverse order of creation.
// For tests.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::map<std::string, std::optional<std::string>> vars);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // The override of `name` held by this object or an outer one, if any.
  std::optional<std::optional<std::string>> find(std::string_view name) const;

 private:
  std::map<std::string, std::optional<std::string>, std::less<>> vars_;
  const ScopedEnvironment* outer_;
};

// joinPath joins `base` and `parts` with kPathSeparator; separators at the end of
// `base` are not doubled.
std::string joinPath(std::string_view base, std::initializer_list<std::string_view> parts);

// envPath joins the value of the environment variable `var` with `parts`. Fails
// with ErrEnvUnset (wrapped with the variable's name) when the variable is unset or
// empty: a relative path would name a program in whatever folder is current.
Result<std::string> envPath(std::string_view var, std::initializer_list<std::string_view> parts);

// %SystemRoot%\parts...: systemRootPath({"System32", "netsh.exe"}).
Result<std::string> systemRootPath(std::initializer_list<std::string_view> parts);
// %ProgramFiles%\parts...: programFilesPath({"RustDesk", "rustdesk.exe"}).
Result<std::string> programFilesPath(std::initializer_list<std::string_view> parts);
// %ProgramFiles(x86)%\parts...
Result<std::string> programFilesX86Path(std::initializer_list<std::string_view> parts);
// %LOCALAPPDATA%\parts...
Result<std::string> localAppDataPath(std::initializer_list<std::string_view> parts);

// The same with the parts as separate arguments: systemRootPath("System32", "netsh.exe").
template <typename... Parts>
requires(sizeof...(Parts) > 0 && (std::is_convertible_v<Parts, std::string_view> &&
                                  ...)) Result<std::string> systemRootPath(Parts&&... parts) {
  return systemRootPath({std::string_view(parts)...});
}
template <typename... Parts>
requires(sizeof...(Parts) > 0 && (std::is_convertible_v<Parts, std::string_view> &&
                                  ...)) Result<std::string> programFilesPath(Parts&&... parts) {
  return programFilesPath({std::string_view(parts)...});
}
template <typename... Parts>
requires(sizeof...(Parts) > 0 && (std::is_convertible_v<Parts, std::string_view> &&
                                  ...)) Result<std::string> programFilesX86Path(Parts&&... parts) {
  return programFilesX86Path({std::string_view(parts)...});
}
template <typename... Parts>
requires(sizeof...(Parts) > 0 && (std::is_convertible_v<Parts, std::string_view> &&
                                  ...)) Result<std::string> localAppDataPath(Parts&&... parts) {
  return localAppDataPath({std::string_view(parts)...});
}

namespace detail {
// The variable in this process's real environment (as UTF-8 on Windows).
std::optional<std::string> systemEnv(const std::string& name);
}  // namespace detail

// executablePath returns the full path of the running executable.
Result<std::string> executablePath();

// executableDir returns the folder of the running executable: the service folder,
// where every file of the service lives.
Result<std::string> executableDir();

}  // namespace varlo::platform
