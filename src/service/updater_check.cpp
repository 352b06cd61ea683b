// The update pass (Check), the installation of one component (install, download),
// the client's relaunch after its own update, and the schedule (Run).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "net/http_client.h"
#include "service/tools.h"
#include "service/updater.h"

namespace varlo::service {

namespace fs = std::filesystem;

namespace {

// The copy buffer of a download: the only memory a download holds, whatever its size.
constexpr std::size_t kCopyBufferSize = 256 * 1024;

// Ends the pass on every way out: not busy, nothing being installed.
class PassGuard {
 public:
  // Takes no lock and sets nothing: Check has already claimed busy_ under the mutex. The guard
  // keeps references, so the Updater must outlive it.
  PassGuard(std::mutex& mu, bool& busy, std::string& updating)
      : mu_(mu), busy_(busy), updating_(updating) {}
  // Locks the mutex itself, so it must never run while the same thread holds it; Check keeps each
  // of its own locks in an inner block for that reason.
  ~PassGuard() {
    std::lock_guard lock(mu_);
    busy_ = false;
    updating_.clear();
  }
  PassGuard(const PassGuard&) = delete;
  PassGuard& operator=(const PassGuard&) = delete;

 private:
  std::mutex& mu_;
  bool& busy_;
  std::string& updating_;
};

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);  // a file already gone, or one that stays, changes no outcome
}

}  // namespace

// For example "2.8/5 b" becomes "2.8_5_b". No path separator survives, so the version cannot lead
// the file name into another folder. A non-ASCII character gives one "_" for each of its bytes.
std::string safeVersion(std::string_view version) {
  std::string out(version);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.';
    if (!keep) c = '_';
  }
  return out;
}

// For example "/files/Setup.MSI?v=1.2" is cut to "/files/Setup.MSI", its last element is
// "Setup.MSI", and the lowered ending gives ".msi". Without the cut, the last dot would be the one
// in "1.2".
std::string installerExtension(std::string_view url) {
  std::string_view u = url.substr(0, url.find('?'));
  auto slash = u.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? u : u.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot != std::string_view::npos && toLowerAscii(last.substr(dot)) == ".msi") return ".msi";
  return ".exe";
}

Result<void> Updater::Check(const Context& stop, bool apply) {
  {
    // The test and the claim share one lock, so two callers cannot both start a pass.
    std::lock_guard lock(mu_);
    if (busy_) return fail(Error(kMsgBusy));
    busy_ = true;
  }
  // Built only after the claim: a caller refused as busy must not clear the flag of the pass that
  // is running.
  PassGuard guard(mu_, busy_, updating_);

  auto loaded = fetchManifest(stop);
  if (!loaded) return fail(loaded.error());
  std::shared_ptr<const manifest::Manifest> m = loaded->manifest;
  {
    std::lock_guard lock(mu_);
    // The local pointer m keeps this manifest alive for the whole pass, so the entry pointers
    // below stay valid even if manifest_ is replaced.
    manifest_ = m;
    source_ = loaded->source;
    checkedAt_ = now();
  }

  for (const char* n : manifest::Names) {
    const std::string name = n;
    const manifest::Component* entry = m->find(name);
    if (entry == nullptr || !wanted(name)) continue;
    const std::string have = installed(name);
    // An empty version of "varlo" counts neither as missing nor as outdated, so the service never
    // installs itself from nothing.
    const bool missing = have.empty() && name != "varlo";
    // With 1.2.0 installed and 1.3.0 approved, the component is outdated, but it is updated only
    // on request or with Auto set. A missing one is installed in either case. An installed version
    // above the approved one is left alone.
    const bool outdated =
        !have.empty() && manifest::Compare(have, entry->Version) < 0 && (apply || cfg_.Auto);
    if (!missing && !outdated) continue;

    {
      std::lock_guard lock(mu_);
      updating_ = name;
    }
    auto r = install(stop, name, *entry);
    {
      std::lock_guard lock(mu_);
      // A success clears the component's earlier error and a failure replaces it. The loop then
      // goes on, so one failing component does not hold back the next.
      if (r) {
        errors_.erase(name);
      } else {
        errors_[name] = r.error().message();
      }
    }
    if (r) {
      log::printf("{} {} installed", name, entry->Version);
    } else {
      log::printf("{} {}: {}", name, entry->Version, r.error());
    }
  }

  // Runs after the loop, so the tool steps find what this pass has just installed, and runs even
  // when an installation failed.
  runTools(stop, *m);
  return {};
}

// The tests go from cheap to costly: the entry's link and fields, then the download with its size
// and digest, then the signer. The installer starts only when all have passed.
Result<void> Updater::install(const Context& stop, const std::string& name,
                              const manifest::Component& c) {
  // Installers come over HTTPS, or from under the configured portal address (which
  // must then be configured: an empty portal would let any "/..." through).
  const bool underPortal = !cfg_.Portal.empty() && c.URL.starts_with(cfg_.Portal + "/");
  if (!c.URL.starts_with("https://") && !underPortal) {
    return fail(Error("lien refusé : " + c.URL));
  }
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. The size must be positive because download
  // converts it to an unsigned limit, where -5 would become an enormous number.
  if (c.SHA256.size() != 64 || c.Size <= 0) {
    return fail(Error("empreinte ou taille manquante dans la liste des versions"));
  }
  std::error_code ec;
  const std::string updates = path(kUpdatesFolder);
  // A folder that already exists is not an error here.
  fs::create_directories(updates, ec);
  if (ec) return fail(Error(ec.message()));

  const std::string file =
      (fs::path(updates) / (name + "-" + safeVersion(c.Version) + installerExtension(c.URL)))
          .string();
  if (auto r = download(stop, c, file); !r) return fail(wrap("téléchargement : %w", r.error()));

  // A file that fails the signer test is deleted, so it does not stay in the folder under an
  // installer's name.
  if (auto r = plat_->CheckSignature(file, c.Publisher); !r) {
    removeQuietly(file);
    return fail(wrap("signature : %w", r.error()));
  }

  // The marker stays empty, as relaunchApp reads only its modification time. It is written before
  // the installer starts, so it is in place whenever the service next starts.
  const std::string marker = path(kRelaunchMarker);
  if (name == "varlo" && plat_->AppRunning()) {
    // The client was in use: the next start of the service brings it back. A marker
    // that cannot be written only costs that convenience.
    std::FILE* f = std::fopen(marker.c_str(), "wb");
    if (f != nullptr) std::fclose(f);
  }

  if (auto r = plat_->RunInstaller(name, file); !r) {
    // Without this, a later start of the service could launch the client for an update that did
    // not take place.
    removeQuietly(marker);
    return fail(wrap("installation : %w", r.error()));
  }
  // The client's installer goes on running detached from its file.
  if (name != "varlo") removeQuietly(file);
  return {};
}

Result<void> Updater::download(const Context& stop, const manifest::Component& c,
                               const std::string& destination) {
  // A client of its own, because the shared one has the short portal timeout, which a large
  // installer would exceed.
  http::ClientOptions options;
  options.timeout = opts_.downloadTimeout;
  options.extraCaFile = opts_.extraCaFile;
  http::Client client(options);
  http::ClientRequest req;
  req.url = c.URL;
  auto resp = client.send(stop, std::move(req));
  if (!resp) return fail(resp.error());
  if (resp->status() != 200) return fail(errorf("le serveur a répondu {}", resp->status()));

  const std::string part = destination + ".part";
  std::FILE* out = std::fopen(part.c_str(), "wb");
  if (out == nullptr) return fail(errnoError(errno));

  // One pass: at most size + 1 bytes, each written to the file and fed to SHA-256.
  const std::uint64_t limit = static_cast<std::uint64_t>(c.Size) + 1;
  std::uint64_t total = 0;
  crypto::Sha256 sha;
  std::vector<char> buf(kCopyBufferSize);
  std::optional<Error> ioError;
  // With a size of 300000 the limit is 300001: the first read asks for at most 262144 bytes, and
  // after a full one the next asks for 37857. The extra byte reveals a body that is too long
  // without reading the rest of it.
  while (total < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - total));
    auto n = resp->read(stop, buf.data(), want);
    if (!n) {
      ioError = n.error();
      break;
    }
    // Zero bytes mark the end of the body; a body that ends too soon is caught by the size test
    // below.
    if (*n == 0) break;
    if (std::fwrite(buf.data(), 1, *n, out) != *n) {
      ioError = errnoError(errno);
      break;
    }
    sha.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()), *n));
    total += *n;
  }
  resp->close();
  // Closing writes out what the C library still buffers, so a full disk may show only here. An
  // earlier error is kept, being the first cause.
  if (std::fclose(out) != 0 && !ioError) ioError = errnoError(errno);

  std::optional<Error> failure = ioError;
  if (!failure && total != static_cast<std::uint64_t>(c.Size)) {
    failure = errorf("taille {} au lieu de {}", total, c.Size);
  }
  if (!failure && crypto::toHex(sha.finish()) != toLowerAscii(c.SHA256)) {
    failure = Error("empreinte différente de celle validée dans le portail");
  }
  if (failure) {
    removeQuietly(part);
    return fail(*failure);
  }
  // A file of this name may remain from an earlier pass. If it cannot be removed, the rename
  // decides the outcome.
  removeQuietly(destination);
  std::error_code ec;
  fs::rename(part, destination, ec);
  if (ec) {
    removeQuietly(part);
    return fail(Error(ec.message()));
  }
  return {};
}

void Updater::relaunchApp(const Context& stop, Duration interval) {
  const std::string marker = path(kRelaunchMarker);
  std::error_code ec;
  if (!fs::exists(marker, ec) || ec) return;
  const auto modified = fs::last_write_time(marker, ec);
  if (ec) return;
  // Deleted before the age test and the attempts, so one marker leads to at most one round of
  // launches, and a stale one does not linger.
  removeQuietly(marker);
  const SysTime modifiedAt = std::chrono::file_clock::to_sys(modified);
  if (now() - modifiedAt > opts_.relaunchMaxAge) return;

  std::optional<Error> last;
  // With the defaults, 24 attempts have 23 waits of 5 seconds between them, about two minutes in
  // all. The client is looked for before each launch, as the user may have started it meanwhile.
  for (int attempt = 1; attempt <= opts_.relaunchAttempts; ++attempt) {
    if (plat_->AppRunning()) return;
    auto r = plat_->LaunchApp();
    if (r) return;
    last = r.error();
    if (attempt == opts_.relaunchAttempts) break;
    if (stop.waitFor(interval)) return;
  }
  if (last) log::printf("relaunch app: {}", *last);
}

void Updater::Run(const Context& stop) {
  // The jthread is joined when Run returns, so the task cannot outlive this call. Its function
  // takes no stop token: only the captured context ends its waits early.
  std::jthread relaunch([this, stop] { relaunchApp(stop, opts_.relaunchInterval); });
  if (stop.waitFor(opts_.firstWait)) return;
  for (;;) {
    // A failed pass is logged and the schedule goes on. Passing false leaves outdated components
    // alone unless Auto is set.
    if (auto r = Check(stop, false); !r) log::printf("check: {}", r.error());
    if (stop.waitFor(opts_.period)) return;
  }
}

void Updater::runTools(const Context& stop, const manifest::Manifest& m) {
  ToolsEnv env{dir_, cfg_.Portal, version_, plat_.get(), http_.get(), opts_.clock};
  // The RustDesk password is rotated only when applyRustDesk returns true; the VNC step runs in
  // both cases. The environment borrows the platform and client pointers, which this Updater keeps
  // alive during the calls.
  if (applyRustDesk(env, m)) rotateRustDeskPassword(env, stop);
  rotateVNCPassword(env, stop);
}

}  // namespace varlo::service
