// download_verify_bench URL SIZE SHA256 DEST: runs the updater's download (stream to
// disk through SHA-256, size + 1 byte cut-off) once and prints
// "seconds=S peak_rss_kib=K" on success, the error on failure (exit code 1).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "service/updater.h"

namespace {

using namespace varlo;

// The download needs no platform operation; every one refuses.
class NoPlatform : public service::Platform {
 public:
  bool AppRunning() override { return false; }
  Result<void> ApplyRustDeskConfig(const std::string&) override { return fail("non"); }
  Result<void> CheckSignature(const std::string&, const std::string&) override {
    return fail("non");
  }
  Result<void> ConfigureVNC(const std::string&) override { return fail("non"); }
  bool HasRDPHost() override { return true; }
  std::string InstalledVersion(const std::string&) override { return {}; }
  Result<void> LaunchApp() override { return fail("non"); }
  Result<void> RunInstaller(const std::string&, const std::string&) override { return fail("non"); }
  Result<std::string> RustDeskID() override { return fail("non"); }
  Result<void> SetRustDeskPassword(const std::string&) override { return fail("non"); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: download_verify_bench URL SIZE SHA256 DEST\n");
    return 2;
  }
  manifest::Component c;
  c.URL = argv[1];
  c.Size = std::atoll(argv[2]);
  c.SHA256 = argv[3];
  const std::string dest = argv[4];
  auto dir = std::filesystem::path(dest).parent_path().string();
  auto u = service::newUpdater(dir, "bench", std::make_shared<NoPlatform>());
  auto start = std::chrono::steady_clock::now();
  auto r = u->download(Context(), c, dest);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "download: %s\n", r.error().message().c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("seconds=%.3f peak_rss_kib=%ld\n", seconds, ru.ru_maxrss);
  return 0;
}
