/*
 * Sends JSON requests to the portal and sorts each outcome into decoded data, a lost session, an
 * unreachable portal or the portal's own refusal text. The public calls build a path, sometimes a
 * body, and go through call to send, which attaches the token and judges the status. The describe
 * functions pair JSON keys with fields for encoding and decoding alike. The token is the only
 * state that changes after construction: a successful sign-in sets it, a 401 elsewhere or a
 * sign-out clears it.
 */
#include "client/portal.h"

#include <utility>

#include <fmt/format.h>

namespace varlo::client {

const Error errLoggedOut("Session expirée, reconnecte-toi.");
// Serves in send both as the start of the message and as the wrapped cause, so Login can recognise
// it with is() whatever detail was added.
const Error errUnreachable("portail injoignable");

namespace {

// The largest answer read: a site list of a large customer base stays far below.
constexpr std::size_t kAnswerCap = 32 << 20;
// The largest refusal read for its "error" text.
constexpr std::size_t kErrorCap = 1 << 20;

// Shared by Login and send, which must agree on it: a 401 on this path is reported like any other
// refusal, not as a lost session.
constexpr std::string_view kLoginPath = "/api/v1/login";

struct errorAnswer {
  std::string error;
};
void describe(errorAnswer& e, json::Fields& f) {
  f("error", e.error);
}

struct loginRequest {
  std::string email, password, code, device;
};
void describe(loginRequest& r, json::Fields& f) {
  f("email", r.email);
  f("password", r.password);
  f("code", r.code);
  f("device", r.device);
}

struct loginAnswer {
  std::string token;
};
void describe(loginAnswer& a, json::Fields& f) {
  f("token", a.token);
}

struct emptyObject {};
void describe(emptyObject&, json::Fields&) {}

http::ClientOptions clientOptions(const std::string& base, const PortalOptions& o) {
  http::ClientOptions c;
  c.timeout = o.timeout;
  c.connectTimeout = o.timeout;
  c.noProxy = isLoopbackAddress(base);
  c.followRedirects = true;
  return c;
}

}  // namespace

bool isLoopbackAddress(std::string_view url) {
  for (std::string_view p : {"http://127.0.0.1", "https://127.0.0.1", "http://localhost",
                             "https://localhost", "http://[::1]", "https://[::1]"}) {
    if (url.starts_with(p) &&
        (url.size() == p.size() || url[p.size()] == ':' || url[p.size()] == '/'))
      return true;
  }
  return false;
}

void describe(User& u, json::Fields& f) {
  f("email", u.email);
  f("name", u.name);
  f("role", u.role);
}

void describe(Machine& m, json::Fields& f) {
  f("id", m.id);
  f("name", m.name);
  f("kind", m.kind);
  f("vpnIp", m.vpnIp, json::omitEmpty);
  f("lanIp", m.lanIp, json::omitEmpty);
  f("mac", m.mac, json::omitEmpty);
  f("rustdeskId", m.rustdeskId, json::omitEmpty);
  f("notes", m.notes, json::omitEmpty);
  f("webUrl", m.webUrl, json::omitEmpty);
  f("state", m.state);
  f("lastSeen", m.lastSeen, json::omitEmpty);
  f("powerAt", m.powerAt, json::omitEmpty);
  f("wake", m.wake, json::omitEmpty);  // nullopt left out, "" kept
  f("os", m.os, json::omitEmpty);
  f("files", m.files, json::omitEmpty);
}

void describe(Site& s, json::Fields& f) {
  f("id", s.id);
  f("name", s.name);
  f("client", s.client, json::omitEmpty);
  f("address", s.address, json::omitEmpty);
  f("machines", s.machines, json::neverNull);
}

void describe(SitesResponse& r, json::Fields& f) {
  f("user", r.user);
  f("sites", r.sites, json::neverNull);
}

void describe(RemoteAccess& r, json::Fields& f) {
  f("id", r.id);
  f("password", r.password);
}

// The parameters are moved from first, so http_ is built from the members. This relies on base_
// and options_ being declared before http_ in the class.
Portal::Portal(std::string base, PortalOptions options)
    : base_(std::move(base)), options_(std::move(options)), http_(clientOptions(base_, options_)) {}

void Portal::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

// Returns a copy made under the lock, so the caller can go on using it while another thread
// replaces the token.
std::string Portal::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

Result<std::string> Portal::send(const Context& ctx, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& body, bool wantAnswer) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  if (body) req.body = *body;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("User-Agent", "Varlo/" + options_.version);
  // One copy serves both the test and the header. Without a token the request goes out with no
  // Authorization header, as at a first sign-in.
  if (auto token = Token(); !token.empty()) req.headers.set("Authorization", "Bearer " + token);

  auto resp = http_.send(ctx, std::move(req));
  if (!resp) {
    // An address that cannot make a request at all is not a network failure.
    if (resp.error().is(http::ErrBadUrl)) return fail(resp.error());
    return fail(Error(fmt::format("{}: {}", errUnreachable.message(), resp.error().message()),
                      errUnreachable));
  }
  int status = resp->status();
  // Forgetting the token here makes LoggedIn false at once, and the next Sites fails without a
  // request. SetToken takes the lock itself, so it must not be held here.
  if (status == 401 && path != kLoginPath) {
    SetToken({});
    return fail(errLoggedOut);
  }
  // Without wantAnswer the body is left unread and success is an empty string, so a 204 is fine
  // for Wake or Logout.
  if (status < 300) {
    if (!wantAnswer) return std::string();
    return resp->readAll(ctx, kAnswerCap);
  }
  // The outcome of reading and decoding is ignored on purpose; only an empty e.error matters. A
  // 502 carrying an HTML page gives "Le portail a répondu 502.".
  errorAnswer e;
  if (auto text = resp->readAll(ctx, kErrorCap)) (void)json::decode(*text, e);
  if (e.error.empty()) return fail(fmt::format("Le portail a répondu {}.", status));
  return fail(e.error);
}

Result<std::string> Portal::Login(const std::string& email, const std::string& password,
                                  const std::string& code, const std::string& device) {
  loginRequest body{email, password, code, device};
  loginAnswer answer;
  auto r = call(Context(), "POST", kLoginPath, json::encode(body), answer);
  if (!r) {
    if (r.error().is(errUnreachable))
      return fail("Portail injoignable. Vérifie que NetBird est connecté.");
    return fail(r.error());
  }
  // Reached only on success, so a failed sign-in leaves the token held before it untouched.
  SetToken(answer.token);
  return answer.token;
}

// The request must come before the clearing, since send takes the token from this object. Its
// result is dropped, so signing out works locally even when the portal cannot be reached.
void Portal::Logout() {
  if (!Token().empty()) (void)call(Context(), "POST", "/api/v1/logout");
  SetToken({});
}

Result<SitesResponse> Portal::Sites() {
  if (Token().empty()) return fail(errLoggedOut);
  SitesResponse out;
  if (auto r = call(Context(), "GET", "/api/v1/sites", std::nullopt, out); !r)
    return fail(r.error());
  return out;
}

// No token check here, unlike Sites: without one the request is still sent, and the portal's
// status decides the error.
Result<RemoteAccess> Portal::Remote(std::int64_t machineId) {
  RemoteAccess out;
  auto path = fmt::format("/api/v1/machines/{}/remote", machineId);
  if (auto r = call(Context(), "GET", path, std::nullopt, out); !r) return fail(r.error());
  return out;
}

Result<files::filesSession> Portal::Files(const Context& ctx, std::int64_t machineId) {
  files::filesSession out;
  auto path = fmt::format("/api/v1/machines/{}/files", machineId);
  if (auto r = call(ctx, "POST", path, std::nullopt, out); !r) return fail(r.error());
  return out;
}

Result<void> Portal::Wake(std::int64_t machineId) {
  // Encodes to an empty JSON object, so the POST carries a body; nullopt would send none.
  emptyObject body;
  auto path = fmt::format("/api/v1/machines/{}/wake", machineId);
  return call(Context(), "POST", path, json::encode(body));
}

}  // namespace varlo::client
