#include "service/tools.h"

#include <filesystem>
#include <iterator>
#include <system_error>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/des.h"
#include "crypto/random.h"
#include "net/http_client.h"
#include "platform/file_replace.h"

namespace varlo::service {

namespace {

namespace fs = std::filesystem;

// The fixed key of the VNC password-storage convention, in the form a standard DES
// cipher takes it (the published bytes 23, 82, 107, 6, 35, 78, 88, 7 with the bits of
// each byte mirrored, as VNC's own DES code mirrors every key byte).
constexpr crypto::DesKey kVNCKey = {0xE8, 0x4A, 0xD6, 0x60, 0xC4, 0x72, 0x1A, 0xE0};

// RustDesk's password: this many random bytes, 32 characters in base64.
constexpr std::size_t kRandomPasswordBytes = 24;

std::string inDir(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / fs::path(name)).string();
}

// readSmallFile reads a whole file, or nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  auto text = platform::readWholeFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// replaceFile replaces `path` with `content` in one step.
Result<void> replaceFile(const std::string& path, std::string_view content) {
  if (auto r = platform::replaceFile(path, content); !r) {
    return fail(errorf("écriture de {} impossible", path));
  }
  return {};
}

// passwordDue tells whether the password of `stamp` must be renewed: no stamp, a
// stamp at least kPasswordMaxAge old, or one dated in the future (the clock was set
// back since: waiting for that date could delay the rotation indefinitely).
bool passwordDue(const std::string& stamp, const WallClock& clock) {
  std::error_code ec;
  auto written = fs::last_write_time(stamp, ec);
  if (ec) return true;
  auto at = std::chrono::file_clock::to_sys(written);
  auto age = clock.now() - at;
  return age >= kPasswordMaxAge || age < SysTime::duration::zero();
}

// writeStamp leaves an empty stamp file dated now.
Result<void> writeStamp(const std::string& stamp, const WallClock& clock) {
  if (auto r = replaceFile(stamp, ""); !r) return r;
  std::error_code ec;
  fs::last_write_time(stamp, std::chrono::file_clock::from_sys(clock.now()), ec);
  if (ec) return fail(errorf("date de {} : {}", stamp, ec.message()));
  return {};
}

// redact hides `secret` in a text that came from a tool, before it is logged: a tool
// that echoes its arguments must not put the password in the log.
std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
    at += 3;
  }
  return text;
}

}  // namespace

Result<std::string> randomPassword() {
  auto bytes = crypto::randomBytes(kRandomPasswordBytes);
  if (!bytes) return fail(bytes.error());
  std::string raw(bytes->begin(), bytes->end());
  return base64::RawURL.encode(raw);
}

Result<std::string> vncPassword() {
  std::string out;
  out.reserve(kVNCPasswordLength);
  for (std::size_t i = 0; i < kVNCPasswordLength; ++i) {
    auto pick = crypto::randomBelow(kVNCAlphabet.size());
    if (!pick) return fail(pick.error());
    out += kVNCAlphabet[*pick];
  }
  return out;
}

Result<std::array<std::uint8_t, 8>> vncObfuscate(std::string_view password) {
  crypto::DesBlock block{};
  for (std::size_t i = 0; i < block.size() && i < password.size(); ++i) {
    block[i] = static_cast<std::uint8_t>(password[i]);
  }
  return crypto::desEncryptBlock(kVNCKey, block);
}

Result<void> postJSON(const ToolsEnv& env, const Context& stop, std::string_view path,
                      const std::map<std::string, std::string>& body) {
  const PortalCaller caller(env.portal, env.version);
  if (auto r = caller.checkAddress(); !r) return r;
  auto resp = caller.send(
      stop, *env.http, {.method = "POST", .path = std::string(path), .json = json::encode(body)});
  if (!resp) return fail(resp.error());
  if (isSuccess(resp->status())) return {};
  std::string message = portalErrorText(*resp, stop);
  // Without an error text the status line alone says what happened.
  if (message.empty()) return fail(resp->statusText());
  return fail(errorf("{} {}", resp->statusText(), message));
}

bool applyRustDesk(const ToolsEnv& env, const manifest::Manifest& m) {
  if (m.RustDeskHost.empty() || m.RustDeskKey.empty()) return false;
  if (env.plat->InstalledVersion("rustdesk").empty()) return false;
  std::string config = manifest::RustDeskConfig(m.RustDeskHost, m.RustDeskKey);
  std::string record = inDir(env.dir, kRustDeskAppliedFile);
  if (auto applied = readSmallFile(record); applied && *applied == config) return true;
  if (auto r = env.plat->ApplyRustDeskConfig(config); !r) {
    log::printf("rustdesk config: {}", r.error());
    return false;
  }
  // A record that cannot be written only means RustDesk is configured again next pass.
  (void)replaceFile(record, config);
  log::printf("rustdesk config applied ({})", m.RustDeskHost);
  return true;
}

void rotateRustDeskPassword(const ToolsEnv& env, const Context& stop) {
  std::string stamp = inDir(env.dir, kRustDeskStampFile);
  if (!passwordDue(stamp, env.clock)) return;
  auto id = env.plat->RustDeskID();
  if (!id) {
    log::printf("rustdesk id: {}", id.error());
    return;
  }
  if (id->empty()) {
    log::printf("rustdesk id: empty");
    return;
  }
  auto password = randomPassword();
  if (!password) {
    log::printf("rustdesk password: {}", password.error());
    return;
  }
  if (auto r = postJSON(env, stop, kRustDeskPasswordPath, {{"id", *id}, {"password", *password}});
      !r) {
    log::printf("rustdesk password: portal: {}", redact(r.error().message(), *password));
    return;
  }
  if (auto r = env.plat->SetRustDeskPassword(*password); !r) {
    log::printf("rustdesk password: {}", redact(r.error().message(), *password));
    return;
  }
  if (auto r = writeStamp(stamp, env.clock); !r) log::printf("rustdesk password: {}", r.error());
  log::printf("rustdesk password changed (id {})", *id);
}

void rotateVNCPassword(const ToolsEnv& env, const Context& stop) {
  if (env.plat->InstalledVersion("tightvnc").empty()) return;
  std::string stamp = inDir(env.dir, kVNCStampFile);
  if (!passwordDue(stamp, env.clock)) return;
  auto password = vncPassword();
  if (!password) {
    log::printf("vnc password: {}", password.error());
    return;
  }
  if (auto r = postJSON(env, stop, kVNCPasswordPath, {{"password", *password}}); !r) {
    log::printf("vnc password: portal: {}", redact(r.error().message(), *password));
    return;
  }
  if (auto r = env.plat->ConfigureVNC(*password); !r) {
    log::printf("vnc password: {}", redact(r.error().message(), *password));
    return;
  }
  if (auto r = writeStamp(stamp, env.clock); !r) log::printf("vnc password: {}", r.error());
  log::printf("vnc password changed");
}

}  // namespace varlo::service
