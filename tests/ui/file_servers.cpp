// The managed PCs of the browser tests: a real file server of the service (every
// endpoint, pull jobs included) on each address given, on the real port, trusting the
// Ed25519 public key given (standard base64, as the test's portal stand-in signs its
// tokens with the private half). Prints "ready" once every server listens, and runs
// until its standard input closes.
//
//   varlo-ui-file-servers KEY_BASE64 127.0.0.2 127.0.0.3
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "service/files/endpoints.h"
#include "service/files/files.h"

int main(int argc, char** argv) {
  using namespace varlo;
  using namespace std::chrono_literals;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s KEY_BASE64 ADDRESS...\n", argv[0]);
    return 2;
  }
  auto key = base64::Std.decode(argv[1]);
  if (!key || key->size() != 32) {
    std::fprintf(stderr, "the key is not 32 bytes of base64\n");
    return 2;
  }
  std::vector<std::uint8_t> pub(key->begin(), key->end());

  auto [ctx, cancel] = withCancel(Context());
  struct PC {
    std::unique_ptr<service::files::FileServer> server;
    std::shared_ptr<service::files::PullJobs> jobs;
  };
  std::vector<PC> pcs;
  std::vector<std::jthread> threads;
  for (int i = 2; i < argc; ++i) {
    std::string addr = argv[i];
    service::files::FileServerOptions o;
    o.address = [addr] { return addr; };
    o.poll = 20ms;
    o.grace = 200ms;
    PC pc;
    pc.server = std::make_unique<service::files::FileServer>([pub] { return pub; }, o);
    pc.jobs = service::files::addEndpoints(*pc.server, {.stop = ctx});
    pcs.push_back(std::move(pc));
  }
  for (auto& pc : pcs) {
    threads.emplace_back([&pc, ctx = ctx] { pc.server->Run(ctx); });
  }
  auto end = std::chrono::steady_clock::now() + 10s;
  for (auto& pc : pcs) {
    while (!pc.server->serving() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    if (!pc.server->serving()) {
      std::fprintf(stderr, "a file server never listened\n");
      cancel();
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  cancel();
  threads.clear();
  pcs.clear();
  return 0;
}
