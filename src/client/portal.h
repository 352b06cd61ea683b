// Portal: the client's only way to the portal. It holds the portal's base address and
// the technician's session token, sends JSON requests with the client's User-Agent and
// the token, and turns the answers into results or errors of three kinds: the session
// is gone (errLoggedOut), the portal cannot be reached (errUnreachable), or the portal
// refused with its own message.
//
// Thread-safety: every method may be called from several threads at once; the token
// is read and written under its own lock, never held across a request.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/files/files.h"
#include "net/http_client.h"

namespace varlo::client {

// No token, or the portal answered 401 to a call other than sign-in.
extern const Error errLoggedOut;
// The request could not be sent or no answer came.
extern const Error errUnreachable;

// Whether `url` names the loopback address (127.0.0.1, localhost, [::1]): such
// requests never go through a proxy, whatever the environment says.
bool isLoopbackAddress(std::string_view url);

// The overall limit of every portal request.
inline constexpr Duration kPortalTimeout = std::chrono::seconds(10);

struct User {
  std::string email;
  std::string name;
  std::string role;
};
void describe(User& u, json::Fields& f);

struct Machine {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string vpnIp;
  std::string lanIp;
  std::string mac;
  std::string rustdeskId;
  std::string notes;
  std::string webUrl;
  std::string state;
  std::int64_t lastSeen = 0;
  std::int64_t powerAt = 0;
  // Absent: waking does not apply; "": it can be woken now; other text: why not.
  std::optional<std::string> wake;
  std::string os;
  bool files = false;
};
void describe(Machine& m, json::Fields& f);

struct Site {
  std::int64_t id = 0;
  std::string name;
  std::string client;
  std::string address;
  std::vector<Machine> machines;
};
void describe(Site& s, json::Fields& f);

struct SitesResponse {
  User user;
  std::vector<Site> sites;
};
void describe(SitesResponse& r, json::Fields& f);

// Remote-control credentials of one machine.
struct RemoteAccess {
  std::string id;
  std::string password;
};
void describe(RemoteAccess& r, json::Fields& f);

struct PortalOptions {
  Duration timeout = kPortalTimeout;
  // The client's version, sent as "Varlo/<version>".
  std::string version;
};

class Portal {
 public:
  // `base`: the portal's address without trailing "/".
  Portal(std::string base, PortalOptions options);

  const std::string& base() const { return base_; }

  void SetToken(std::string token);
  std::string Token() const;
  bool LoggedIn() const { return !Token().empty(); }

  // call sends `method` `path` (appended to the base address) with `body`, a JSON text
  // (none: an empty body). The answer is not read. 401 outside sign-in clears the token
  // and gives errLoggedOut; a status from 300 gives the portal's "error" text or
  // "Le portail a répondu N."; no answer gives an error wrapping errUnreachable.
  [[nodiscard]] Result<void> call(const Context& ctx, std::string_view method,
                                  std::string_view path, std::optional<std::string> body = {}) {
    auto r = send(ctx, method, path, body, false);
    if (!r) return fail(r.error());
    return {};
  }
  // The same, decoding an answer below 300 into `out`.
  template <typename Out>
  [[nodiscard]] Result<void> call(const Context& ctx, std::string_view method,
                                  std::string_view path, std::optional<std::string> body,
                                  Out& out) {
    auto answer = send(ctx, method, path, body, true);
    if (!answer) return fail(answer.error());
    return json::decode(*answer, out);
  }

  // Signs in; returns the token (also kept). An unreachable portal gives
  // "Portail injoignable. Vérifie que NetBird est connecté.".
  [[nodiscard]] Result<std::string> Login(const std::string& email, const std::string& password,
                                          const std::string& code, const std::string& device);
  // Tells the portal when a token is held, then forgets the token in every case.
  void Logout();
  [[nodiscard]] Result<SitesResponse> Sites();
  [[nodiscard]] Result<RemoteAccess> Remote(std::int64_t machineId);
  [[nodiscard]] Result<void> Wake(std::int64_t machineId);
  // A file session on one machine (POST without a body); the errors of `call` as they are.
  [[nodiscard]] Result<files::filesSession> Files(const Context& ctx, std::int64_t machineId);

 private:
  // The request and its status handling; the answer's text when `wantAnswer` and the
  // status is below 300.
  Result<std::string> send(const Context& ctx, std::string_view method, std::string_view path,
                           const std::optional<std::string>& body, bool wantAnswer);

  const std::string base_;
  const PortalOptions options_;
  const http::Client http_;
  mutable std::mutex mu_;
  std::string token_;  // guarded by mu_
};

}  // namespace varlo::client
