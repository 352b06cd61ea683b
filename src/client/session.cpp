/*
 * Keeps the session token in one file of the data folder, sealed by protect on the way out and
 * opened by unprotect on the way in. Loading turns every failure into an empty token, while saving
 * reports its errors.
 */
#include "client/session.h"

#include <cerrno>
#include <cstdio>

#include "base/log.h"
#include "platform/file_replace.h"
#include "platform/paths.h"

namespace varlo::client {

namespace {

std::string sessionPath(const std::string& dir) {
  return platform::joinPath(dir, {kSessionFile});
}

}  // namespace

std::string loadToken(const std::string& dir) {
  auto content = platform::readWholeFile(sessionPath(dir));
  if (!content) return {};
  auto plain = unprotect(dir, *content);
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
  // Sealing comes before the file is touched, so a failure here leaves the previous session in
  // place.
  if (!sealed) return fail(sealed.error());
  return platform::replaceFile(path, *sealed, {.mode = 0600, .sync = true});
}

}  // namespace varlo::client
