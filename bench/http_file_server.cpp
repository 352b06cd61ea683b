// http_file_server FILE [PORT]: serves FILE (whatever the path asked) with serveFile
// on 127.0.0.1:PORT (0 or none: any port) until SIGINT or SIGTERM. Prints
// "listening on PORT" once ready. The peer of bench/http_file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/http_server.h"
#include "net/serve_file.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace varlo;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: http_file_server FILE [PORT]\n");
    return 2;
  }
  std::string file = argv[1];
  int port = argc == 3 ? std::atoi(argv[2]) : 0;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  http::Server server([file](http::Request& req, http::ResponseWriter& w) {
    if (req.method() != "GET" && req.method() != "HEAD") {
      w.header().set("Allow", "GET, HEAD");
      (void)http::writeText(w, 405, "Method Not Allowed\n");
      return;
    }
    if (auto r = http::serveFile(req, w, file); !r && !w.wroteHeader()) {
      (void)http::writeText(w, 500, r.error().message() + "\n");
    }
  });
  if (auto r = server.listen("127.0.0.1", static_cast<std::uint16_t>(port)); !r) {
    std::fprintf(stderr, "http_file_server: %s\n", r.error().what());
    return 1;
  }
  std::printf("listening on %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.shutdown(std::chrono::seconds(1));
  return 0;
}
