/*
 * Finds the registered route that best fits a request's method and path, and runs its handler. A
 * lookup splits the raw path, decodes each segment and scores the routes by which segments are
 * literal; it yields a handler with path values, or what is needed for a 404 or 405 answer. Copies
 * of a Router share one table, and a lookup result points into it. No lock guards that table, so
 * routes must be registered before serving starts.
 */
#include "net/router.h"

#include <algorithm>

#include "net/http_server_internal.h"

namespace varlo::http {

struct Router::Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;  // "{name}" kept as is
  Handler handler;
  BodyLimit limit;
};

struct Router::Table {
  std::vector<Route> routes;
};

namespace {

bool isWildcard(std::string_view seg) {
  return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}';
}

// Splits "/a/b" into {"a", "b"}; "/" into {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    // Empty segments are kept, so "/a/" gives {"a", ""} and differs from "/a". The views point
    // into the caller's text.
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// How well `route` matches `segs`: nullopt when it does not; otherwise one flag per
// segment (true for literal), so that comparing two scores lexicographically prefers
// the route with the earlier literal.
std::optional<std::vector<bool>> score(const std::vector<std::string>& pattern,
                                       const std::vector<std::string>& segs) {
  if (pattern.size() != segs.size()) return std::nullopt;
  std::vector<bool> s(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (isWildcard(pattern[i])) {
      // A wildcard needs some text: "/a/" does not match "/a/{x}".
      if (segs[i].empty()) return std::nullopt;
      s[i] = false;
    } else {
      if (pattern[i] != segs[i]) return std::nullopt;
      s[i] = true;
    }
  }
  return s;
}

bool methodMatches(std::string_view routeMethod, std::string_view method) {
  return routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

}  // namespace

Router::Router() : table_(std::make_shared<Table>()) {}

Router& Router::handle(std::string_view method, std::string_view pattern, Handler handler,
                       BodyLimit limit) {
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  for (auto seg : splitPath(pattern)) r.segments.emplace_back(seg);
  r.handler = std::move(handler);
  r.limit = limit;
  auto& routes = table_->routes;
  // Wildcard names count here: "/{x}" and "/{y}" are two routes, while an exact repeat replaces
  // the earlier one in place.
  auto same = std::find_if(routes.begin(), routes.end(), [&](const Route& o) {
    return o.method == r.method && o.segments == r.segments;
  });
  if (same != routes.end()) {
    *same = std::move(r);
  } else {
    routes.push_back(std::move(r));
  }
  return *this;
}

Router::Match Router::lookup(std::string_view method, std::string_view rawPath) const {
  Match m;
  if (rawPath.empty() || rawPath.front() != '/') return m;
  std::vector<std::string> segs;
  for (auto raw : splitPath(rawPath)) {
    // Decoded after the split, so "%2F" becomes a slash inside one segment and not a boundary.
    auto dec = detail::percentDecode(raw, false);
    if (!dec) return m;
    // Tested on the decoded text, so "%2e%2e" is refused like ".."; the empty match ends in a 404.
    if (*dec == "." || *dec == "..") return m;
    segs.push_back(std::move(*dec));
  }

  const Route* best = nullptr;
  std::vector<bool> bestScore;
  // For each distinct pattern shape that matches the path, the best one decides
  // which methods the path takes.
  std::vector<bool> pathBest;
  std::vector<const Route*> matching;
  for (const auto& r : table_->routes) {
    auto s = score(r.segments, segs);
    if (!s) continue;
    matching.push_back(&r);
    if (pathBest.empty() || *s > pathBest) pathBest = *s;
    // The higher score wins: on "/a/b/c", "/a/b/{y}" scores {1,1,0} and beats "/a/{x}/c" with
    // {1,0,1}. On a tie, a HEAD request prefers a HEAD route to a GET one, whichever was
    // registered first.
    if (methodMatches(r.method, method) &&
        (!best || *s > bestScore || (*s == bestScore && r.method == method))) {
      best = &r;
      bestScore = *s;
    }
  }
  for (const Route* r : matching) {
    if (auto s = score(r->segments, segs); s && *s == pathBest) {
      m.allowed.push_back(r->method);
      if (r->method == "GET") m.allowed.push_back("HEAD");
    }
  }
  // HEAD can be listed twice, by its own route and through GET; unique drops only neighbours,
  // hence the sort.
  std::sort(m.allowed.begin(), m.allowed.end());
  m.allowed.erase(std::unique(m.allowed.begin(), m.allowed.end()), m.allowed.end());
  if (best) {
    m.handler = &best->handler;
    m.limit = best->limit;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (isWildcard(best->segments[i])) {
        const auto& p = best->segments[i];
        m.values.emplace_back(p.substr(1, p.size() - 2), segs[i]);
      }
    }
  }
  return m;
}

void Router::operator()(Request& req, ResponseWriter& w) const {
  auto m = lookup(req.method(), req.rawPath());
  if (!m.handler) {
    // No allowed method means the path was refused or fits no pattern; otherwise it exists for
    // other methods.
    if (m.allowed.empty()) {
      (void)writeText(w, 404, "404 page not found\n");  // a failed write: client gone
      return;
    }
    std::string allow;
    for (const auto& a : m.allowed) {
      if (!allow.empty()) allow += ", ";
      allow += a;
    }
    w.header().set("Allow", allow);
    (void)writeText(w, 405, "Method Not Allowed\n");
    return;
  }
  for (auto& [name, value] : m.values) req.setPathValue(name, value);
  // A route without a limit of its own leaves the request's limit as it was.
  if (m.limit.set) req.setBodyLimit(m.limit.limit);
  (*m.handler)(req, w);
}

Handler Router::handler() const {
  // The lambda owns a Router, which keeps the shared table alive even after this object is gone.
  Router copy = *this;
  return [copy](Request& req, ResponseWriter& w) { copy(req, w); };
}

}  // namespace varlo::http
