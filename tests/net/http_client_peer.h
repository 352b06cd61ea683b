// Peers for the HTTP client's tests: a plain TCP server on 127.0.0.1 whose
// connections a test handles byte by byte (canned answers, answers that never come,
// slow or endless bodies, redirects), a listener whose backlog is full, and child
// processes (a TLS server) stopped by their process id. Nothing here uses our own
// HTTP code, so the client is tested against peers it does not share code with.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace varlo::http::testpeer {

using testsupport::TempDir;

using namespace std::chrono_literals;

// Longest time a peer waits for the client before giving up (keeps tests bounded).
inline constexpr auto kPeerPatience = 20s;

inline bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

struct PeerRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (equalFoldAscii(n, name)) return v;
    }
    return std::nullopt;
  }
};

class PeerServer;

// One accepted connection, handled on a thread of its own.
class PeerConn {
 public:
  PeerConn(int fd, PeerServer* server) : fd_(fd), server_(server) {}

  // readRequest reads one request: head, then the body by Content-Length or chunked
  // framing. nullopt when the client went away or took longer than kPeerPatience.
  std::optional<PeerRequest> readRequest();

  // write sends all of `data`; false once the client is gone.
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The server is being torn down: handlers that stall end when this turns true.
  bool stopping() const;
  // Waits up to `d` for the server to stop; true when it did.
  bool waitStop(std::chrono::milliseconds d =
                    std::chrono::duration_cast<std::chrono::milliseconds>(kPeerPatience)) const;

  // True when the client closed its side (reads end of stream) within `d`.
  bool clientClosedWithin(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    char c;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }

  int fd() const { return fd_; }

 private:
  // Reads more bytes into in_; false on end, error or patience exhausted.
  bool fill() {
    auto until = std::chrono::steady_clock::now() + kPeerPatience;
    while (std::chrono::steady_clock::now() < until && !stopping()) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  std::optional<std::string> line() {
    for (;;) {
      auto pos = in_.find("\r\n");
      if (pos != std::string::npos) {
        std::string l = in_.substr(0, pos);
        in_.erase(0, pos + 2);
        return l;
      }
      if (in_.size() > (1 << 20) || !fill()) return std::nullopt;
    }
  }

  bool take(std::size_t n, std::string& out) {
    while (in_.size() < n) {
      if (!fill()) return false;
    }
    out.append(in_, 0, n);
    in_.erase(0, n);
    return true;
  }

  int fd_;
  PeerServer* server_;
  std::string in_;
};

// A TCP server on 127.0.0.1 with a port chosen by the system. Each connection runs
// `handler` on its own thread and is closed when the handler returns. The destructor
// stops accepting, wakes stalled handlers (stopping()), shuts their sockets down and
// joins every thread.
class PeerServer {
 public:
  using Handler = std::function<void(PeerConn&)>;

  explicit PeerServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~PeerServer() { stop(); }

  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listenFd_);
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return accepted_.load(); }

  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  bool waitStop(std::chrono::milliseconds d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stopping_; });
  }

 private:
  void acceptLoop() {
    while (!stopping()) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      open_.insert(fd);
      threads_.emplace_back([this, fd] {
        PeerConn conn(fd, this);
        handler_(conn);
        {
          std::lock_guard lock(mu_);
          open_.erase(fd);
        }
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;             // guarded by mu_
  std::set<int> open_;                // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptThread_;
};

inline bool PeerConn::stopping() const {
  return server_->stopping();
}
inline bool PeerConn::waitStop(std::chrono::milliseconds d) const {
  return server_->waitStop(d);
}

inline std::optional<PeerRequest> PeerConn::readRequest() {
  PeerRequest req;
  auto first = line();
  if (!first) return std::nullopt;
  auto sp1 = first->find(' ');
  auto sp2 = first->rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = first->substr(0, sp1);
  req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = first->substr(sp2 + 1);
  for (;;) {
    auto l = line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    auto colon = l->find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto value = l->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(l->substr(0, colon), value);
  }
  auto te = req.header("Transfer-Encoding");
  if (te && equalFoldAscii(*te, "chunked")) {
    for (;;) {
      auto sizeLine = line();
      if (!sizeLine) return std::nullopt;
      std::size_t size = std::stoul(*sizeLine, nullptr, 16);
      if (size == 0) {
        // Trailers, then the blank line.
        for (;;) {
          auto t = line();
          if (!t) return std::nullopt;
          if (t->empty()) return req;
        }
      }
      std::string crlf;
      if (!take(size, req.body) || !take(2, crlf) || crlf != "\r\n") return std::nullopt;
    }
  }
  if (auto cl = req.header("Content-Length")) {
    if (!take(std::stoul(*cl), req.body)) return std::nullopt;
  }
  return req;
}

// A handler that reads the request and sends `response` as it is.
inline PeerServer::Handler cannedAnswer(std::string response) {
  return [response = std::move(response)](PeerConn& c) {
    if (c.readRequest()) c.write(response);
  };
}

// A listener whose accept queue is full: further connection attempts get no answer
// (the kernel drops their SYN), which is what a connect time limit is for.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue: connect until one attempt hangs (bounded).
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int r = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (r != 0 && errno == EINPROGRESS) {
        pollfd p{c, POLLOUT, 0};
        r = ::poll(&p, 1, 200) == 1 ? 0 : -1;
      }
      if (r != 0) {
        ::close(c);
        full_ = true;
        break;
      }
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // False when the kernel kept accepting connections (the test cannot rely on it).
  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};


// A child process, stopped (SIGTERM, then SIGKILL) and reaped by its process id.
class ChildProcess {
 public:
  // Starts `argv` with standard output on a pipe (readLine) and standard error
  // discarded. pid() is 0 when it could not start.
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!waitExit(5s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of the child's standard output, waiting at most `d`.
  std::optional<std::string> readLine(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    std::string l;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return l;
      l += c;
    }
    return std::nullopt;
  }

  // Waits up to `d` for the child to end; true (and reaped) when it did. The exit
  // status is in exitCode() (-1 when killed by a signal).
  bool waitExit(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = 0;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int exitCode() const { return exitCode_; }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  int exitCode_ = -1;
};

}  // namespace varlo::http::testpeer
