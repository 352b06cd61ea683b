// The service's side of the component catalogue: the leading text of the name under
// which each component's Windows uninstall entry is listed. The names, labels and
// version order are in manifest/manifest.h. Pure constant data, safe from any thread.
#pragma once

#include <string_view>

namespace varlo::service {

// displayNames gives the leading text of a component's uninstall display name
// ("NetBird", "RustDesk", "TightVNC"); empty for "varlo", whose installed version is
// the service's own, and for names outside the catalogue.
std::string_view displayNames(std::string_view name);

}  // namespace varlo::service
