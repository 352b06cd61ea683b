// The client's application record and its local interface: the guard (Host, key
// cookie, X-Varlo, security headers, body cap), the route table, and the handlers of
// start, state, sign-in, sites, machine actions, the updates relay and quitting. The
// pages talk only to this interface, which talks to the portal and the local service.
//
// Handlers run concurrently, one thread per request. The site list is replaced as a
// whole under App's lock; the portal token is under the portal client's own lock;
// everything else is fixed before the server starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/files/files.h"
#include "client/portal.h"
#include "client/reply/reply.h"
#include "net/http_server.h"
#include "net/router.h"

namespace varlo::client {

// The local service's control interface.
inline constexpr const char* kServiceAddress = "http://127.0.0.1:47811";
inline constexpr Duration kServiceTimeout = std::chrono::seconds(5);
inline constexpr Duration kReachTimeout = std::chrono::seconds(3);
inline constexpr Duration kReadHeaderTimeout = std::chrono::seconds(10);
// The largest request body, uploads apart.
inline constexpr std::uint64_t kBodyCap = 65536;
// The most of a service answer relayed to the page.
inline constexpr std::size_t kRelayCap = 1 << 20;
inline constexpr const char* kCookieName = "varlo_local";
inline constexpr const char* kUploadPath = "/api/files/upload";

// config.json of the data folder.
struct Config {
  std::string portal;
};
void describe(Config& c, json::Fields& f);

// The portal address of config.json in `dir`, `defaultPortal` when the file is
// missing, unreadable or not JSON (or the key absent or not a text); trailing "/"
// removed.
std::string loadConfig(const std::string& dir, const std::string& defaultPortal);

// `s` without its trailing "/".
std::string trimTrailingSlashes(std::string_view s);

// 2 * n lowercase hexadecimal digits from n bytes of the secure random source.
[[nodiscard]] Result<std::string> randomHex(std::size_t n);

struct AppOptions {
  std::string dir;     // the data folder
  std::string portal;  // the portal's base address, without trailing "/"
  std::string key;     // the access key of this run
  bool updated = false;
  std::string version;  // "0.6.0"
  std::string netbirdManagement;
  std::string serviceAddress = kServiceAddress;
  Duration portalTimeout = kPortalTimeout;
  Duration serviceTimeout = kServiceTimeout;
  Duration reachTimeout = kReachTimeout;
  // Ends the program (POST /api/quit runs it on a task of its own, after answering).
  std::function<void()> quit;
  // Resizes the window (POST /api/window); from the handler's thread.
  std::function<void(int width, int height)> resize;
  // The file manager's clients, transfer workers and session margin.
  files::FileAgentsOptions files;
};

class App {
 public:
  explicit App(AppOptions options);

  const AppOptions& options() const { return options_; }
  const std::string& dir() const { return options_.dir; }
  const std::string& key() const { return options_.key; }
  bool updated() const { return options_.updated; }
  Portal& portal() const { return *portal_; }
  const http::Client& serviceClient() const { return serviceClient_; }
  // The file manager's state: file sessions (asked of the portal) and transfers.
  files::fileAgents& files() const { return *files_; }

  // The server's own address, "127.0.0.1:PORT" (set once the listener is open).
  std::string host() const;
  void setHost(std::string host);

  // The last site list, or nullptr.
  std::shared_ptr<const SitesResponse> sites() const;
  void setSites(std::shared_ptr<const SitesResponse> sites);
  // The first machine of the cached list with this id.
  std::optional<Machine> machine(std::int64_t id) const;

 private:
  const AppOptions options_;
  const std::unique_ptr<Portal> portal_;
  const http::Client serviceClient_;
  // After the portal: destroyed first, its transfers ended while the portal is there.
  const std::unique_ptr<files::fileAgents> files_;
  mutable std::mutex mu_;
  std::string host_;                            // guarded by mu_
  std::shared_ptr<const SitesResponse> sites_;  // guarded by mu_
};

// Adds more routes to the table (the file manager's).
using RouteAdder = std::function<void(http::Router&)>;

// The file manager's routes (/api/files/...), served by app->files(); for serve's
// second argument.
RouteAdder fileManagerRoutes(const std::shared_ptr<App>& app);

// The interface: the route table with the embedded pages behind it, wrapped in the
// guard.
http::Handler routes(const std::shared_ptr<App>& app, const RouteAdder& more = {});

// Listens on 127.0.0.1 with a port chosen by the system, records the address as the
// app's host, and serves routes(app, more) with a 10-second limit for request headers.
[[nodiscard]] Result<std::unique_ptr<http::Server>> serve(const std::shared_ptr<App>& app,
                                                          const RouteAdder& more = {});

}  // namespace varlo::client
