// Test harness of the file server's endpoint tests: a portal key that signs tokens
// (OpenSSL Ed25519, as the portal does), a real FileServer with every endpoint on a
// loopback (or namespace) address, a temporary folder per test, a client that talks
// to it over HTTP, and the log lines written meanwhile.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "filetoken/filetoken.h"
#include "net/http_client.h"
#include "service/files/endpoints.h"
#include "service/files/files.h"
#include "support/file_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::filestest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::files::FileServer;
using service::files::FileServerOptions;
using service::files::PullJobs;
using service::files::PullOptions;
using testsupport::readText;
using testsupport::writeText;

// The portal's key that signs the tokens, and the log lines written meanwhile.
using Signer = testsupport::TokenSigner;
using testsupport::LogCapture;

using testsupport::TempDir;

// Names in a folder, sorted.
inline std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The modification time of `p` (a link's own) in milliseconds since 1970.
inline std::int64_t mtimeMillis(const fs::path& p) {
#if defined(_WIN32)
  WIN32_FILE_ATTRIBUTE_DATA d{};
  EXPECT_TRUE(::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) << p;
  auto t = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) |
      d.ftLastWriteTime.dwLowDateTime);
  return (t - 116444736000000000LL) / 10'000;  // 100 ns steps since 1601
#else
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
#endif
}

// True when the program runs under Wine rather than Windows.
inline bool underWine() {
#if defined(_WIN32)
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// What a test that needs a symbolic link says where the system makes none.
inline constexpr const char* kNoLinks = "this system makes no symbolic links";

// A symbolic link at `link` to `target`. On Windows it needs the right to make links
// (or developer mode); Wine says yes and makes nothing: false there, and the test
// skips.
inline bool makeLink(const fs::path& target, const fs::path& link) {
#if defined(_WIN32)
  std::error_code ec;
  fs::path resolved = target.is_absolute() ? target : link.parent_path() / target;
  DWORD flags = fs::is_directory(resolved, ec) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | kUnprivileged)) {
    (void)::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags);
  }
  DWORD a = ::GetFileAttributesW(link.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  return true;
#endif
}

struct errorBody {
  std::string Error;
};
inline void describe(errorBody& e, json::Fields& f) {
  f("error", e.Error);
}

struct Answer {
  int status = 0;
  std::string body;
  http::HeaderList headers;
  std::string header(std::string_view n) const { return headers.get(n).value_or(""); }
  // The "error" text of a JSON error answer.
  std::string error() const {
    errorBody e;
    (void)json::decode(body, e);
    return e.Error;
  }
};

}  // namespace varlo::filestest

namespace varlo::filestest {

// A file server with every endpoint, run on a thread of its own until destroyed.
class ServerUnderTest {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    PullOptions pull{};
    Duration bodyIdleTimeout = service::files::kBodyIdleTimeout;
  };

  ServerUnderTest(const Signer& signer, Options o) : signer_(signer) {
    FileServerOptions so;
    std::string addr = o.address;
    if (!addr.empty()) so.address = [addr] { return addr; };
    so.port = o.port;
    so.poll = 20ms;
    so.grace = 200ms;
    so.bodyIdleTimeout = o.bodyIdleTimeout;
    auto key = signer.publicKey();
    server_ = std::make_unique<FileServer>([key] { return key; }, so);
    auto [ctx, cancel] = withCancel(Context());
    stop_ = cancel;
    ctx_ = ctx;
    o.pull.stop = ctx;
    jobs_ = service::files::addEndpoints(*server_, std::move(o.pull));
    thread_ = std::jthread([this] { server_->Run(ctx_); });
    auto end = Clock::now() + 5s;
    while (!server_->serving() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(server_->serving().has_value()) << "the file server never listened";
    if (auto ep = server_->serving()) base_ = "http://" + ep->toString();
  }
  ~ServerUnderTest() {
    stop_();
    if (thread_.joinable()) thread_.join();
    jobs_.reset();
    server_.reset();
  }

  // "http://ADDR:PORT".
  const std::string& url() const { return base_; }
  std::uint16_t port() const { return server_->serving() ? server_->serving()->port : 0; }
  std::string ip() const { return server_->ip(); }
  PullJobs& jobs() { return *jobs_; }
  FileServer& server() { return *server_; }

 private:
  const Signer& signer_;
  std::unique_ptr<FileServer> server_;
  std::shared_ptr<PullJobs> jobs_;
  CancelFunc stop_;
  Context ctx_;
  std::jthread thread_;
  std::string base_;
};

// A technician's client of one file server, with one token.
class Caller {
 public:
  Caller(std::string base, std::string token)
      : base_(std::move(base)),
        token_(std::move(token)),
        client_(http::ClientOptions{.timeout = 30s, .connectTimeout = 5s, .noProxy = true}) {}

  Answer send(std::string method, const std::string& target, std::string body = {},
              http::HeaderList headers = {}) const {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = base_ + target;
    req.headers = std::move(headers);
    if (!req.headers.has("Authorization")) req.headers.set("Authorization", "Bearer " + token_);
    req.body = std::move(body);
    return finish(req);
  }
  Answer get(const std::string& target, http::HeaderList headers = {}) const {
    return send("GET", target, {}, std::move(headers));
  }
  Answer post(const std::string& target, std::string json) const {
    return send("POST", target, std::move(json), {{"Content-Type", "application/json"}});
  }
  // A PUT whose body comes from `reader` with `length` declared (-1: chunked).
  Answer putStream(const std::string& target, http::BodyReader reader, std::int64_t length) const {
    http::ClientRequest req;
    req.method = "PUT";
    req.url = base_ + target;
    req.headers.set("Authorization", "Bearer " + token_);
    req.bodyReader = std::move(reader);
    req.bodyLength = length;
    return finish(req);
  }

 private:
  Answer finish(http::ClientRequest& req) const {
    Answer a;
    auto resp = client_.send(Context(), std::move(req));
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    if (!resp) return a;
    a.status = resp->status();
    a.headers = resp->headers();
    auto body = resp->readAll(64 << 20);
    EXPECT_TRUE(body) << (body ? "" : body.error().message());
    if (body) a.body = std::move(*body);
    return a;
  }

  std::string base_;
  std::string token_;
  http::Client client_;
};

// Query escaping for tests' request targets.
inline std::string q(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace varlo::filestest
