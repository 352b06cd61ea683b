// Whole small files (records, caches, stamps, unit files): replaced in one step, so a
// reader, a crash or a second writer never sees a half-written file, and read back
// in one call.
//
// Thread-safety: any number of replaceFile calls may run at once, on the same path
// too: each writes a temporary file of its own, and the last rename wins whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varlo::platform {

struct ReplaceOptions {
  // Permissions of the new file (the Linux stand-in's mode bits).
  std::uint32_t mode = 0644;
  // Flush the data to the disk before the rename, so that a power loss leaves the
  // old file or the new one, never an empty one.
  bool sync = true;
  // Runs on the new temporary file (its path) before anything is written into it,
  // e.g. to protect a file that will hold a secret. Its failure is returned as it is,
  // the temporary file removed.
  std::function<Result<void>(const std::string& temporary)> prepare{};
};

// replaceFile writes `data` to `path`: into a new temporary file beside it with a
// unique name (".<name>.<random>.tmp", created exclusively), prepared, flushed,
// closed with its error checked, then renamed over `path`. On every failure the temporary file is
// removed and `path` is left as it was. Errors: "écriture impossible : PATH : cause".
[[nodiscard]] Result<void> replaceFile(const std::string& path, std::string_view data,
                                       ReplaceOptions options = {});

// readWholeFile gives the whole content of `path`. Errors: "lecture impossible :
// PATH" with the system's error as cause (ErrFileMissing when it does not exist).
[[nodiscard]] Result<std::string> readWholeFile(const std::string& path);

// The file (or a folder of its path) does not exist.
extern const Error ErrFileMissing;

}  // namespace varlo::platform
