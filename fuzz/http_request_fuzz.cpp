// Arbitrary bytes as one connection's input: request parsing, body reading
// (content-length and chunked, under caps), 100-continue, routing and the response
// writer all run as they do on a socket, without one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"
#include "net/router.h"

namespace {

using namespace varlo::http;

void readBody(Request& req, ResponseWriter& w) {
  std::vector<char> buf(1000);
  std::uint64_t total = 0;
  for (;;) {
    auto n = req.read(buf.data(), buf.size());
    if (!n) {
      (void)writeText(w, 400, n.error().message());
      return;
    }
    if (*n == 0) break;
    total += *n;
  }
  (void)writeText(w, 200, std::to_string(total));
}

Handler makeHandler() {
  Router r;
  r.handle("GET", "/", [](Request& req, ResponseWriter& w) {
    (void)writeText(w, 200, req.path() + "?" + req.query("q") + " " + req.host());
  });
  r.handle("GET", "/v1/jobs/{id}", [](Request& req, ResponseWriter& w) {
    (void)writeJson(w, 200, "{\"id\":\"" + req.pathValue("id") + "\"}");
  });
  r.handle("POST", "/up", readBody, BodyLimit::none());
  r.handle("PUT", "/small", readBody, BodyLimit::bytes(16));
  r.handle("POST", "/stream", [](Request& req, ResponseWriter& w) {
    // Chunked answer, header changes after the status, partial reads.
    char buf[7];
    (void)req.read(buf, sizeof buf);
    w.header().set("X-Early", "1");
    w.writeHeader(202);
    w.header().set("X-Late", "1");
    for (int i = 0; i < 3; ++i) (void)w.write(std::string(3000, 'x'));
    (void)w.flush();
  });
  r.handle("GET", "/short", [](Request&, ResponseWriter& w) {
    w.header().set("Content-Length", "10");
    (void)w.write("abc");
  });
  return r.handler();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Handler handler = makeHandler();
  ServerOptions opt;
  opt.maxHeaderBytes = 64 * 1024;
  opt.maxBodyBytes = 4096;
  auto out = serveBytes(std::string_view(reinterpret_cast<const char*>(data), size), handler, opt);
  (void)out;
  return 0;
}
