/*
 * Exercises routing, requests and headers in memory, without opening a socket. Request::make
 * parses a method and target into a request, the router picks a handler for it, and a
 * ResponseRecorder keeps the status, headers and body for the checks. The dispatch and guard tests
 * share the routes of sampleRouter, whose answers name the handler that ran. The later tests take
 * Request and Headers alone: decoding of targets and queries, the cap on body reads, and header
 * names that ignore case.
 */
#include "net/router.h"

#include <gtest/gtest.h>

namespace varlo::http {
namespace {

// A router whose handlers answer with their own name and the wildcard values.
Router sampleRouter() {
  Router r;
  // The inner lambda holds its own copy of name, since the handlers are called after sampleRouter
  // has returned.
  auto named = [](std::string name) {
    return [name](Request& req, ResponseWriter& w) {
      std::string text = name;
      for (auto key : {"id", "name", "rest"}) {
        auto v = req.pathValue(key);
        if (!v.empty()) text += " " + std::string(key) + "=" + v;
      }
      (void)writeText(w, 200, text);
    };
  };
  r.handle("GET", "/", named("root"));
  r.handle("GET", "/v1/jobs", named("list"));
  r.handle("POST", "/v1/jobs", named("create"));
  r.handle("GET", "/v1/jobs/{id}", named("get"));
  r.handle("DELETE", "/v1/jobs/{id}", named("delete"));
  // Registered after the wildcard GET route, so its case in Dispatch shows that the literal wins
  // whatever the order. It exists for GET alone: DELETE on the same path falls back to {id} and
  // answers "delete id=latest".
  r.handle("GET", "/v1/jobs/latest", named("latest"));
  r.handle("PUT", "/v1/files/{name}/meta", named("meta"));
  return r;
}

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body;   // "" for HEAD and 405 checks below
  std::string allow;  // expected Allow header on 405
};

TEST(Router, Dispatch) {
  const Case cases[] = {
      {"GET", "/", 200, "root", ""},
      {"GET", "/v1/jobs", 200, "list", ""},
      {"POST", "/v1/jobs", 200, "create", ""},
      {"GET", "/v1/jobs/7", 200, "get id=7", ""},
      {"GET", "/v1/jobs/a%20b", 200, "get id=a b", ""},
      {"GET", "/v1/jobs/a%2Fb", 200, "get id=a/b", ""},  // an escaped slash stays in its segment
      {"DELETE", "/v1/jobs/7", 200, "delete id=7", ""},
      {"GET", "/v1/jobs/latest", 200, "latest", ""},  // a literal beats the wildcard
      {"DELETE", "/v1/jobs/latest", 200, "delete id=latest", ""},
      {"PUT", "/v1/files/x.txt/meta", 200, "meta name=x.txt", ""},
      {"GET", "/v1/jobs/7?x=1", 200, "get id=7", ""},
      {"HEAD", "/v1/jobs", 200, "", ""},
      // Unknown paths.
      {"GET", "/v1/job", 404, "404 page not found\n", ""},
      {"GET", "/v1/jobs/", 404, "404 page not found\n", ""},  // exact paths: no empty segment
      {"GET", "/v1/jobs/7/x", 404, "404 page not found\n", ""},
      {"GET", "/v1/jobs/..", 404, "404 page not found\n", ""},
      {"GET", "/v1/jobs/%2e%2e", 404, "404 page not found\n", ""},
      {"PUT", "/nothing", 404, "404 page not found\n", ""},
      // Known paths, other methods.
      {"PUT", "/v1/jobs", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"POST", "/v1/jobs/7", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {"GET", "/v1/files/x/meta", 405, "Method Not Allowed\n", "PUT"},
      {"HEAD", "/v1/files/x/meta", 405, "", "PUT"},
  };
  Router r = sampleRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto req = Request::make(c.method, c.target);
    ASSERT_TRUE(req.has_value());
    ResponseRecorder w;
    r(*req, w);
    EXPECT_EQ(w.status(), c.status);
    // The bodies of HEAD answers are not compared; their status and headers still are.
    if (c.method != "HEAD") {
      EXPECT_EQ(w.body(), c.body);
    }
    if (c.status >= 400) {
      EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
    }
    // Compared on every row, so an empty value also checks that 200 and 404 answers carry no Allow
    // value.
    EXPECT_EQ(w.headers().get("Allow"), c.allow);
  }
}

TEST(Router, RouteBodyLimitAppliesBeforeHandler) {
  Router r;
  // Starts at 5, a value none of the three routes gives, so a handler that never ran cannot pass
  // for one that saw the right limit.
  std::optional<std::uint64_t> seen = 5;
  r.handle(
      "POST", "/up", [&](Request& req, ResponseWriter&) { seen = req.bodyLimit(); },
      BodyLimit::none());
  r.handle(
      "POST", "/small", [&](Request& req, ResponseWriter&) { seen = req.bodyLimit(); },
      BodyLimit::bytes(10));
  // No BodyLimit is given here, so the 1000 set by run must survive, while the two routes above
  // turn it into no limit and into 10.
  r.handle("POST", "/inherit", [&](Request& req, ResponseWriter&) { seen = req.bodyLimit(); });

  auto run = [&](std::string path) {
    auto req = Request::make("POST", path);
    req->setBodyLimit(1000);  // what a guard or the server set
    ResponseRecorder w;
    r(*req, w);
  };
  run("/up");
  EXPECT_EQ(seen, std::nullopt);
  run("/small");
  EXPECT_EQ(seen, 10u);
  run("/inherit");
  EXPECT_EQ(seen, 1000u);
}

TEST(Router, LaterRouteReplacesSameMethodAndPattern) {
  Router r;
  r.handle("GET", "/x", [](Request&, ResponseWriter& w) { (void)writeText(w, 200, "old"); });
  r.handle("GET", "/x", [](Request&, ResponseWriter& w) { (void)writeText(w, 200, "new"); });
  // A router that kept both routes and took the first match would answer "old" here.
  auto req = Request::make("GET", "/x");
  ResponseRecorder w;
  r(*req, w);
  EXPECT_EQ(w.body(), "new");
}

TEST(Router, GuardWrapsRouter) {
  Router r = sampleRouter();
  Guard requireHeader = [](Handler next) -> Handler {
    // next is captured by value because the returned handler outlives the guard's parameter.
    return [next](Request& req, ResponseWriter& w) {
      if (req.header("X-Varlo") != "1") {
        (void)writeText(w, 403, "forbidden");
        // Returning without calling next is what stops the request: the router never sees it.
        return;
      }
      next(req, w);
    };
  };
  Handler h = requireHeader(r.handler());
  {
    auto req = Request::make("GET", "/v1/jobs");
    ResponseRecorder w;
    h(*req, w);
    EXPECT_EQ(w.status(), 403);
  }
  {
    Headers hs;
    // Added in lower case while the guard asks for "X-Varlo", so this passes only if the lookup
    // ignores case.
    hs.add("x-varlo", "1");
    auto req = Request::make("GET", "/v1/jobs", hs);
    ResponseRecorder w;
    h(*req, w);
    EXPECT_EQ(w.body(), "list");
  }
}

TEST(Request, QueryAndTarget) {
  // One query with a case in each part: x is repeated, y mixes an escape and a plus that decode to
  // "A b", bad holds an invalid escape and counts as absent, and flag has no equals sign and
  // counts as present but empty.
  auto req = Request::make("GET", "/a%20b/c?x=1&y=%41+b&x=2&bad=%zz&flag");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->path(), "/a b/c");
  EXPECT_EQ(req->rawPath(), "/a%20b/c");
  EXPECT_EQ(req->rawQuery(), "x=1&y=%41+b&x=2&bad=%zz&flag");
  EXPECT_EQ(req->query("x"), "1");
  EXPECT_EQ(req->queryValues("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(req->query("y"), "A b");
  EXPECT_FALSE(req->findQuery("bad").has_value());
  EXPECT_EQ(req->findQuery("flag"), "");
  EXPECT_FALSE(req->findQuery("none").has_value());

  // A target in absolute form: the host, port included, comes from the target itself, as no Host
  // header is passed.
  auto abs = Request::make("GET", "http://example.test:8080/p?q=1");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(abs->path(), "/p");
  EXPECT_EQ(abs->host(), "example.test:8080");

  // In order: an empty target, a path without its leading slash, an escape cut short, and a scheme
  // that is not accepted.
  for (auto bad : {"", "p", "/a%2", "ftp://x/y"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Request::make("GET", bad).has_value());
  }
}

TEST(Request, BodyCapDeliversUpToCapThenFails) {
  struct Case {
    std::size_t bodySize;
    std::optional<std::uint64_t> cap;
    bool ok;
  };
  // The cap is inclusive: 100 bytes under a cap of 100 end normally, and the 101st makes the read
  // fail. A cap of 0 still accepts an empty body, while no cap lets all 5000 bytes through.
  const Case cases[] = {
      {100, 100, true}, {101, 100, false}, {0, 0, true}, {1, 0, false}, {5000, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bodySize);
    auto req = Request::make("POST", "/", {}, std::string(c.bodySize, 'x'));
    req->setBodyLimit(c.cap);
    std::uint64_t got = 0;
    Result<std::size_t> n;
    // Seven does not divide 100, so the cap falls inside a read: after 14 full reads, 98 bytes are
    // in and only 2 more may be delivered before the failure.
    char buf[7];
    while ((n = req->read(buf, sizeof buf)) && *n > 0) got += *n;
    // The loop stops on a failure or on a read of 0 bytes, and n keeps that last result, which
    // tells the two apart.
    EXPECT_EQ(n.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(isError(n.error(), ErrBodyTooLarge));
      EXPECT_EQ(got, *c.cap);
      EXPECT_FALSE(req->read(buf, sizeof buf).has_value());  // and keeps failing
    } else {
      EXPECT_EQ(got, c.bodySize);
    }
  }
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.add("Set-Cookie", "a");
  h.add("set-cookie", "b");
  h.set("Content-Type", "x");
  h.set("content-type", "y");
  EXPECT_EQ(h.get("SET-COOKIE"), "a");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.values("Content-Type"), (std::vector<std::string>{"y"}));
  h.remove("SET-cookie");
  EXPECT_FALSE(h.has("Set-Cookie"));
  // remove took both cookie values in one call, which leaves the single Content-Type that the
  // second set replaced.
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace varlo::http
