#include "client/app.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "client/actions.h"
#include "client/files/routes.h"
#include "client/session.h"
#include "client/system.h"
#include "client/tray.h"
#include "client/ui.h"
#include "client/updates.h"
#include "crypto/random.h"
#include "platform/paths.h"

namespace varlo::client {

void describe(Config& c, json::Fields& f) {
  f("portal", c.portal);
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A file that cannot be opened gives the default portal. Final slashes are trimmed in either case.
std::string loadConfig(const std::string& dir, const std::string& defaultPortal) {
  Config c{defaultPortal};
  std::ifstream in(platform::joinPath(dir, {"config.json"}), std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    // A member of the wrong type keeps the default; text that is not JSON keeps it all.
    Config read = c;
    // Decoding goes into a copy, so a failed decode cannot leave a half-read value in `c`.
    if (auto r = json::decodeLenient(text.str(), read); r) c = read;
  }
  return trimTrailingSlashes(c.portal);
}

// Each byte gives two digits, high half first: 0x0A becomes "0a", so the text has 2 * n
// characters. A failing random source is reported, with no weaker substitute.
Result<std::string> randomHex(std::size_t n) {
  auto bytes = crypto::randomBytes(n);
  if (!bytes) return fail(bytes.error());
  std::string out;
  out.reserve(2 * n);
  for (auto b : *bytes) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

namespace {

http::Client makeServiceClient(const AppOptions& o) {
  http::ClientOptions c;
  c.timeout = o.serviceTimeout;
  c.connectTimeout = o.serviceTimeout;
  c.noProxy = true;  // the loopback address
  // A redirect could lead away from the loopback address.
  c.followRedirects = false;
  return http::Client(c);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list.
// options_ has to come before the members that read it, and portal_ before files_, whose callback
// keeps a plain pointer to the portal and so must not outlive it.
App::App(AppOptions options)
    : options_(std::move(options)),
      portal_(std::make_unique<Portal>(
          options_.portal,
          PortalOptions{.timeout = options_.portalTimeout, .version = options_.version})),
      serviceClient_(makeServiceClient(options_)),
      files_(std::make_unique<files::fileAgents>(
          [portal = portal_.get()](const Context& ctx, std::int64_t machine) {
            return portal->Files(ctx, machine);
          },
          errLoggedOut, options_.files)) {}

std::string App::host() const {
  std::lock_guard lock(mu_);
  return host_;
}

void App::setHost(std::string host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

// Callers share a read-only list and may keep using it after setSites() has put another in place.
// It can be null, as it is after a logout.
std::shared_ptr<const SitesResponse> App::sites() const {
  std::lock_guard lock(mu_);
  return sites_;
}

void App::setSites(std::shared_ptr<const SitesResponse> sites) {
  std::lock_guard lock(mu_);
  sites_ = std::move(sites);
}

// Searches a snapshot, so the mutex is not held during the loops. A list not loaded yet and an
// unknown id both give nullopt.
std::optional<Machine> App::machine(std::int64_t id) const {
  auto list = sites();
  if (!list) return std::nullopt;
  for (const auto& site : list->sites) {
    for (const auto& m : site.machines) {
      if (m.id == id) return m;
    }
  }
  return std::nullopt;
}

namespace {

struct stateBody {
  bool loggedIn = false;
  std::string portal;
  std::string version;
  bool updated = false;
  std::string device;
  bool rustdesk = false;
  bool netbird = false;
};
// These names are the keys of the JSON answer, so changing one changes what the page receives.
void describe(stateBody& s, json::Fields& f) {
  f("loggedIn", s.loggedIn);
  f("portal", s.portal);
  f("version", s.version);
  f("updated", s.updated);
  f("device", s.device);
  f("rustdesk", s.rustdesk);
  f("netbird", s.netbird);
}

struct loginBody {
  std::string email, password, code;
};
void describe(loginBody& b, json::Fields& f) {
  f("email", b.email);
  f("password", b.password);
  f("code", b.code);
}

struct actionBody {
  std::string action, machine;
};
void describe(actionBody& b, json::Fields& f) {
  f("action", b.action);
  f("machine", b.machine);
}

struct windowBody {
  bool wide = false;
};
void describe(windowBody& b, json::Fields& f) {
  f("wide", b.wide);
}

constexpr std::string_view kUnreadable = "Requête illisible.";

// Reads and decodes the request body; false (with the answer written) when it cannot.
template <typename T>
bool readBody(http::Request& req, http::ResponseWriter& w, T& into) {
  auto body = req.readAll();
  if (!body || !json::decode(*body, into)) {
    writeError(w, 400, kUnreadable);
    return false;
  }
  return true;
}

// Compares in a time that depends on the lengths only.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered without an early exit, so the time taken does not show how many
  // leading characters match.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The first value of cookie `name` in the request's Cookie headers.
std::optional<std::string> cookie(const http::Request& req, std::string_view name) {
  for (const auto& line : req.headers().values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      // `rest` moves on before the test below, so skipping a part with `continue` cannot loop
      // forever.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(part.substr(eq + 1));
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

// guard() and start() refuse with this same answer, so it does not tell which check failed.
void forbidden(http::ResponseWriter& w) {
  (void)http::writeText(w, 403, "forbidden\n");
}

http::Handler guard(std::shared_ptr<App> app, http::Handler next) {
  return
      [app = std::move(app), next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
        // A request made under another host name is refused, even when that name resolves to
        // 127.0.0.1.
        if (req.host() != app->host()) return forbidden(w);
        // The cookie does not exist yet on /start, so start() checks the key in the query instead.
        if (req.path() != "/start") {
          auto value = cookie(req, kCookieName);
          if (!value || !constantTimeEqual(*value, app->key())) return forbidden(w);
          // A form on another site cannot set a custom header, and a script there needs a
          // preflight to do so.
          if (req.method() == "POST" && req.header("X-Varlo") != "1") return forbidden(w);
        }
        // Set before next() runs, because headers have to be in place when the handler begins its
        // answer.
        auto& h = w.header();
        h.set("Content-Security-Policy",
              "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        h.set("X-Content-Type-Options", "nosniff");
        h.set("Cache-Control", "no-store");
        // Uploads may exceed the cap. For the other paths this is the limit that counts, since
        // serve() sets none on the server.
        if (req.path() != kUploadPath) req.setBodyLimit(kBodyCap);
        next(req, w);
      };
}

void start(App& app, http::Request& req, http::ResponseWriter& w) {
  if (!constantTimeEqual(req.query("k"), app.key())) return forbidden(w);
  // No Secure attribute: the interface speaks plain HTTP on the loopback address.
  w.header().set("Set-Cookie", std::string(kCookieName) + "=" + app.key() +
                                   "; Path=/; HttpOnly; SameSite=Strict");
  w.header().set("Location", "/");
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // 303 has the browser fetch "/" with the new cookie, and the key disappears from the address it
  // shows.
  w.writeHeader(303);
  if (req.method() != "HEAD") (void)w.write("<a href=\"/\">See Other</a>.\n\n");
}

void state(App& app, http::ResponseWriter& w) {
  stateBody s;
  s.loggedIn = app.portal().LoggedIn();
  s.portal = app.portal().base();
  s.version = app.options().version;
  s.updated = app.updated();
  s.device = hostName();
  // These two flags say that a program path was found, not that the program is running.
  s.rustdesk = !rustdeskPath().empty();
  s.netbird = !netbirdPath().empty();
  writeJSON(w, 200, s);
}

void login(App& app, http::Request& req, http::ResponseWriter& w) {
  loginBody body;
  if (!readBody(req, w, body)) return;
  std::string device = "App Varlo · " + hostName();
  auto token = app.portal().Login(body.email, body.password, body.code, device);
  if (!token) return writeError(w, 401, token.error().message());
  // A failed save is only logged; the login itself still succeeds.
  if (auto r = saveToken(app.dir(), *token); !r) log::printf("token not saved: {}", r.error());
  writeOK(w);
}

void logout(App& app, http::ResponseWriter& w) {
  app.portal().Logout();
  (void)saveToken(app.dir(), "");
  // Without a list, action() answers 404 for machines until listSites() has run again.
  app.setSites(nullptr);
  writeOK(w);
}

void listSites(App& app, http::ResponseWriter& w) {
  auto sites = app.portal().Sites();
  if (!sites) {
    // The portal no longer accepts the session, so the stored token is blanked and the page gets
    // 401. The other failures give 502, which marks them as the portal's side.
    if (sites.error().is(errLoggedOut)) {
      (void)saveToken(app.dir(), "");
      return writeError(w, 401, "Session expirée, reconnecte-toi.");
    }
    if (sites.error().is(errUnreachable))
      return writeError(w, 502, "Réseau Varlo injoignable. Vérifie que NetBird est connecté.");
    return writeError(w, 502, sites.error().message());
  }
  auto list = std::make_shared<const SitesResponse>(std::move(*sites));
  // The answer is written from the local pointer, so another request replacing the cached list
  // meanwhile does not affect it.
  app.setSites(list);
  writeJSON(w, 200, *list);
}

// A machine id as the page writes it; text that is not a decimal number counts as 0.
std::int64_t parseId(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars() accepts '-' but not '+', which is why a plus is removed first. Without this test
  // "+-7" would then pass as -7; "+7" gives 7.
  if (digits.starts_with('-') && text.starts_with('+')) return 0;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole text must be used up: "12a" stops after 12 and gives 0, as do an empty text and a
  // number too large for 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return id;
}

void action(App& app, http::Request& req, http::ResponseWriter& w) {
  actionBody body;
  if (!readBody(req, w, body)) return;
  // "vpn" and "portal" concern no machine, so they are handled before the lookup and work without
  // a site list.
  if (body.action == "vpn") {
    if (auto r = connectVPN(app); !r) return writeError(w, 400, r.error().message());
    return writeOK(w);
  }
  if (body.action == "portal") {
    openURL(app.portal().base());
    return writeOK(w);
  }
  auto found = app.machine(parseId(body.machine));
  if (!found) return writeError(w, 404, "Machine inconnue, actualise la liste.");
  Machine m = *found;  // a copy: the cached list is never changed
  if (body.action == "wake") {
    if (auto r = app.portal().Wake(m.id); !r) {
      // 401 is kept for a lost session, so the page can tell it from an action that failed.
      return writeError(w, r.error().is(errLoggedOut) ? 401 : 400, r.error().message());
    }
    log::printf("action wake on {}", m.name);
    return writeOK(w);
  }
  std::string password;
  // Only these two actions use the RustDesk id and password, which are asked of the portal each
  // time. A lost session stops here; after another failure the action goes on with the cached id
  // and no password.
  if (body.action == "control" || body.action == "files") {
    auto remote = app.portal().Remote(m.id);
    if (!remote && remote.error().is(errLoggedOut)) {
      return writeError(w, 401, remote.error().message());
    }
    if (remote) {
      password = remote->password;
      // An invalid id from the portal leaves the cached one, and rustdeskTarget() can still fall
      // back to the VPN address.
      if (validRustdeskId(remote->id)) m.rustdeskId = remote->id;
    }
  }
  if (auto r = runAction(body.action, m, password); !r) {
    return writeError(w, 400, r.error().message());
  }
  // The log gets the action and the machine's name, not the password.
  log::printf("action {} on {}", body.action, m.name);
  writeOK(w);
}

void windowSize(App& app, http::Request& req, http::ResponseWriter& w) {
  // A body that cannot be read or decoded asks for the narrow size.
  windowBody body;
  if (auto text = req.readAll(); !text || !json::decode(*text, body)) body.wide = false;
  auto size = windowSizeFor(body.wide);
  // The callback is optional; the page gets the same answer without it.
  if (app.options().resize) app.options().resize(size.width, size.height);
  writeOK(w);
}

void quit(App& app, http::Request& req, http::ResponseWriter& w) {
  (void)req.readAll();  // ignored, but read, so the answer is not cut by a reset
  // The answer is written and flushed before the callback starts, as the process may end before a
  // later write gets out.
  writeOK(w);
  (void)w.flush();
  // The callback runs on its own thread so that this handler can return. If it waits for running
  // requests to finish, calling it here would block. The thread holds its own copy of the
  // function.
  if (app.options().quit) std::thread(app.options().quit).detach();
}

using AppHandler = void (*)(App&, http::Request&, http::ResponseWriter&);

}  // namespace

RouteAdder fileManagerRoutes(const std::shared_ptr<App>& app) {
  // The table's handlers hold the app, so the agents outlive the serving.
  return [app](http::Router& r) { files::addFilesRoutes(r, app->files()); };
}

http::Handler routes(const std::shared_ptr<App>& app, const RouteAdder& more) {
  http::Router router;
  // Each bound handler holds its own shared pointer, so the App lives at least as long as the
  // route table.
  auto bind = [&](AppHandler h) {
    return [app, h](http::Request& req, http::ResponseWriter& w) { h(*app, req, w); };
  };
  router.handle("GET", "/start", bind(start));
  router.handle("GET", "/api/state",
                bind([](App& a, http::Request&, http::ResponseWriter& w) { state(a, w); }));
  router.handle("GET", "/api/reach", bind(reach));
  router.handle("POST", "/api/login", bind(login));
  router.handle("POST", "/api/logout",
                bind([](App& a, http::Request&, http::ResponseWriter& w) { logout(a, w); }));
  router.handle("GET", "/api/sites",
                bind([](App& a, http::Request&, http::ResponseWriter& w) { listSites(a, w); }));
  router.handle("POST", "/api/action", bind(action));
  // The three update routes differ only in the method and path given to the service: GET here asks
  // for /status, POST for /update, and /api/updates/check for /check.
  router.handle("GET", "/api/updates", bind([](App& a, http::Request&, http::ResponseWriter& w) {
                  relayService(a, "GET", "/status", w);
                }));
  router.handle("POST", "/api/updates", bind([](App& a, http::Request&, http::ResponseWriter& w) {
                  relayService(a, "POST", "/update", w);
                }));
  router.handle("POST", "/api/updates/check",
                bind([](App& a, http::Request&, http::ResponseWriter& w) {
                  relayService(a, "POST", "/check", w);
                }));
  router.handle("POST", "/api/window", bind(windowSize));
  router.handle("POST", "/api/quit", bind(quit));
  // The file manager's routes (/api/files/...), from its own library.
  if (more) more(router);

  // Every other GET or HEAD goes to the embedded pages; other methods get 405.
  http::Handler table = [router](http::Request& req, http::ResponseWriter& w) {
    // The router was copied into this lambda, so a route has to be added before that point to be
    // served.
    auto m = router.lookup(req.method(), req.rawPath());
    bool read = req.method() == "GET" || req.method() == "HEAD";
    // This also takes a GET on a path registered for POST alone, such as /api/login: it goes to
    // the embedded pages, not to a 405.
    if (m.handler == nullptr && read) return serveEmbedded(req, w);
    // A path known under other methods has a non-empty `allowed` and is left to the router below.
    if (m.handler == nullptr && m.allowed.empty()) {
      w.header().set("Allow", "GET, HEAD");
      (void)http::writeText(w, 405, "Method Not Allowed\n");
      return;
    }
    router(req, w);
  };
  // The guard is outermost, so the embedded pages and the added file routes pass its checks too.
  return guard(app, std::move(table));
}

Result<std::unique_ptr<http::Server>> serve(const std::shared_ptr<App>& app,
                                            const RouteAdder& more) {
  http::ServerOptions o;
  o.readHeaderTimeout = kReadHeaderTimeout;
  o.idleTimeout = kReadHeaderTimeout;
  o.maxBodyBytes = std::nullopt;  // the guard caps every body but uploads
  auto server = std::make_unique<http::Server>(routes(app, more), o);
  if (auto r = server->listen("127.0.0.1", 0); !r) return fail(r.error());
  // guard() compares the Host header with this text, so it must be set before requests are served.
  app->setHost(server->address().toString());
  return server;
}

}  // namespace varlo::client
