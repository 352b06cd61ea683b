/*
 * Talks to the machines' file servers on behalf of the page. A request first obtains a session
 * from a cache shared by all threads, or from the portal source, then goes out with that session's
 * address and token, and its reply comes back as text or decoded into a struct. Failures keep
 * their kind on the way up: a signed-out error passes through unchanged, while a file server's
 * refusal carries a private mark, so the last step can choose the HTTP status without comparing
 * texts. Ending the owner cancels the one context these requests share.
 */
#include "client/files/files.h"

#include <algorithm>
#include <charconv>

#include "base/buildinfo.h"

namespace varlo::client::files {

namespace {

// The cause every agentError carries, so that it is recognised through wrapping.
const Error kAgentMark("agent");

struct errorBody {
  std::string Error;
};
void describe(errorBody& e, json::Fields& f) {
  f("error", e.Error);
}

struct treeReply {
  std::vector<fileEntry> Entries;
  bool Truncated = false;
};
void describe(treeReply& r, json::Fields& f) {
  f("entries", r.Entries);
  f("truncated", r.Truncated);
}

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Form escaping byte by byte: a space becomes "+", and UTF-8 "é" (bytes C3 A9) becomes "%C3%A9".
// The loop variable is unsigned because a negative char shifted right would index before kHex.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

void describe(filesRoot& r, json::Fields& f) {
  f("name", r.Name);
  f("write", r.Write);
}

void describe(filesSession& s, json::Fields& f) {
  f("url", s.URL);
  f("token", s.Token);
  f("roots", s.Roots);
  f("expiresAt", s.ExpiresAt);
}

void describe(place& p, json::Fields& f) {
  f("machine", p.Machine);
  f("root", p.Root);
  f("path", p.Path);
}

// "docs/" joined with "a/b.txt" gives "docs/a/b.txt". For the share itself the name is returned
// alone, with no leading "/". Only one trailing "/" is dropped.
std::string place::join(std::string_view name) const {
  if (Path.empty() || Path == ".") return std::string(name);
  std::string_view base = Path;
  if (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out += '/';
  out += name;
  return out;
}

void describe(fileEntry& e, json::Fields& f) {
  f("name", e.Name);
  f("dir", e.Dir, json::omitEmpty);
  f("size", e.Size);
  f("mtime", e.MTime);
}

Error agentError(std::string message) {
  return Error(std::move(message), kAgentMark);
}

// Looks for the error whose direct cause is the mark, not for the mark itself, so the result's
// message is the text to show. The pointer may be `err` itself and must not outlive it.
const Error* asAgentError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->cause() != nullptr && e->cause()->sameAs(kAgentMark)) return e;
  }
  return nullptr;
}

std::string encodeQuery(Query q) {
  // Stable, so values given under the same key keep their order.
  std::stable_sort(q.begin(), q.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    appendEscaped(out, k);
    out += '=';
    appendEscaped(out, v);
  }
  return out;
}

http::ClientOptions FileAgentsOptions::defaultAgentClient() {
  http::ClientOptions o;
  o.timeout = kAgentTimeout;
  o.responseHeaderTimeout = kAgentHeaderTimeout;
  o.noProxy = true;
  o.followRedirects = false;
  // A transfer sends two requests per file to the same PC (the pull, then its
  // follow-up): a kept connection spares the PC a connection and a thread for each.
  o.reuseConnections = true;
  return o;
}

http::ClientOptions FileAgentsOptions::defaultUploadClient() {
  http::ClientOptions o;
  o.timeout = std::nullopt;  // a file takes as long as it takes
  o.responseHeaderTimeout = kUploadHeaderTimeout;
  o.noProxy = true;
  o.followRedirects = false;
  return o;
}

// The clients are built from options_, not from the parameter, which has already been moved from;
// options_ must therefore stay declared before them in the class.
fileAgents::fileAgents(SessionSource files, Error loggedOut, FileAgentsOptions options)
    : source_(std::move(files)),
      loggedOut_(std::move(loggedOut)),
      options_(std::move(options)),
      agentClient_(options_.agentClient),
      uploadClient_(options_.uploadClient),
      tasks_(std::make_shared<Tasks>()) {
  // now() calls this without a check, and an empty std::function would throw.
  if (!options_.now) options_.now = systemNow;
  if (options_.userAgent.empty()) options_.userAgent = std::string("Varlo/") + build::kVersion;
  auto [ctx, cancel] = withCancel(Context());
  stop_ = ctx;
  stopFn_ = cancel;
}

fileAgents::~fileAgents() {
  // Cancel before waiting: otherwise the wait would last until the transfers finished by
  // themselves.
  stopFn_();
  std::unique_lock lock(tasks_->mu);
  tasks_->cv.wait(lock, [&] { return tasks_->running == 0; });
}

Result<filesSession> fileAgents::session(std::int64_t machine, bool fresh) {
  return sessionIn(stop_, machine, fresh);
}

// The lock is released while the portal is asked, so two threads may both fetch a session for one
// machine; the later store wins. A failed fetch leaves the cached entry as it was.
Result<filesSession> fileAgents::sessionIn(const Context& ctx, std::int64_t machine, bool fresh) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(machine);
    // With a margin of 120 s and an expiry at 1000, the entry serves at 879 (121 left) but no
    // longer at 880.
    if (it != sessions_.end() && !fresh &&
        it->second.ExpiresAt - now() > options_.sessionMargin.count()) {
      return it->second;
    }
  }
  auto s = source_(ctx, machine);
  if (!s) return fail(s.error());
  std::lock_guard lock(mu_);
  sessions_[machine] = *s;
  return std::move(*s);
}

Result<std::string> fileAgents::agentText(std::int64_t machine, std::string_view method,
                                          std::string_view path, const Query& query,
                                          const std::optional<std::string>& body) {
  // Not tied to the page's request: only the owner's end cancels it.
  return agentTextIn(stop_, machine, method, path, query, body);
}

Result<std::string> fileAgents::agentTextIn(const Context& ctx, std::int64_t machine,
                                            std::string_view method, std::string_view path,
                                            const Query& query,
                                            const std::optional<std::string>& body) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = sessionIn(ctx, machine, attempt > 0);
    // Passed on unwrapped, so that filesFail can still recognise the signed-out error.
    if (!s) return fail(s.error());

    http::ClientRequest req;
    req.method = std::string(method);
    req.url = s->URL + std::string(path);
    if (!query.empty()) req.url += "?" + encodeQuery(query);
    req.headers.set("Authorization", "Bearer " + s->Token);
    req.headers.set("User-Agent", options_.userAgent);
    if (body) {
      req.headers.set("Content-Type", "application/json");
      req.body = *body;
    }
    auto resp = agentClient_.send(ctx, std::move(req));
    if (!resp) return fail(agentError(kMsgUnreachable));

    // At most maxReply bytes are read; a longer reply is cut and then fails to decode.
    std::string text;
    char buf[64 * 1024];
    while (text.size() < options_.maxReply) {
      // The last read shrinks to what remains below the cap, so the text never exceeds maxReply.
      auto n = resp->read(ctx, buf, std::min(sizeof buf, options_.maxReply - text.size()));
      if (!n) return fail(agentError(kMsgUnreachable));
      if (*n == 0) break;
      text.append(buf, *n);
    }
    resp->close();

    int status = resp->status();
    // The token was refused: the second round forces a new session. A second 401 falls through and
    // is reported like other refusals.
    if (status == 401 && attempt == 0) continue;
    if (status >= 200 && status < 300) return text;
    errorBody e;
    (void)json::decode(text, e);  // not JSON: the status line says it
    // A refusal with {"error":"x"} yields "x"; without a usable text, the status line is shown.
    return fail(agentError(e.Error.empty() ? resp->statusText() : e.Error));
  }
  return fail(agentError(kMsgUnreachable));  // not reached: the second attempt returns
}

Result<treeMap> fileAgents::tree(std::int64_t machine, const std::string& root,
                                 const std::string& path) {
  treeReply reply;
  auto r = agent(machine, "GET", "/v1/tree", {{"root", root}, {"path", path}}, std::nullopt, &reply);
  if (!r) return fail(r.error());
  // A cut tree would make missing entries look like files found on one side only, so it fails as a
  // whole.
  if (reply.Truncated) return fail(kMsgTreeTooLarge);
  treeMap out;
  for (auto& e : reply.Entries) {
    // The key is a copy because the entry keeps its own Name when moved into the map. If a name
    // comes twice, the last entry wins.
    std::string name = e.Name;
    out.insert_or_assign(std::move(name), std::move(e));
  }
  return out;
}

void fileAgents::filesFail(http::ResponseWriter& w, const Error& err) const {
  // Tested first, so an error that is both signed out and marked still answers 401.
  if (isError(err, loggedOut_)) return writeError(w, 401, err.message());
  if (const Error* a = asAgentError(err)) return writeError(w, 502, a->message());
  writeError(w, 502, err.message());
}

// Callers cannot tell an absent or unreadable value from a literal "0".
std::int64_t queryID(const http::Request& req, std::string_view key) {
  auto v = req.findQuery(key);
  if (!v) return 0;
  std::string_view s = *v;
  // Like a decimal parse of the standard library: an optional sign, then digits only.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // from_chars accepts "-" but not "+"; without this test "+-5" would be read as -5.
    if (s.starts_with('-')) return 0;
  }
  if (s.empty()) return 0;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Refuses trailing characters ("12a") and values out of range, such as 9223372036854775808,
  // instead of returning a partial number.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return out;
}

}  // namespace varlo::client::files
