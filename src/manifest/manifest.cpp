/*
 * Maps the manifest records to JSON, orders version texts and builds RustDesk's configuration
 * text. Decoding goes through the describe functions, which pair each member name with its field;
 * hasManifestShape uses a looser record of its own, so it judges the outline and not the entries.
 * Compare cuts both texts with split, then weighs the parts pairwise, as numbers where readNumber
 * accepts both. Nothing here keeps state between calls.
 */
#include "manifest/manifest.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/base64.h"
#include "base/json.h"

namespace varlo::manifest {

void describe(Component& c, json::Fields& f) {
  f("version", c.Version);
  f("url", c.URL);
  f("sha256", c.SHA256);
  f("size", c.Size);
  f("publisher", c.Publisher, json::omitEmpty);
}

void describe(Manifest& m, json::Fields& f) {
  f("components", m.Components);
  f("netbirdManagement", m.NetBirdManagement, json::omitEmpty);
  f("rustdeskHost", m.RustDeskHost, json::omitEmpty);
  f("rustdeskKey", m.RustDeskKey, json::omitEmpty);
  f("filesKey", m.FilesKey, json::omitEmpty);
}

namespace {

// Entries stay Raw, so they are not decoded as Component here; the optional tells an absent or
// null "components" from an empty object, which does count as a list.
struct manifestShape {
  std::optional<std::map<std::string, json::Raw>> Components;
};
void describe(manifestShape& s, json::Fields& f) {
  f("components", s.Components);
}

}  // namespace

bool hasManifestShape(std::string_view text) {
  manifestShape s;
  return json::decode(text, s).has_value() && s.Components.has_value();
}

// The pointer leads into the Components map, so it must not be used once that entry is erased or
// replaced or the Manifest is gone.
const Component* Manifest::find(std::string_view name) const {
  auto it = Components.find(std::string(name));
  if (it == Components.end() || !it->second) return nullptr;
  return &*it->second;
}

std::string_view Labels(std::string_view name) {
  if (name == "netbird") return "NetBird (VPN)";
  if (name == "rustdesk") return "RustDesk (prise de contrôle)";
  if (name == "tightvnc") return "TightVNC (contrôle dans le navigateur, Windows Famille)";
  if (name == "varlo") return "App Varlo";
  return {};
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isSeparator(char c) {
  return c == '.' || c == '-' || c == '+';
}

// A version part read as a decimal integer: optional sign, digits only, within the
// signed 64-bit range.
bool readNumber(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view text = s.front() == '+' ? digits : s;
  // The digits are already checked, so what can still fail here is a value outside 64 bits;
  // Compare then falls back to text order.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

// " V1.2.0 " becomes "1.2.0", then {"1", "2"}: final "0" parts are dropped so that "1.2" and
// "1.2.0" compare equal. The first part stays, so "0.0" gives {"0"}.
std::vector<std::string> split(std::string_view version) {
  std::string v(version);
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view s = v;
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);

  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs one step past the last character so the final part is closed like the others; empty parts
  // are skipped, so "1..2" gives {"1", "2"}.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || isSeparator(s[i])) {
      if (i > start) parts.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  while (parts.size() > 1 && parts.back() == "0") parts.pop_back();
  return parts;
}

// The first differing part decides. "1.10" is newer than "1.9" because 10 > 9 as numbers, while
// "1.2" is older than "1.2.1" because its missing third part reads as empty text.
int Compare(std::string_view a, std::string_view b) {
  auto A = split(a);
  auto B = split(b);
  for (std::size_t i = 0;; ++i) {
    if (i >= A.size() && i >= B.size()) return 0;
    std::string_view x = i < A.size() ? std::string_view(A[i]) : std::string_view();
    std::string_view y = i < B.size() ? std::string_view(B[i]) : std::string_view();
    std::int64_t nx = 0, ny = 0;
    if (readNumber(x, nx) && readNumber(y, ny)) {
      if (nx == ny) continue;
      return nx < ny ? -1 : 1;
    }
    if (x == y) continue;
    return x < y ? -1 : 1;  // byte order; the empty text comes first
  }
}

std::string RustDeskConfig(std::string_view host, std::string_view key) {
  // Compact JSON, members in this fixed order, so a stored copy compares byte for byte.
  json::Writer w(false);
  w.beginObject();
  w.key("api");
  w.string("");
  w.key("host");
  w.string(host);
  w.key("key");
  w.string(key);
  w.key("relay");
  w.string(host);
  w.endObject();
  // The base64 text is returned back to front, so a reader must reverse it before decoding.
  std::string encoded = base64::Std.encode(w.take());
  return std::string(encoded.rbegin(), encoded.rend());
}

}  // namespace varlo::manifest
