// The client's command line: "-portal ADDRESS" and "-updated", with the standard
// single-dash conventions (a double dash works too, "-portal=ADDRESS", "-updated=false";
// parsing stops at the first argument that is not a flag, or after "--").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varlo::client {

struct Flags {
  std::string portal;
  bool updated = false;
  bool help = false;  // -h, -help: the usage is asked for
};

// The flags of `args` (without the program name); an error for an unknown flag, a
// missing value or a malformed one.
[[nodiscard]] Result<Flags> parseFlags(const std::vector<std::string>& args);

// The usage text, ending with a newline.
std::string usage(std::string_view program, std::string_view defaultPortal);

}  // namespace varlo::client
