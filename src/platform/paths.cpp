/*
 * Looks up environment variables and builds program paths from them. The functions for the
 * system's folders go through envPath to getEnv, which asks the test overrides first and the real
 * environment next. The overrides form a linked stack with envOverride at its top, and envMu is
 * held whenever that stack is changed or searched by getEnv.
 */
#include "platform/paths.h"

#include <cassert>
#include <mutex>

namespace varlo::platform {

const Error ErrEnvUnset("variable d'environnement absente");

namespace {

std::mutex envMu;
const ScopedEnvironment* envOverride = nullptr;  // guarded by envMu

}  // namespace

ScopedEnvironment::ScopedEnvironment(std::map<std::string, std::optional<std::string>> vars)
    : vars_(vars.begin(), vars.end()) {
  std::lock_guard lock(envMu);
  outer_ = envOverride;
  envOverride = this;
}

ScopedEnvironment::~ScopedEnvironment() {
  std::lock_guard lock(envMu);
  assert(envOverride == this && "ScopedEnvironment destroyed out of order");
  envOverride = outer_;
}

// Takes no lock itself: getEnv calls it with envMu held. The outer optional says whether an
// override exists, the inner one holds its value, so a variable overridden as unset still stops
// the search.
std::optional<std::optional<std::string>> ScopedEnvironment::find(std::string_view name) const {
  for (const ScopedEnvironment* s = this; s != nullptr; s = s->outer_) {
    auto it = s->vars_.find(name);
    if (it != s->vars_.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> getEnv(std::string_view name) {
  {
    std::lock_guard lock(envMu);
    if (envOverride != nullptr) {
      if (auto v = envOverride->find(name)) return *v;
    }
  }
  return detail::systemEnv(std::string(name));
}

std::string joinPath(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string out(base);
  // Trimming is repeated before each part: on Linux "/opt/" with "a/" and "b" gives "/opt/a/b",
  // and a base of "/" is emptied, then gets its separator back.
  for (std::string_view part : parts) {
    while (!out.empty() && (out.back() == '/' || out.back() == kPathSeparator)) out.pop_back();
    out += kPathSeparator;
    out += part;
  }
  return out;
}

Result<std::string> envPath(std::string_view var, std::initializer_list<std::string_view> parts) {
  auto value = getEnv(var);
  if (!value || value->empty()) return fail(wrapf(ErrEnvUnset, "{} : %w", var));
  return joinPath(*value, parts);
}

Result<std::string> systemRootPath(std::initializer_list<std::string_view> parts) {
  return envPath("SystemRoot", parts);
}

Result<std::string> programFilesPath(std::initializer_list<std::string_view> parts) {
  return envPath("ProgramFiles", parts);
}

Result<std::string> programFilesX86Path(std::initializer_list<std::string_view> parts) {
  return envPath("ProgramFiles(x86)", parts);
}

Result<std::string> localAppDataPath(std::initializer_list<std::string_view> parts) {
  return envPath("LOCALAPPDATA", parts);
}

}  // namespace varlo::platform
