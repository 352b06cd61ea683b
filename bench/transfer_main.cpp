// The two sides of bench/transfer, each run inside a network namespace:
//
//   transfer_bench token SEEDHEX IP SHARE
//       prints a token for the PC at IP opening SHARE as the writable share "docs"
//   transfer_bench serve SEEDHEX [JOURNAL]
//       runs a file server with every endpoint on the namespace's VPN address and port
//       47812, trusting the key of SEEDHEX (a 32-byte Ed25519 seed, as the portal's),
//       noting its temporary files in the journal file JOURNAL as the service does;
//       runs until SIGTERM
//   transfer_bench copy SEEDHEX SRCIP SRCSHARE DSTIP DSTSHARE NAME DIR DSTPATH
//       the client's file manager backend with its loopback interface: posts one
//       "copy" transfer of NAME (a folder when DIR is 1) from SRCIP's share to DSTPATH
//       in DSTIP's share through POST /api/files/transfer, follows it through GET
//       /api/files/transfers until it ends, and prints
//       "SECONDS FILES BYTES PEAK_RSS_KIB"; the sessions are made here with the seed,
//       as the portal would. Exits 1 unless the transfer ends "done".
//   transfer_bench upload SEEDHEX DSTIP DSTSHARE FILE NAME
//       the same backend: streams FILE through POST /api/files/upload to NAME in
//       DSTIP's share (overwriting) and prints "SECONDS BYTES PEAK_RSS_KIB"
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "client/files/files.h"
#include "client/files/routes.h"
#include "crypto/bytes.h"
#include "filetoken/filetoken.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/router.h"
#include "service/files/endpoints.h"
#include "service/files/files.h"
#include "service/files/write_file.h"
#include "support/file_tokens.h"

using namespace varlo;
using namespace std::chrono_literals;

namespace {

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string token(const testsupport::TokenSigner& k, const std::string& ip,
                  const std::string& share) {
  filetoken::Claims c;
  c.IP = ip;
  c.User = "bench";
  c.Roots = {{"docs", share, true}};
  c.Exp = nowSeconds() + 86400;
  return k.token(c);
}

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

struct listed {
  std::vector<client::files::transfer> Transfers;
};
void describe(listed& l, json::Fields& f) {
  f("transfers", l.Transfers);
}

int usage() {
  std::fprintf(stderr,
               "usage: transfer_bench token SEEDHEX IP SHARE\n"
               "       transfer_bench serve SEEDHEX [JOURNAL]\n"
               "       transfer_bench copy SEEDHEX SRCIP SRCSHARE DSTIP DSTSHARE NAME DIR DSTPATH\n"
               "       transfer_bench upload SEEDHEX DSTIP DSTSHARE FILE NAME\n");
  return 2;
}

int serve(const testsupport::TokenSigner& key, const std::string& journal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto pub = key.publicKey();
  service::files::FileServer server([pub] { return pub; });
  auto [ctx, cancel] = withCancel(Context());
  service::files::PullOptions po;
  po.stop = ctx;
  if (!journal.empty()) {
    po.journal = std::make_shared<service::files::TempJournal>(journal);
    (void)po.journal->sweep();
  }
  auto jobs = service::files::addEndpoints(server, po);
  std::thread run([&, c = ctx] { server.Run(c); });
  int sig = 0;
  sigwait(&set, &sig);
  cancel();
  run.join();
  return 0;
}

struct PC {
  std::string ip, share;
};

int run(const testsupport::TokenSigner& key, std::map<std::int64_t, PC> pcs,
        const std::function<int(const std::string& base)>& work) {  client::files::fileAgents files(
      [&](const Context&, std::int64_t machine) -> Result<client::files::filesSession> {
        const PC& pc = pcs.at(machine);
        client::files::filesSession s;
        s.URL = "http://" + pc.ip + ":47812";
        s.Token = token(key, pc.ip, pc.share);
        s.Roots = {{"docs", true}};
        s.ExpiresAt = nowSeconds() + 86400;
        return s;
      },
      Error("Session expirée, reconnecte-toi."));
  http::Router router;
  client::files::addFilesRoutes(router, files);
  http::Server local(router.handler());
  if (auto r = local.listen("127.0.0.1", 0); !r) {
    std::fprintf(stderr, "transfer_bench: %s\n", r.error().what());
    return 1;
  }
  int rc = work("http://127.0.0.1:" + std::to_string(local.port()));
  local.shutdown(1s);
  return rc;
}

int upload(const std::string& base, const std::string& path, const std::string& name) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "transfer_bench: cannot open %s\n", path.c_str());
    return 1;
  }
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  http::Client page(http::ClientOptions{.noProxy = true});
  http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/files/upload?m=2&root=docs&overwrite=1&path=" + name;
  req.bodyReader = [f](char* buf, std::size_t n) -> Result<std::size_t> {
    return std::fread(buf, 1, n, f);
  };
  req.bodyLength = size;
  auto start = std::chrono::steady_clock::now();
  auto resp = page.send(Context(), std::move(req));
  std::string text = resp ? resp->readAll(1 << 20).value_or("") : "";
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fclose(f);
  if (!resp || resp->status() != 200) {
    std::fprintf(stderr, "transfer_bench: upload failed: %s\n",
                 resp ? text.c_str() : resp.error().what());
    return 1;
  }
  std::printf("%.6f %ld %ld\n", seconds, size, peakKiB());
  return 0;
}

int copy(const std::string& base, const std::vector<std::string>& a) {
  http::Client page(http::ClientOptions{.timeout = 60s, .noProxy = true});
  auto call = [&](std::string method, std::string path, std::string body) -> std::string {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = base + path;
    req.body = std::move(body);
    auto resp = page.send(Context(), std::move(req));
    if (!resp) return {};
    auto text = resp->readAll(64 << 20);
    return text ? *text : std::string();
  };

  std::string body = R"({"from":{"machine":1,"root":"docs","path":""},"to":{"machine":2,"root":"docs","path":")" +
                     a[8] + R"("},"items":[{"name":")" + a[6] + R"(","dir":)" +
                     (a[7] == "1" ? "true" : "false") + R"(}],"mode":"copy","label":"bench"})";
  auto start = std::chrono::steady_clock::now();
  call("POST", "/api/files/transfer", body);
  client::files::transfer last;
  for (;;) {
    listed l;
    if (!json::decode(call("GET", "/api/files/transfers", ""), l) || l.Transfers.empty()) {
      std::fprintf(stderr, "transfer_bench: no transfer listed\n");
      return 1;
    }
    last = l.Transfers.front();
    if (last.State != "preparing" && last.State != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (last.State != "done") {
    std::fprintf(stderr, "transfer_bench: transfer ended %s: %s\n", last.State.c_str(),
                 last.Errors.empty() ? "" : last.Errors.front().c_str());
    return 1;
  }
  std::printf("%.6f %lld %lld %ld\n", seconds, static_cast<long long>(last.FilesDone),
              static_cast<long long>(last.BytesDone), peakKiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  auto seed = crypto::fromHex(args[1]);
  if (!seed || seed->size() != 32) {
    std::fprintf(stderr, "transfer_bench: bad seed\n");
    return 2;
  }
  const testsupport::TokenSigner key(*seed);
  if (args[0] == "token" && args.size() == 4) {
    std::printf("%s\n", token(key, args[2], args[3]).c_str());
    return 0;
  }
  if (args[0] == "serve" && (args.size() == 2 || args.size() == 3)) {
    return serve(key, args.size() == 3 ? args[2] : std::string());
  }
  if (args[0] == "copy" && args.size() == 9) {
    return run(key, {{1, {args[2], args[3]}}, {2, {args[4], args[5]}}},
               [&](const std::string& base) { return copy(base, args); });
  }
  if (args[0] == "upload" && args.size() == 6) {
    return run(key, {{2, {args[2], args[3]}}},
               [&](const std::string& base) { return upload(base, args[4], args[5]); });
  }
  return usage();
}
