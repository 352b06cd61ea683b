// Router: dispatches requests on method and exact path. A pattern segment "{name}"
// matches any one non-empty segment, and its value is available to the handler as
// req.pathValue("name"); a literal segment wins over a wildcard at the same place.
// GET routes also answer HEAD. An unknown path gets 404 "404 page not found\n", a
// known path with another method 405 "Method Not Allowed\n" with `Allow` listing
// the methods that path takes. Paths with "." or ".." segments match nothing.
//
// Routes are added before the router serves (not thread-safe while adding); serving
// is thread-safe. A Router is itself a Handler (operator()).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_server.h"

namespace varlo::http {

// The body cap a route sets on its requests.
struct BodyLimit {
  // Keeps the server's (or the guard's) cap.
  static BodyLimit inherit() { return BodyLimit{}; }
  // No cap: the handler may stream any size.
  static BodyLimit none() { return BodyLimit{true, std::nullopt}; }
  static BodyLimit bytes(std::uint64_t n) { return BodyLimit{true, n}; }

  bool set = false;
  std::optional<std::uint64_t> limit;
};

class Router {
 public:
  Router();

  // handle adds a route: `method` ("GET", "POST", ...) and `pattern`
  // ("/v1/jobs/{id}"). A second route with the same method and pattern replaces the
  // first.
  Router& handle(std::string_view method, std::string_view pattern, Handler handler,
                 BodyLimit limit = BodyLimit::inherit());

  // What a (method, path) leads to; `path` as sent (percent escapes are decoded per
  // segment).
  struct Match {
    const Handler* handler = nullptr;  // nullptr: no route for this method
    BodyLimit limit;
    std::vector<std::pair<std::string, std::string>> values;  // wildcard values
    std::vector<std::string> allowed;  // methods the path takes (empty: unknown path)
  };
  Match lookup(std::string_view method, std::string_view rawPath) const;

  // Serves `req`: the route's handler, or the 404/405 answers.
  void operator()(Request& req, ResponseWriter& w) const;

  // A Handler that shares this router's routes (routes added later are seen).
  Handler handler() const;

 private:
  struct Route;
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace varlo::http
