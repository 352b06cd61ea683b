// The file server: every managed PC serves the folders that a portal-signed token
// lists, over plain HTTP on TCP 47812 of its VPN address only. FileServer follows the
// VPN address (moving its listener when the address changes, stopping when it goes),
// and runs every request through the guard before routing: no Origin header, a token
// that verifies under the portal's key (asked anew per request), meant for this PC's
// own address; bodies capped at 64 KiB except for PUT. Tokens that verified are
// remembered (filetoken::Verifier) so a kept-alive client pays the signature check
// once per token and key.
//
// Endpoints are added from other files before Run, with handle(); each handler gets
// the request's verified claims as an argument and reaches the share through
// files::open (shared_folder.h):
//
//   srv.handle("GET", "/v1/list", [](http::Request& req, http::ResponseWriter& w,
//                                    const filetoken::Claims& claims) {
//     auto share = files::open(claims, req.query("root"), req.query("path"), false);
//     if (!share) return errorOut(w, 400, share.error().message());
//     ...
//   });
//
// Thread-safety: handle() is called before Run; everything else may be called from
// any thread. Handlers run on the connection's thread, one request per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "filetoken/filetoken.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/ip.h"
#include "net/router.h"

namespace varlo::service {
class Updater;
}

namespace varlo::service::files {

// The file server's port on the VPN address.
inline constexpr std::uint16_t kPort = 47812;
// How often the VPN address is looked at.
inline constexpr Duration kAddressPoll = std::chrono::seconds(30);
// How long a replaced or stopped listener lets requests in flight finish.
inline constexpr Duration kShutdownGrace = std::chrono::seconds(2);
// A client must send its request headers within this time.
inline constexpr Duration kReadHeaderTimeout = std::chrono::seconds(10);
// Idle kept-alive connections are closed after this time.
inline constexpr Duration kIdleTimeout = std::chrono::seconds(120);
// An upload whose bytes stop coming for this long ends (a client whose VPN session
// dropped), its temporary file removed.
inline constexpr Duration kBodyIdleTimeout = std::chrono::seconds(60);
// The cap on every request body except PUT (uploads stream without a cap).
inline constexpr std::uint64_t kMaxBodyBytes = 65'536;
// Pull jobs' client: connection and response-header limits, no overall limit.
inline constexpr Duration kPullConnectTimeout = std::chrono::seconds(10);
inline constexpr Duration kPullHeaderTimeout = std::chrono::seconds(30);

// Refusals of the guard.
inline constexpr const char* kMsgOrigin = "Réservé à l'application Varlo.";
inline constexpr const char* kMsgOtherPC = "Accès refusé : jeton prévu pour un autre PC.";
// "Accès refusé : " + the token error's text + ".".
std::string accessDenied(const Error& err);

// The portal's 32-byte token key, or an empty key when none is known.
using KeyFunc = std::function<std::vector<std::uint8_t>()>;

// A route handler behind the guard: the request, its answer, and the verified claims
// (valid for the duration of the call; copy what outlives it).
using FilesHandler =
    std::function<void(http::Request&, http::ResponseWriter&, const filetoken::Claims&)>;

struct FileServerOptions {
  // The PC's interface addresses; default: the system's (an empty list when listing
  // fails).
  std::function<std::vector<net::IpPrefix>()> addrs;
  // The address to serve on, "" for none; default: the first IPv4 address of addrs()
  // in 100.64.0.0/10. Tests set it to "127.0.0.1".
  std::function<std::string()> address;
  // The wall clock of token expiry; default: the system clock.
  WallClock clock;
  // The firewall rule for the file server, (re)made once per Run; default: none.
  std::function<Result<void>()> firewall;
  // The port to listen on; tests use 0 (any free port).
  std::uint16_t port = kPort;
  Duration poll = kAddressPoll;
  Duration grace = kShutdownGrace;
  Duration readHeaderTimeout = kReadHeaderTimeout;
  Duration idleTimeout = kIdleTimeout;
  Duration bodyIdleTimeout = kBodyIdleTimeout;
  // The client of pull jobs; the defaults have the limits above and no proxy. The
  // User-Agent is set by the caller ("VarloService/" + version).
  http::ClientOptions client = defaultClientOptions();

  static http::ClientOptions defaultClientOptions();
};

class FileServer {
 public:
  explicit FileServer(KeyFunc key, FileServerOptions options = {});
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // handle adds a route behind the guard (see http::Router for patterns and body
  // limits; the guard's cap applies unless `limit` changes it). Call before Run.
  void handle(std::string_view method, std::string_view pattern, FilesHandler h,
              http::BodyLimit limit = http::BodyLimit::inherit());

  // Run follows the VPN address until `stop` ends: makes the firewall rule (a
  // failure is logged as "files: firewall rule: ..."), then every `poll` starts,
  // moves or stops the listener as the address appears, changes or goes ("files:
  // serving on ADDR:PORT"; a listen failure is logged as "files: ..." and retried at
  // the next pass). On return the listener is shut down with the grace.
  void Run(const Context& stop);

  // handler is the guard in front of the routes, as each listener serves it (for
  // tests without sockets).
  http::Handler handler();

  // The address the server listens on now ("" while it has none), as the guard
  // compares it with the token's.
  std::string ip() const;
  // The bound address of the running listener, if any (tests with port 0).
  std::optional<http::Endpoint> serving() const;

  // What the endpoints use.
  const http::Client& client() const { return *client_; }
  SysTime now() const { return options_.clock.now(); }
  // The PC's VPN address as Run computes it ("" when none).
  std::string vpnAddress() const { return options_.address(); }

 private:
  struct Route;
  struct Listener;
  // What the guard reads, shared with the listeners' handlers: a connection that
  // outlives its listener's shutdown grace never reaches a FileServer that is gone.
  struct GuardState;
  static void guard(const GuardState& g, http::Request& req, http::ResponseWriter& w,
                    const http::Router& routes);
  http::Router buildRouter() const;

  FileServerOptions options_;
  std::shared_ptr<GuardState> guard_;
  std::unique_ptr<http::Client> client_;
  std::vector<Route> routes_;  // set before Run, read-only afterwards

  mutable std::mutex mu_;
  std::optional<http::Endpoint> bound_;  // guarded by mu_
};

// jsonOut answers `status` with the JSON form of `value` and a newline, as
// "application/json; charset=utf-8" ("<", ">", "&" escaped).
template <typename T>
void jsonOut(http::ResponseWriter& w, int status, const T& value) {
  (void)http::writeJSON(w, status, json::encode(value) + "\n");  // failed write: client gone
}

// errorOut answers `status` with {"error": message}.
void errorOut(http::ResponseWriter& w, int status, std::string_view message);

// Adds the endpoints to a new server before it runs; what it returns (the endpoints'
// shared state) is kept alive until the server has stopped.
using FileServerSetup = std::function<std::shared_ptr<void>(FileServer&, const Context& stop)>;

// runFileServer is the service's file server, an activity of the run loop: unless
// the configuration switches file sharing off (noFiles), a FileServer whose key is
// the updater's filesKey, whose firewall rule is made through netsh for the running
// executable, and whose pull client announces "VarloService/" + the version; `setup`
// adds the endpoints. Returns when `stop` ends (at once with noFiles).
void runFileServer(const Context& stop, const std::shared_ptr<Updater>& updater,
                   const FileServerSetup& setup);

}  // namespace varlo::service::files
