/*
 * Reads the command line from left to right into Flags and builds the usage text. Each argument
 * loses one or two dashes, is split at its first "=" and is matched by name; an error, a help
 * request or a non-flag ends the scan. When a flag is repeated, the last one wins.
 */
#include "client/startup.h"

#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace varlo::client {

namespace {

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

Result<Flags> parseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is too short to be a flag and ends the scan as well.
    if (arg.size() < 2 || arg.front() != '-') break;  // the first argument that is not a flag
    std::string_view name = arg.substr(1);
    if (name.front() == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    if (name.empty() || name.front() == '-' || name.front() == '=')
      return fail(fmt::format("option mal formée : {}", arg));
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-portal=a=b" gives the name "portal" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      flags.help = true;
      return flags;
    }
    if (name == "updated") {
      // A bare -updated never takes the next argument: "-updated false" sets it to true, then the
      // scan stops at "false".
      if (!value) {
        flags.updated = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) return fail(fmt::format("valeur booléenne invalide {} pour -updated", quote(*value)));
      flags.updated = *b;
    } else if (name == "portal") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("l'option demande une valeur : -portal");
        // Takes the next argument whatever it looks like, even with a leading dash, and moves i
        // past it so it is not parsed as a flag.
        value = args[++i];
      }
      flags.portal = std::string(*value);
    } else {
      return fail(fmt::format("option inconnue : -{}", name));
    }
  }
  return flags;
}

std::string usage(std::string_view program, std::string_view defaultPortal) {
  return fmt::format(
      "Utilisation de {} :\n"
      "  -portal string\n"
      "    \tadresse du portail (par défaut {})\n"
      "  -updated\n"
      "    \touverte par le service Varlo après une mise à jour\n",
      program, defaultPortal);
}

}  // namespace varlo::client
