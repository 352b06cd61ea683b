// The remote-control tools' steps of the update pass: RustDesk pointed at the
// manifest's server, and the weekly password rotation of RustDesk and TightVNC, the
// portal being told each new password before the tool gets it. Plus the password
// makers and TightVNC's password obfuscation.
//
// Secrets: a password lives only in memory between its drawing and its two
// destinations, the portal and the tool's own store; it is never logged.
//
// Thread-safety: the steps run inside the update pass, never twice at once. The
// password makers and vncObfuscate are pure or use only the random source.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "manifest/manifest.h"
#include "service/platform.h"
#include "service/portal_call.h"

namespace varlo::http {
class Client;
}

namespace varlo::service {

// Files of the service folder.
inline constexpr const char* kRustDeskAppliedFile = "rustdesk-config.applied";
inline constexpr const char* kRustDeskStampFile = "rustdesk-password.stamp";
inline constexpr const char* kVNCStampFile = "vnc-password.stamp";

// A password is renewed once its stamp is this old (or missing).
inline constexpr std::chrono::seconds kPasswordMaxAge{7 * 24 * 3600};

// Portal paths of the new passwords.
inline constexpr const char* kRustDeskPasswordPath = "/api/v1/self/rustdesk";
inline constexpr const char* kVNCPasswordPath = "/api/v1/self/vnc";

// The 57 characters of a TightVNC password: capitals without I and O, small letters
// without l, digits 2 to 9, in that order.
inline constexpr std::string_view kVNCAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
inline constexpr std::size_t kVNCPasswordLength = 8;

// What the steps need of the updater.
struct ToolsEnv {
  std::string dir, portal, version;
  Platform* plat;
  http::Client* http;
  // The wall clock of the password stamps.
  WallClock clock{};
};

// applyRustDesk gives RustDesk the manifest's server configuration unless
// "rustdesk-config.applied" already holds exactly that text. True when RustDesk is
// configured for that server (now or earlier); false when the manifest lacks the host
// or key, RustDesk is not installed, or RustDesk refused.
bool applyRustDesk(const ToolsEnv& env, const manifest::Manifest& m);

// rotateRustDeskPassword renews RustDesk's password when its stamp is missing or at
// least 7 days old: ID, new password to the portal, then to RustDesk, then the stamp.
// Reports only through the log. Call it only when applyRustDesk gave true.
void rotateRustDeskPassword(const ToolsEnv& env, const Context& stop);

// rotateVNCPassword does the same for TightVNC when it is installed.
void rotateVNCPassword(const ToolsEnv& env, const Context& stop);

// postJSON posts `body` (compact JSON, members in name order) to the portal address +
// `path` with the service's User-Agent, bound to `stop`. The portal must be HTTPS or
// on http://127.0.0.1, else "portail non configuré en HTTPS" and nothing is sent. A
// non-2xx answer fails with "<status line> <the answer's "error" text>".
Result<void> postJSON(const ToolsEnv& env, const Context& stop, std::string_view path,
                      const std::map<std::string, std::string>& body);

// randomPassword draws RustDesk's password: 24 random bytes in URL-safe base64
// without padding, 32 characters.
Result<std::string> randomPassword();

// vncPassword draws a TightVNC password: 8 characters picked uniformly from
// kVNCAlphabet.
Result<std::string> vncPassword();

// vncObfuscate is TightVNC's stored form of a password: its first 8 bytes (zero-filled
// when shorter) encrypted as one DES block under the fixed VNC key. Fails only when
// the crypto library lacks DES.
Result<std::array<std::uint8_t, 8>> vncObfuscate(std::string_view password);

}  // namespace varlo::service
