// The approved-version manifest: the records, the component catalogue, the order of
// version texts and the RustDesk configuration text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varlo::json {
class Fields;
}

namespace varlo::manifest {

// One component's approved release.
struct Component {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Publisher;  // left out when empty
};

struct Manifest {
  // A null entry counts as absent (nullopt).
  std::map<std::string, std::optional<Component>> Components;
  std::string NetBirdManagement;  // left out when empty
  std::string RustDeskHost;       // left out when empty
  std::string RustDeskKey;        // left out when empty
  std::string FilesKey;           // left out when empty

  // The non-null entry for `name`, or nullptr.
  const Component* find(std::string_view name) const;
};

// JSON forms (base/json.h): members in declaration order, "publisher",
// "netbirdManagement", "rustdeskHost", "rustdeskKey" and "filesKey" left out when
// empty, component entries in ascending name order, a null entry read as absent.
void describe(Component& c, json::Fields& f);
void describe(Manifest& m, json::Fields& f);

// hasManifestShape tells whether `text` is a JSON object whose "components" member
// is an object: what a portal must answer for its list to replace the one the PC
// has. `null`, `{}` and `{"components": null}` decode without error, yet are no list.
bool hasManifestShape(std::string_view text);

// The catalogue, in the order of every check, installation and status row.
inline constexpr const char* Names[] = {"netbird", "rustdesk", "tightvnc", "varlo"};

// The French label shown to users for a component name ("" for a name outside the catalogue).
std::string_view Labels(std::string_view name);

// -1 when a is older than b, 0 when equal, 1 when newer.
int Compare(std::string_view a, std::string_view b);

// The parts of a version text that Compare works on.
std::vector<std::string> split(std::string_view version);

// The configuration text given to RustDesk's "--config" option.
std::string RustDeskConfig(std::string_view host, std::string_view key);

}  // namespace varlo::manifest
