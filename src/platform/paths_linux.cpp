/*
 * Reads the real environment and finds the running executable through the /proc/self/exe link,
 * from which executableDir cuts the folder.
 */
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths.h"

namespace varlo::platform {

std::optional<std::string> detail::systemEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fail(wrap("chemin de l'exécutable : %w", errnoError(errno)));
  // readlink cuts a long path without an error, so a full buffer is refused as possibly cut.
  if (static_cast<size_t>(n) >= sizeof buf) return fail("chemin de l'exécutable trop long");
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> executableDir() {
  auto exe = executablePath();
  if (!exe) return exe;
  auto slash = exe->rfind('/');
  if (slash == std::string::npos) return fail("chemin de l'exécutable sans dossier : " + *exe);
  // A program at the root, "/x", lives in "/".
  return exe->substr(0, slash == 0 ? 1 : slash);
}

}  // namespace varlo::platform
