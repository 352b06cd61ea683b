/*
 * Maps a component's exact lower-case name to its display text, or to nothing.
 */
#include "service/catalogue.h"

namespace varlo::service {

std::string_view displayNames(std::string_view name) {
  if (name == "netbird") return "NetBird";
  if (name == "rustdesk") return "RustDesk";
  if (name == "tightvnc") return "TightVNC";
  return {};
}

}  // namespace varlo::service
