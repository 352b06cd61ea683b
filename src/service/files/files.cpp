#include "service/files/files.h"

#include <map>
#include <utility>

#include "base/log.h"
#include "platform/netinfo.h"

namespace varlo::service::files {

namespace {

// The claims of the request being routed on this thread. The guard sets them around
// the call into the routes; the router calls the route's handler on the same thread
// before it returns, so each handler finds the claims of its own request.
thread_local const filetoken::Claims* tClaims = nullptr;

class ClaimsScope {
 public:
  explicit ClaimsScope(const filetoken::Claims* c) : prev_(std::exchange(tClaims, c)) {}
  ~ClaimsScope() { tClaims = prev_; }
  ClaimsScope(const ClaimsScope&) = delete;
  ClaimsScope& operator=(const ClaimsScope&) = delete;

 private:
  const filetoken::Claims* prev_;
};

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

struct FileServer::GuardState {
  KeyFunc key;
  WallClock clock;
  // Tokens verified under the key, kept until they expire.
  mutable filetoken::Verifier tokens;
  mutable std::mutex mu;
  std::string ip;  // guarded by mu

  std::string currentIp() const {
    std::lock_guard lock(mu);
    return ip;
  }
};

struct FileServer::Route {
  std::string method;
  std::string pattern;
  FilesHandler handler;
  http::BodyLimit limit;
};

std::string accessDenied(const Error& err) {
  return "Accès refusé : " + err.message() + ".";
}

void errorOut(http::ResponseWriter& w, int status, std::string_view message) {
  jsonOut(w, status, std::map<std::string, std::string>{{"error", std::string(message)}});
}

http::ClientOptions FileServerOptions::defaultClientOptions() {
  http::ClientOptions o;
  o.timeout = std::nullopt;  // a file takes as long as it takes
  o.connectTimeout = kPullConnectTimeout;
  o.responseHeaderTimeout = kPullHeaderTimeout;
  o.noProxy = true;
  // The source's address is checked to lie in the VPN range; a redirect must not
  // take the request anywhere else.
  o.followRedirects = false;
  // Pull jobs fetch file after file from the same source PCs.
  o.reuseConnections = true;
  return o;
}

FileServer::FileServer(KeyFunc key, FileServerOptions options)
    : options_(std::move(options)), guard_(std::make_shared<GuardState>()) {
  guard_->key = std::move(key);
  if (!options_.addrs) {
    options_.addrs = [] {
      auto a = platform::interfaceAddrs();
      return a ? std::move(*a) : std::vector<net::IpPrefix>{};
    };
  }
  if (!options_.address) {
    options_.address = [addrs = options_.addrs] { return platform::vpnAddress(addrs()); };
  }
  guard_->clock = options_.clock;
  client_ = std::make_unique<http::Client>(options_.client);
}

FileServer::~FileServer() = default;

void FileServer::handle(std::string_view method, std::string_view pattern, FilesHandler h,
                        http::BodyLimit limit) {
  routes_.push_back(Route{std::string(method), std::string(pattern), std::move(h), limit});
}

http::Router FileServer::buildRouter() const {
  http::Router router;
  for (const auto& route : routes_) {
    router.handle(
        route.method, route.pattern,
        [h = route.handler](http::Request& req, http::ResponseWriter& w) {
          // Every route sits behind the guard, which has set the claims.
          if (tClaims == nullptr) return errorOut(w, 401, kMsgOtherPC);
          h(req, w, *tClaims);
        },
        route.limit);
  }
  return router;
}

void FileServer::guard(const GuardState& g, http::Request& req, http::ResponseWriter& w,
                       const http::Router& routes) {
  // The desktop client's backend never sends Origin; a browser page always does.
  if (!req.header("Origin").empty()) return errorOut(w, 403, kMsgOrigin);

  std::string auth = req.header("Authorization");
  std::string_view token = auth;
  if (token.starts_with(kBearer)) token.remove_prefix(kBearer.size());

  // The key is asked for on every request, so a new key takes effect at once (the
  // tokens verified under the old one with it).
  std::vector<std::uint8_t> key = g.key ? g.key() : std::vector<std::uint8_t>{};
  auto claims = g.tokens.verify(key, token, g.clock.now());
  if (!claims) return errorOut(w, 401, accessDenied(claims.error()));

  std::string ip = g.currentIp();
  if (ip.empty() || claims->IP != ip) return errorOut(w, 401, kMsgOtherPC);

  if (req.method() == "PUT") {
    req.setBodyLimit(std::nullopt);  // uploads stream at any size
  } else {
    req.setBodyLimit(kMaxBodyBytes);
  }

  ClaimsScope scope(&*claims);
  routes(req, w);
}

http::Handler FileServer::handler() {
  auto router = std::make_shared<http::Router>(buildRouter());
  return [g = guard_, router](http::Request& req, http::ResponseWriter& w) {
    guard(*g, req, w, *router);
  };
}

std::string FileServer::ip() const {
  return guard_->currentIp();
}

std::optional<http::Endpoint> FileServer::serving() const {
  std::lock_guard lock(mu_);
  return bound_;
}

void FileServer::Run(const Context& stop) {
  log::Logger logf("files: ");
  if (options_.firewall) {
    if (auto r = options_.firewall(); !r) logf("firewall rule: {}", r.error());
  }

  std::unique_ptr<http::Server> server;
  auto stopServer = [&] {
    if (!server) return;
    server->shutdown(options_.grace);
    server.reset();
    std::lock_guard lock(mu_);
    bound_.reset();
  };

  // A listen failure is logged once per outage, not at every pass.
  std::string lastFailure;
  for (;;) {
    std::string addr = options_.address();
    bool differs;
    differs = addr != guard_->currentIp();
    if (differs || (!server && !addr.empty())) {
      stopServer();
      {
        std::lock_guard lock(guard_->mu);
        guard_->ip = addr;
      }
      if (!addr.empty()) {
        http::ServerOptions so;
        so.readHeaderTimeout = options_.readHeaderTimeout;
        so.idleTimeout = options_.idleTimeout;
        so.bodyReadTimeout = Duration::zero();          // files of any size stream through...
        so.bodyIdleTimeout = options_.bodyIdleTimeout;  // ...but without long silences
        so.writeTimeout = Duration::zero();
        so.maxBodyBytes = std::nullopt;  // the guard sets each request's cap
        so.logPrefix = "files: ";
        auto s = std::make_unique<http::Server>(handler(), so);
        if (auto r = s->listen(addr, options_.port); !r) {
          if (r.error().message() != lastFailure) {
            lastFailure = r.error().message();
            logf("{}", r.error());
          }
        } else {
          lastFailure.clear();
          auto ep = s->address();
          logf("serving on {}", ep.toString());
          server = std::move(s);
          std::lock_guard lock(mu_);
          bound_ = ep;
        }
      }
    }
    if (stop.waitFor(options_.poll)) break;
  }
  stopServer();
}

}  // namespace varlo::service::files
