// File protection for files that hold secrets (the agent key in agent.json): only
// the system account and administrators may read or change them. On Windows a
// protected access list is applied; the Linux stand-in keeps the file to its owner
// (mode 0600). Called once per file by the enrollment; no shared state.
#pragma once

#include <string>

#include "base/error.h"

namespace varlo::platform {

// restrictFile limits access to the existing file `path` to its owner and
// administrators, dropping whatever it inherited. Fails when the file is missing,
// is a symbolic link, or its access cannot be changed.
Result<void> restrictFile(const std::string& path);

}  // namespace varlo::platform
