#include "client/session.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "platform/paths.h"

namespace varlo::client {

namespace {

std::string sessionPath(const std::string& dir) {
  return platform::joinPath(dir, {kSessionFile});
}

}  // namespace

std::string loadToken(const std::string& dir) {
  std::ifstream in(sessionPath(dir), std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return {};
  auto plain = unprotect(dir, content.str());
  if (!plain) {
    log::printf("stored session unreadable: {}", plain.error());
    return {};
  }
  return *plain;
}

Result<void> saveToken(const std::string& dir, std::string_view token) {
  auto path = sessionPath(dir);
  if (token.empty()) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT)
      return fail(wrapf(errnoError(errno), "{} : %w", path));
    return {};
  }
  auto sealed = protect(dir, token);
  if (!sealed) return fail(sealed.error());
  return writePrivateFile(path, *sealed);
}

}  // namespace varlo::client
