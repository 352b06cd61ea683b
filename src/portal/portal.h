// The reference portal's HTTP interface: the manifest, the PCs' self reports, the
// site relay's calls (site key) and the technicians' calls (session token), over the
// project's HTTP server, with the JSON rules of base/json.h and French "error" texts.
//
// Callers without identity (manifest aside) are recognised by their source address:
// the machine whose VPN address sent the request. A call from an address the portal
// does not know is answered 404 "PC absent du portail".
//
// Thread-safety: handlers run on the server's connection threads; the store
// serialises its own access, and the sign-in limiter has its own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_server.h"
#include "net/router.h"
#include "portal/store.h"

namespace varlo::portal {

// Texts of the portal's refusals.
inline constexpr const char* kMsgSessionOver = "Session expirée, reconnecte-toi.";
inline constexpr const char* kMsgBadRequest = "Requête illisible.";
inline constexpr const char* kMsgTooLarge = "Requête trop volumineuse.";
inline constexpr const char* kMsgBadLogin = "Adresse e-mail, mot de passe ou code incorrect.";
inline constexpr const char* kMsgTooManyTries =
    "Trop de tentatives de connexion. Réessaie dans quelques minutes.";
inline constexpr const char* kMsgUnknownMachine = "Machine inconnue.";
inline constexpr const char* kMsgUnknownPc = "PC absent du portail";
inline constexpr const char* kMsgBadSiteKey = "Clé de site invalide.";
inline constexpr const char* kMsgInternal = "Erreur interne du portail.";

// Limits of the portal; the defaults are the production values.
struct PortalOptions {
  // Seconds since 1970-01-01 UTC; tests inject their own clock.
  std::function<std::int64_t()> now;
  // A session token lives this long.
  std::int64_t sessionSeconds = 12 * 3600;
  // A file token lives this long.
  std::int64_t fileTokenSeconds = 3600;
  // The wake poll holds a request at most this long (the relay gives up at 45 s).
  Duration wakeWait = std::chrono::seconds(25);
  // Failed sign-ins counted over this window; at `accountFailures` failures for one
  // account, or `addressFailures` from one source address, sign-in is refused until
  // the oldest failure leaves the window.
  std::int64_t failureWindow = 15 * 60;
  int accountFailures = 5;
  int addressFailures = 20;
  // Body cap of every request.
  std::uint64_t maxBodyBytes = 256 * 1024;
  // The address a request came from; empty when not known. Default: the connection's
  // peer. Behind the TLS front, the front's table of relayed connections.
  std::function<std::string(const http::Request&)> peer;
  // The folder whose files are served under /installers/ (the approved installers the
  // portal hosts itself); empty: no such route.
  std::string installersDir;
};

// A file name the installers route serves: letters, digits, ".", "-" and "_", not
// beginning with "." (so never a path, never a hidden file).
bool installerName(std::string_view name);

class Portal {
 public:
  Portal(std::shared_ptr<Store> store, PortalOptions options = {});
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // The routes, for a server.
  http::Handler handler();
  // The server options the portal wants (body cap); the caller adds its time limits.
  http::ServerOptions serverOptions() const;

  // Wakes the held wake polls (a job was queued, or the portal stops).
  void notifyWake();
  // Ends the held wake polls at once; later ones answer without waiting.
  void stop();

  Store& store() { return *store_; }

 private:
  struct Limiter;
  std::int64_t now() const;
  std::string peer(const http::Request& req) const;
  void routes();

  std::shared_ptr<Store> store_;
  PortalOptions opt_;
  std::unique_ptr<Limiter> limiter_;
  http::Router router_;
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  std::uint64_t wakeGen_ = 0;
  bool stopping_ = false;
};

}  // namespace varlo::portal
