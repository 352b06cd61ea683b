/*
 * Builds the portal's JSON routes over a Store and holds the state that belongs to HTTP alone: the
 * sign-in failure table and the wake generation counter. Handlers are registered through four
 * wrappers (session, onMachine, site, self) that identify the caller first and pass the identity
 * on, so a route body runs only once its caller is known. Store failures leave through
 * replyStoreError, which picks the status from the error's kind. Queuing a wake and polling for
 * one meet in wakeGen_: the job is written to the store first, then the counter moves, and held
 * polls look at the store again.
 */
#include "portal/portal.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "filetoken/filetoken.h"
#include "net/serve_file.h"

namespace varlo::portal {

namespace {

const log::Logger plog("portal: ");

struct ErrorBody {
  std::string error;
};
// describe takes a mutable reference because the same function serves json::encode for answers and
// json::decode for requests. The string given here is therefore the wire name in both directions,
// and renaming it changes the protocol.
void describe(ErrorBody& v, json::Fields& f) {
  f("error", v.error);
}
// Used both ways: as the {} answer of routes with nothing to say, and as the target that checks
// the optional body of the wake route.
struct OkBody {};
void describe(OkBody&, json::Fields&) {}
struct TokenBody {
  std::string token;
};
void describe(TokenBody& v, json::Fields& f) {
  f("token", v.token);
}
struct LoginBody {
  std::string email, password, code, device;
};
void describe(LoginBody& v, json::Fields& f) {
  f("email", v.email);
  f("password", v.password);
  f("code", v.code);
  f("device", v.device);
}
// Shared by two routes: the answer a technician gets for a machine, and the body with which a PC
// reports its own identifier and password. A change of field names touches both.
struct RemoteBody {
  std::string id, password;
};
void describe(RemoteBody& v, json::Fields& f) {
  f("id", v.id);
  f("password", v.password);
}
struct PasswordBody {
  std::string password;
};
void describe(PasswordBody& v, json::Fields& f) {
  f("password", v.password);
}
struct PowerBody {
  std::string state;
};
void describe(PowerBody& v, json::Fields& f) {
  f("state", v.state);
}
struct SiteBody {
  std::string site;
};
void describe(SiteBody& v, json::Fields& f) {
  f("site", v.site);
}
// The statuses stay raw JSON so that the store can keep each text as it was received. An absent
// network stays nullopt, and Store::report then updates the last-seen time alone.
struct ReportBody {
  std::string hostname, version;
  std::vector<json::Raw> statuses;
  std::optional<NetInfo> network;
};
void describe(ReportBody& v, json::Fields& f) {
  f("hostname", v.hostname);
  f("version", v.version);
  f("statuses", v.statuses);
  f("network", v.network);
}
struct HealthBody {
  bool ok = true;
};
void describe(HealthBody& v, json::Fields& f) {
  f("ok", v.ok);
}

// The result of the write is dropped on purpose: once the answer itself cannot be written, there
// is no other way to tell the client.
template <typename T>
void reply(http::ResponseWriter& w, int status, const T& value) {
  (void)http::writeJSON(w, status, json::encode(value));
}

void replyError(http::ResponseWriter& w, int status, std::string text) {
  reply(w, status, ErrorBody{std::move(text)});
}

// A store failure as an answer: unknown ids 404, refused input 400 with its text,
// anything else 500 (logged, not shown).
void replyStoreError(http::ResponseWriter& w, const Error& err, std::string_view notFound) {
  if (err.is(ErrNotFound)) return replyError(w, 404, std::string(notFound));
  if (err.is(ErrInput)) return replyError(w, 400, err.message());
  plog("{}", err.message());
  replyError(w, 500, kMsgInternal);
}

// readBody decodes the request body into `out`; on failure it answers (413 for a body
// past the cap, 400 otherwise) and returns false.
template <typename T>
bool readBody(http::Request& req, http::ResponseWriter& w, T& out) {
  // The body cap is enforced while reading, so an oversized body shows up here as a read error. It
  // is told apart from other read failures to answer 413 and not 400.
  auto body = req.readAll();
  if (!body) {
    if (body.error().is(http::ErrBodyTooLarge)) {
      replyError(w, 413, kMsgTooLarge);
    } else {
      replyError(w, 400, kMsgBadRequest);
    }
    return false;
  }
  // Decoding writes straight into `out`, so after a failure its content must not be used; callers
  // return at once when they get false.
  if (auto d = json::decode(*body, out); !d) {
    replyError(w, 400, kMsgBadRequest);
    return false;
  }
  return true;
}

// The bearer credential of a request, or "".
std::string bearer(const http::Request& req) {
  std::string h = req.header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The prefix has 7 characters, so a header of 7 or fewer carries no credential. The empty result
  // is then refused by Store::session and Store::siteByKey without a query.
  if (h.size() <= kPrefix.size()) return {};
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    // The scheme is compared without regard to case: "bearer abc" gives "abc" just as "Bearer abc"
    // does. The cast to unsigned char is needed because tolower is undefined for negative char
    // values.
    if (std::tolower(static_cast<unsigned char>(h[i])) !=
        std::tolower(static_cast<unsigned char>(kPrefix[i]))) {
      return {};
    }
  }
  return h.substr(kPrefix.size());
}

// A decimal identifier of a path or query: digits only, within the 64-bit range.
std::optional<std::int64_t> parseId(std::string_view s) {
  // The largest 64-bit value, 9223372036854775807, has 19 digits, so longer texts are refused
  // early. Testing for digits also rules out a minus sign, which from_chars would accept.
  if (s.empty() || s.size() > 19 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Nineteen digits can still be too large: 9999999999999999999 passes the length test and is
  // refused here as out of range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The name is appended to the folder path, so the character set is what keeps the result inside
// that folder. "setup-1.2.exe" passes; "a/b" fails on the slash, and "../x" already fails on its
// first character.
bool installerName(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name[0] != '.' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' ||
                  c == '_';
         });
}

// Failed sign-ins per account and per source address, over a sliding window.
struct Portal::Limiter {
  // Guards `failures`. The methods below do not lock it themselves: the login route holds it
  // around each call.
  std::mutex mu;
  // The keys carry a prefix, "account:" or "address:", so that the two kinds of count share one
  // table without colliding.
  std::map<std::string, std::deque<std::int64_t>> failures;

  // Times are appended at the back, so dropping from the front is enough. A failure exactly one
  // window old is dropped: with a window of 900, one noted at 100 is gone at 1000 and still
  // counted at 999.
  void prune(std::deque<std::int64_t>& q, std::int64_t now, std::int64_t window) {
    while (!q.empty() && q.front() <= now - window) q.pop_front();
  }
  // Prunes before counting, so the result covers the current window only. A key left without
  // failures is erased, which keeps mere look-ups from leaving empty queues behind.
  int count(const std::string& key, std::int64_t now, std::int64_t window) {
    auto it = failures.find(key);
    if (it == failures.end()) return 0;
    prune(it->second, now, window);
    if (it->second.empty()) {
      failures.erase(it);
      return 0;
    }
    return static_cast<int>(it->second.size());
  }
  // record notes a failure; past kSweepAbove keys, the keys whose failures have all
  // left the window are dropped, so made-up accounts cannot grow the table for ever.
  void record(const std::string& key, std::int64_t now, std::int64_t window) {
    constexpr std::size_t kSweepAbove = 4096;
    if (failures.size() > kSweepAbove) {
      for (auto it = failures.begin(); it != failures.end();) {
        prune(it->second, now, window);
        // erase returns the following element, so the loop must not advance again after it;
        // incrementing an erased iterator would be undefined.
        it = it->second.empty() ? failures.erase(it) : std::next(it);
      }
    }
    failures[key].push_back(now);
  }
};

// The clock gets its default before routes() runs, and routes() comes last because it reads opt_
// to decide whether the installers route exists. The handlers capture `this`, so the Portal must
// stay where it is and outlive the server that runs them.
Portal::Portal(std::shared_ptr<Store> store, PortalOptions options)
    : store_(std::move(store)), opt_(std::move(options)), limiter_(std::make_unique<Limiter>()) {
  if (!opt_.now) {
    opt_.now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  routes();
}

// stop() releases the held wake polls but does not wait for their handlers to return. The server
// has to be done with its handlers before the portal is destroyed.
Portal::~Portal() {
  stop();
}

std::int64_t Portal::now() const {
  return opt_.now();
}

// The result is compared with stored VPN addresses and used as a sign-in limiter key. With
// opt_.peer set, its answer is final: an empty one is not replaced by the connection's own
// address.
std::string Portal::peer(const http::Request& req) const {
  return opt_.peer ? opt_.peer(req) : req.remote().ip;
}

http::Handler Portal::handler() {
  return router_.handler();
}

http::ServerOptions Portal::serverOptions() const {
  http::ServerOptions o;
  o.maxBodyBytes = opt_.maxBodyBytes;
  o.logPrefix = "portal: ";
  return o;
}

// The counter changes under the lock that waiting polls use for their test, so a poll cannot check
// the old value and fall asleep after the notification. Polls of every site wake, look for their
// own jobs, and wait again if there are none.
void Portal::notifyWake() {
  {
    std::lock_guard lock(wakeMu_);
    ++wakeGen_;
  }
  wakeCv_.notify_all();
}

// Moves the generation as well as setting the flag, since the generation is what the waiting polls
// test. Nothing sets stopping_ back, so a stopped portal does not hold polls again.
void Portal::stop() {
  {
    std::lock_guard lock(wakeMu_);
    stopping_ = true;
    ++wakeGen_;
  }
  wakeCv_.notify_all();
}

void Portal::routes() {
  using http::Request;
  using http::ResponseWriter;

  // A technician's call: the live session of the bearer token, else 401.
  auto session = [this](auto fn) {
    return [this, fn](Request& req, ResponseWriter& w) {
      // Three outcomes: a store error, a valid query that found no live session, or the
      // technician. Hence the two tests and the double dereference below.
      auto tech = store_->session(bearer(req), now());
      if (!tech) return replyStoreError(w, tech.error(), kMsgSessionOver);
      if (!*tech) return replyError(w, 401, kMsgSessionOver);
      fn(req, w, **tech);
    };
  };
  // A technician's call on one machine of theirs (404 for any other).
  auto onMachine = [this, session](auto fn) {
    // Built on top of session, so an unauthenticated caller gets 401 before the machine identifier
    // is even looked at.
    return session([this, fn](Request& req, ResponseWriter& w, const Technician& tech) {
      auto id = parseId(req.pathValue("id"));
      // An unreadable identifier gets the same 404 as an unknown one. machineFor also answers "not
      // found" for a machine on a site the technician cannot see, so the reply does not reveal
      // that it exists.
      if (!id) return replyError(w, 404, kMsgUnknownMachine);
      auto m = store_->machineFor(tech, *id);
      if (!m) return replyStoreError(w, m.error(), kMsgUnknownMachine);
      fn(req, w, tech, *m);
    });
  };
  // A site relay's call: the site of the bearer site key, else 401.
  auto site = [this](auto fn) {
    return [this, fn](Request& req, ResponseWriter& w) {
      // This look-up also stamps the site's relay as seen now, which makes every successful relay
      // call a sign of life. queueWake and sitesFor depend on that time.
      auto id = store_->siteByKey(bearer(req), now());
      if (!id) return replyStoreError(w, id.error(), kMsgBadSiteKey);
      if (!*id) return replyError(w, 401, kMsgBadSiteKey);
      fn(req, w, **id);
    };
  };
  // A PC's call without identity: the machine whose VPN address sent it, else 404.
  auto self = [this](auto fn) {
    return [this, fn](Request& req, ResponseWriter& w) {
      std::string from = peer(req);
      if (from.empty()) return replyError(w, 404, kMsgUnknownPc);
      auto id = store_->machineByAddress(from);
      if (!id) return replyStoreError(w, id.error(), kMsgUnknownPc);
      if (!*id) return replyError(w, 404, kMsgUnknownPc);
      fn(req, w, **id);
    };
  };

  if (!opt_.installersDir.empty()) {
    router_.handle("GET", "/installers/{name}", [this](Request& req, ResponseWriter& w) {
      std::string name = req.pathValue("name");
      if (!installerName(name)) return replyError(w, 404, "Fichier introuvable.");
      auto r = http::serveFile(req, w, opt_.installersDir + "/" + name);
      // When serving fails after the headers went out, a second answer would corrupt the response,
      // so the 404 is sent only while nothing has been written.
      if (!r && !w.wroteHeader()) replyError(w, 404, "Fichier introuvable.");
    });
  }

  router_.handle("GET", "/healthz",
                 [](Request&, ResponseWriter& w) { reply(w, 200, HealthBody{}); });

  router_.handle("GET", "/api/v1/manifest", [this](Request&, ResponseWriter& w) {
    auto m = store_->manifest();
    if (!m) return replyStoreError(w, m.error(), kMsgInternal);
    reply(w, 200, *m);
  });

  router_.handle("POST", "/api/v1/login", [this](Request& req, ResponseWriter& w) {
    LoginBody b;
    if (!readBody(req, w, b)) return;
    // The account key is lower-cased so that changing the case of the address does not open a
    // fresh count.
    std::string account = "account:" + lower(b.email);
    std::string address = "address:" + peer(req);
    // Read once, so that the check, the recorded failures and the session's start and end agree on
    // a single time.
    std::int64_t t = now();
    {
      // The lock covers the count alone and is released before checkLogin, whose password hash is
      // slow; holding it there would make sign-ins queue behind one another. With the defaults,
      // the fifth failure of an account makes the next attempt answer 429 before any password is
      // checked.
      std::lock_guard lock(limiter_->mu);
      if (limiter_->count(account, t, opt_.failureWindow) >= opt_.accountFailures ||
          limiter_->count(address, t, opt_.failureWindow) >= opt_.addressFailures) {
        plog("sign-in refused, too many failures ({} from {})", b.email, peer(req));
        return replyError(w, 429, kMsgTooManyTries);
      }
    }
    std::optional<Technician> tech;
    // An empty e-mail or password skips the store but still ends up recorded as a failed attempt
    // below.
    if (!b.email.empty() && !b.password.empty()) {
      auto r = store_->checkLogin(b.email, b.password, b.code, t);
      // A store error is not the caller's fault, so it leaves here without being recorded as a
      // failure.
      if (!r) return replyStoreError(w, r.error(), kMsgInternal);
      tech = *r;
    }
    if (!tech) {
      // One failure counts against both keys. The answer is the same for an unknown account, a
      // wrong password and a wrong code.
      std::lock_guard lock(limiter_->mu);
      limiter_->record(account, t, opt_.failureWindow);
      limiter_->record(address, t, opt_.failureWindow);
      plog("sign-in failed for {} from {}", b.email, peer(req));
      return replyError(w, 401, kMsgBadLogin);
    }
    {
      std::lock_guard lock(limiter_->mu);
      // A success clears the account's failures and leaves those of the address, so signing in to
      // one account does not wipe the count gathered while trying others from the same place.
      limiter_->failures.erase(account);
    }
    auto token = store_->newSession(*tech, b.device, t, t + opt_.sessionSeconds);
    if (!token) return replyStoreError(w, token.error(), kMsgInternal);
    plog("{} signed in from {} ({})", tech->email, peer(req), b.device);
    reply(w, 200, TokenBody{*token});
  });

  router_.handle("POST", "/api/v1/logout",
                 session([this](Request& req, ResponseWriter& w, const Technician&) {
                   // The wrapper hands over the technician but not the token, so the header is
                   // read again to find which session to end. The technician's other sessions stay
                   // alive.
                   auto r = store_->endSession(bearer(req));
                   if (!r) return replyStoreError(w, r.error(), kMsgInternal);
                   reply(w, 200, OkBody{});
                 }));

  router_.handle("GET", "/api/v1/sites",
                 session([this](Request&, ResponseWriter& w, const Technician& tech) {
                   auto r = store_->sitesFor(tech, now());
                   if (!r) return replyStoreError(w, r.error(), kMsgInternal);
                   reply(w, 200, *r);
                 }));

  router_.handle("GET", "/api/v1/machines/{id}/remote",
                 onMachine([](Request&, ResponseWriter& w, const Technician&, const MachineRow& m) {
                   // machineFor has already unsealed the password, so it leaves here in clear, for
                   // a technician who may see the machine.
                   reply(w, 200, RemoteBody{m.rustdeskId, m.rustdeskPassword});
                 }));

  router_.handle("POST", "/api/v1/machines/{id}/wake",
                 onMachine([this](Request& req, ResponseWriter& w, const Technician& tech,
                                  const MachineRow& m) {
                   // The body is {} or nothing; anything else is refused.
                   auto body = req.readAll();
                   if (!body) {
                     return replyError(
                         w, body.error().is(http::ErrBodyTooLarge) ? 413 : 400,
                         body.error().is(http::ErrBodyTooLarge) ? kMsgTooLarge : kMsgBadRequest);
                   }
                   OkBody none;
                   // An empty body is accepted without decoding, because empty text is not valid
                   // JSON and would otherwise be refused.
                   if (!body->empty() && !json::decode(*body, none))
                     return replyError(w, 400, kMsgBadRequest);
                   auto r = store_->queueWake(m.id, now());
                   if (!r) return replyStoreError(w, r.error(), kMsgUnknownMachine);
                   // Must come after queueWake: a poll woken before the job is stored would find
                   // nothing and go back to waiting.
                   notifyWake();
                   plog("wake of {} asked by {}", m.name, tech.email);
                   reply(w, 200, OkBody{});
                 }));

  router_.handle(
      "POST", "/api/v1/machines/{id}/files",
      onMachine([this](Request&, ResponseWriter& w, const Technician& tech, const MachineRow& m) {
        // The file address is built from the VPN address, so without one there is nothing to
        // connect to.
        if (m.vpnIp.empty()) return replyError(w, 400, "Cette machine n'a pas d'adresse VPN.");
        auto shares = store_->shares(m.id);
        if (!shares) return replyStoreError(w, shares.error(), kMsgInternal);
        if (shares->empty()) return replyError(w, 400, "Aucun dossier partagé sur cette machine.");
        filetoken::Claims c;
        c.IP = m.vpnIp;
        c.User = tech.email;
        c.Machine = m.name;
        // Computed once and repeated in the answer as expiresAt, so the client sees exactly the
        // end written in the token.
        c.Exp = now() + opt_.fileTokenSeconds;
        FilesSession out;
        for (const auto& s : *shares) {
          // The claims name the folder's path on the machine, while the answer's root list gives
          // the technician its name and write flag. Both lists keep the store's order.
          c.Roots.push_back({s.name, s.path, s.write});
          out.roots.push_back({s.name, s.write});
        }
        // Signed with the key whose public half Store::manifest publishes as FilesKey, so whoever
        // holds the manifest can check the token.
        auto token = store_->fileKey().token(c);
        if (!token) return replyStoreError(w, token.error(), kMsgInternal);
        out.url = fmt::format("http://{}:{}", m.vpnIp, kFilesPort);
        out.token = *token;
        out.expiresAt = c.Exp;
        plog("file session on {} for {}", m.name, tech.email);
        reply(w, 200, out);
      }));

  router_.handle("GET", "/api/v1/agent/devices",
                 site([this](Request&, ResponseWriter& w, std::int64_t siteId) {
                   auto r = store_->deviceList(siteId);
                   if (!r) return replyStoreError(w, r.error(), kMsgBadSiteKey);
                   reply(w, 200, *r);
                 }));

  router_.handle("POST", "/api/v1/agent/report",
                 site([this](Request& req, ResponseWriter& w, std::int64_t siteId) {
                   ReportBody b;
                   if (!readBody(req, w, b)) return;
                   // peer(req) tells the store which machine runs the relay, so that one report
                   // also refreshes that machine's own row.
                   auto r = store_->report(siteId, b.statuses, b.network, peer(req), now());
                   if (!r) return replyStoreError(w, r.error(), kMsgBadSiteKey);
                   reply(w, 200, OkBody{});
                 }));

  router_.handle("GET", "/api/v1/agent/wake",
                 site([this](Request& req, ResponseWriter& w, std::int64_t siteId) {
                   // Absent on a relay's first poll. That poll is answered at once with recent
                   // jobs and a position, which the relay then sends as `after`.
                   std::optional<std::int64_t> after;
                   if (auto a = req.findQuery("after")) {
                     after = parseId(*a);
                     if (!after) return replyError(w, 400, kMsgBadRequest);
                   }
                   auto until = Clock::now() + opt_.wakeWait;
                   for (;;) {
                     std::uint64_t gen;
                     {
                       std::lock_guard lock(wakeMu_);
                       // The generation is read before the store is queried. If it reads 4, the
                       // query finds nothing and a job is queued just then, the counter is 5 by
                       // the time of the wait, which ends at once. Read after the query, that wake
                       // would be missed until the next slice.
                       gen = wakeGen_;
                     }
                     auto r = store_->wakeJobs(siteId, after, now());
                     if (!r) return replyStoreError(w, r.error(), kMsgBadSiteKey);
                     // An answer goes out when there is a job, when no position was given, or when
                     // the hold time is over. In the last case it has no jobs but still carries
                     // the position to continue from.
                     if (!r->jobs.empty() || !after || Clock::now() >= until) {
                       return reply(w, 200, *r);
                     }
                     std::unique_lock lock(wakeMu_);
                     // Tested under the lock that stop() takes, so a stop is either seen here or
                     // moves the generation and ends the wait below.
                     if (stopping_) return reply(w, 200, *r);
                     // Woken by a new job, the portal's stop, or once a second to see
                     // whether the request was torn down.
                     auto slice = std::min(until, Clock::now() + std::chrono::seconds(1));
                     wakeCv_.wait_until(lock, slice, [&] { return wakeGen_ != gen; });
                     // The client is gone, so nothing is written and the thread is given back.
                     if (req.context().done()) return;
                   }
                 }));

  router_.handle("POST", "/api/v1/self/rustdesk",
                 self([this](Request& req, ResponseWriter& w, std::int64_t machine) {
                   RemoteBody b;
                   if (!readBody(req, w, b)) return;
                   // An empty password is refused, while an empty identifier goes through: the
                   // store then keeps the identifier it has.
                   if (b.password.empty()) return replyError(w, 400, kMsgBadRequest);
                   auto r = store_->setRustDesk(machine, b.id, b.password, now());
                   if (!r) return replyStoreError(w, r.error(), kMsgUnknownPc);
                   reply(w, 200, OkBody{});
                 }));

  router_.handle("POST", "/api/v1/self/vnc",
                 self([this](Request& req, ResponseWriter& w, std::int64_t machine) {
                   PasswordBody b;
                   if (!readBody(req, w, b)) return;
                   if (b.password.empty()) return replyError(w, 400, kMsgBadRequest);
                   auto r = store_->setVnc(machine, b.password, now());
                   if (!r) return replyStoreError(w, r.error(), kMsgUnknownPc);
                   reply(w, 200, OkBody{});
                 }));

  router_.handle("POST", "/api/v1/self/network",
                 self([this](Request& req, ResponseWriter& w, std::int64_t machine) {
                   NetInfo b;
                   if (!readBody(req, w, b)) return;
                   auto r = store_->setNetwork(machine, b, now());
                   if (!r) return replyStoreError(w, r.error(), kMsgUnknownPc);
                   // The answer is the name of the site the machine belongs to, which setNetwork
                   // returns after saving.
                   reply(w, 200, SiteBody{*r});
                 }));

  router_.handle("POST", "/api/v1/self/power",
                 self([this](Request& req, ResponseWriter& w, std::int64_t machine) {
                   PowerBody b;
                   if (!readBody(req, w, b)) return;
                   // The list is closed because the store keeps the text as it is and later
                   // compares it with "sleep" and "off" to work out the machine's state.
                   if (b.state != "awake" && b.state != "sleep" && b.state != "off") {
                     return replyError(w, 400, fmt::format("État inconnu : {}.", b.state));
                   }
                   auto r = store_->setPower(machine, b.state, now());
                   if (!r) return replyStoreError(w, r.error(), kMsgUnknownPc);
                   reply(w, 200, OkBody{});
                 }));
}

}  // namespace varlo::portal
