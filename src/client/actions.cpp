/*
 * Turns an action on one machine into a program start or a shell open, once the address, id or URL
 * it needs has been checked. runAction() picks the branch by name. validIP(), webURL() and
 * rustdeskTarget() give an empty string for unusable input, and the branch then tries another
 * target or fails with a message for the user. webURL() takes an address apart, has normalHost()
 * check the authority and escapedPart() settle the path and fragment, then joins the parts again.
 * No state is kept between calls.
 */
#include "client/actions.h"

#include <optional>
#include <vector>

#include "base/text.h"
#include "client/system.h"
#include "net/ip.h"

namespace varlo::client {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Decodes the percent escapes of `s`; nullopt when one is malformed.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // `i` stands on the '%', so three characters must be left: "%4" is refused, "%41" gives 4 * 16
    // + 1 = 65, 'A'.
    if (s.size() - i < 3) return std::nullopt;
    int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += "0123456789ABCDEF"[c >> 4];
  out += "0123456789ABCDEF"[c & 15];
}

// A path or fragment as sent, when every character of it may stand there unescaped;
// otherwise its decoded text escaped afresh.
std::string escapedPart(std::string_view raw, const std::string& decoded, bool fragment) {
  // '%' may pass because webURL() calls unescape() first, which refuses malformed escapes. An
  // escape such as %2F thus stays as written.
  auto validRaw = [&](unsigned char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '[' ||
           c == ']' || c == '%' || (fragment && c == '?');
  };
  // This works on decoded text, so a '%' found here is a literal one and becomes %25.
  auto kept = [&](unsigned char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        return true;
      case '?':
      case '!':
      case '(':
      case ')':
      case '*':
        return fragment;
      default:
        return false;
    }
  };
  bool valid = true;
  // One character outside the set has the whole part escaped again: "/a b" becomes "/a%20b".
  for (unsigned char c : raw) valid = valid && validRaw(c);
  if (valid) return std::string(raw);
  std::string out;
  for (unsigned char c : decoded) {
    if (kept(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

bool validPort(std::string_view port) {  // "" or ":" followed by digits
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host as a URL writes it (non-ASCII bytes escaped), or nullopt when it holds a
// character no host may hold.
std::optional<std::string> normalHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80", `close` is 4, so the three characters "::1" are parsed and ":80" is left for
    // the port check.
    auto addr = net::IpAddr::parse(host.substr(1, close - 1));
    if (!addr || !addr->is6() || !validPort(host.substr(close + 1))) return std::nullopt;
    return std::string(host);
  }
  auto colon = host.rfind(':');
  // Without a colon, rfind() gives npos and this takes the whole host. Only the last colon is cut
  // off, so an IPv6 address without brackets keeps one in `name` and is refused below.
  std::string_view name = host.substr(0, colon);
  if (colon != std::string_view::npos && !validPort(host.substr(colon))) return std::nullopt;
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      appendEscaped(out, c);
    } else if (isUnreserved(c) || isSubDelim(c)) {
      out += static_cast<char>(c);
    } else {
      // '%' ends here too, so a host that already holds escapes is refused.
      return std::nullopt;
    }
  }
  if (colon != std::string_view::npos) out += host.substr(colon);
  return out;
}

// IPv6 needs brackets in a URL, or its colons would read as the start of a port: fd00::1 becomes
// [fd00::1].
std::string addressForURL(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

}  // namespace

bool validRustdeskId(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string rustdeskTarget(const Machine& m) {
  if (validRustdeskId(m.rustdeskId)) return m.rustdeskId;
  return validIP(m.vpnIp);
}

std::string validIP(std::string_view text) {
  auto addr = net::IpAddr::parse(text);
  // The text is written back from the parsed address, not copied from the input, so callers get
  // one form of it.
  if (!addr || !addr->zone().empty()) return {};
  return addr->unmap().toString();
}

std::string webURL(std::string_view text) {
  // Done before the split so that it covers the query too, which is copied below without any other
  // check.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return {};
  }
  // scheme ":" "//" authority path ["?" query] ["#" fragment]
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (unsigned char c : text.substr(0, colon)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // The first character must be a letter; digits and signs count only after it. Letters are
    // lowered first, so "HTTPS" is accepted.
    bool ok = (c >= 'a' && c <= 'z') ||
              (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    scheme += static_cast<char>(c);
  }
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = text.substr(colon + 1);
  std::string_view fragment;
  bool hasFragment = false;
  // The fragment is cut off before the query is looked for, because a '?' after '#' belongs to the
  // fragment: "/p#a?b" has no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    hasFragment = true;
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  bool hasQuery = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  // "//nas:5000/ui" gives authority "nas:5000" and path "/ui". Without a slash, all of `rest` is
  // the authority and the path is empty.
  std::string_view authority = rest.substr(0, slash);
  std::string_view rawPath =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return {};  // user information
  auto host = normalHost(authority);
  if (!host || host->empty()) return {};
  auto path = unescape(rawPath);
  if (!path) return {};
  std::string out = scheme + "://" + *host + escapedPart(rawPath, *path, false);
  // An empty query keeps its '?', while an empty fragment loses its '#' below.
  if (hasQuery) out += "?" + std::string(query);
  if (hasFragment) {
    auto frag = unescape(fragment);
    if (!frag) return {};
    if (!frag->empty()) out += "#" + escapedPart(fragment, *frag, true);
  }
  return out;
}

Result<void> runAction(std::string_view action, const Machine& m, const std::string& password) {
  std::string vpn = validIP(m.vpnIp);
  if (action == "rdp") {
    if (vpn.empty()) return fail("Cette machine n'a pas d'adresse VPN.");
    return startRDP(vpn);
  }
  if (action == "web") {
    // The targets are tried in order: the machine's own web address, port 5001 over https for a
    // "nas" with a VPN address, then plain http on the VPN address or, without one, the LAN
    // address.
    if (auto url = webURL(m.webUrl); !url.empty()) {
      openURL(url);
      return {};
    }
    if (m.kind == "nas" && !vpn.empty()) {
      openURL("https://" + addressForURL(vpn) + ":5001");
      return {};
    }
    std::string addr = vpn.empty() ? validIP(m.lanIp) : vpn;
    if (addr.empty()) return fail("Aucune adresse connue pour cette machine.");
    openURL("http://" + addressForURL(addr));
    return {};
  }
  if (action == "shares") {
    if (vpn.empty()) return fail("Cette machine n'a pas d'adresse VPN.");
    // A UNC path of two backslashes and the address, which the Windows shell opens as the
    // machine's shared folders.
    openURL("\\\\" + vpn);
    return {};
  }
  if (action == "control" || action == "files") {
    std::string program = rustdeskPath();
    if (program.empty()) return fail("RustDesk n'est pas installé sur ce PC.");
    std::string target = rustdeskTarget(m);
    if (target.empty()) return fail("Cette machine n'a ni ID RustDesk ni adresse VPN.");
    std::vector<std::string> args = {action == "files" ? "--file-transfer" : "--connect", target};
    if (!password.empty()) {
      args.push_back("--password");
      args.push_back(password);
    }
    return startDetached(program, args);
  }
  return fail("Action inconnue.");
}

}  // namespace varlo::client
