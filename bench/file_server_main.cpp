// The file server under benchmark (bench/file_server drives it):
//
//   file_server_bench token SEEDHEX SHARE NAME [SHARE NAME...]
//       prints a token for 127.0.0.1 opening each SHARE as the writable share NAME
//   file_server_bench serve SEEDHEX PORT [SOURCE]
//       runs a file server with every endpoint on 127.0.0.1:PORT, trusting the key of
//       SEEDHEX (a 32-byte Ed25519 seed, as the portal's); pulls naming the source
//       http://100.64.9.9:47812 fetch from SOURCE ("http://127.0.0.1:PORT") instead,
//       so two servers on loopback can copy between them. Runs until SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/bytes.h"
#include "filetoken/filetoken.h"
#include "service/files/endpoints.h"
#include "service/files/files.h"
#include "service/files/pull.h"
#include "support/file_tokens.h"

using namespace varlo;

namespace {

constexpr std::string_view kFakeSource = "http://100.64.9.9:47812";

int usage() {
  std::fprintf(stderr,
               "usage: file_server_bench token SEEDHEX SHARE NAME [SHARE NAME...]\n"
               "       file_server_bench serve SEEDHEX PORT [SOURCE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return usage();
  auto seed = crypto::fromHex(args[1]);
  if (!seed || seed->size() != 32) {
    std::fprintf(stderr, "file_server_bench: bad seed\n");
    return 2;
  }
  const testsupport::TokenSigner key(*seed);

  if (args[0] == "token" && args.size() >= 4 && args.size() % 2 == 0) {
    filetoken::Claims c;
    c.IP = "127.0.0.1";
    c.User = "bench";
    for (std::size_t i = 2; i + 1 < args.size(); i += 2)
      c.Roots.push_back({args[i + 1], args[i], true});
    c.Exp = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count() +
            86400;
    std::printf("%s\n", key.token(c).c_str());
    return 0;
  }
  if (args[0] != "serve" || args.size() > 4) return usage();

  // SIGTERM and SIGINT end the run: wait for them on this thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  service::files::FileServerOptions so;
  so.address = [] { return std::string("127.0.0.1"); };
  so.port = static_cast<std::uint16_t>(std::stoi(args[2]));
  auto pub = key.publicKey();
  service::files::FileServer server([pub] { return pub; }, so);

  auto [ctx, cancel] = withCancel(Context());
  service::files::PullOptions po;
  po.stop = ctx;
  if (args.size() == 4) {
    std::string base = args[3];
    po.resolve = [base](const service::files::pullSource& s) -> Result<std::string> {
      auto u = service::files::sourceURL(s);
      if (!u) return u;
      return base + u->substr(kFakeSource.size());
    };
  }
  auto jobs = service::files::addEndpoints(server, po);
  std::thread run([&, c = ctx] { server.Run(c); });
  int sig = 0;
  sigwait(&set, &sig);
  cancel();
  run.join();
  return 0;
}
