// Linux side of the server: file access by descriptor, sendfile(2), SIGPIPE, waits
// on a connection's socket, keep-alive probes, the open-file limit.
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/http_server_internal.h"

namespace varlo::http::detail {

namespace {
// Largest count handed to one sendfile call (the kernel caps it near 2 GiB).
constexpr std::uint64_t kMaxSendfileCount = 1ULL << 30;
}  // namespace

Result<int> openFileForRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errnoError(errno));
  return fd;
}

void closeFile(int fd) {
  ::close(fd);
}

Result<FileStat> statFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errnoError(errno));
  FileStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.regular = S_ISREG(st.st_mode);
  out.modified = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

Result<std::size_t> readFileAt(int fd, std::span<char> buf, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errnoError(errno));
  }
}

Result<bool> sendFileToSocket(std::intptr_t sock, int fd, std::uint64_t offset,
                              std::uint64_t length,
                              const std::function<Result<void>()>& waitWritable) {
  auto off = static_cast<off_t>(offset);
  bool sentAny = false;
  // Corked while the file goes out: only full segments leave, the rest when the
  // cork is removed at the end (the headers already went with the first ones).
  int on = 1;
  bool corked = ::setsockopt(static_cast<int>(sock), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
  struct Uncork {
    int sock;
    bool corked;
    ~Uncork() {
      int off = 0;
      if (corked) (void)::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }
  } uncork{static_cast<int>(sock), corked};
  while (length > 0) {
    ssize_t n = ::sendfile(static_cast<int>(sock), fd, &off,
                           static_cast<std::size_t>(std::min(length, kMaxSendfileCount)));
    if (n > 0) {
      sentAny = true;
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return fail("envoi du fichier : fichier plus court que prévu");
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (auto r = waitWritable(); !r) return fail(r.error());
      continue;
    }
    if (!sentAny && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) return false;
    if (err == EPIPE || err == ECONNRESET) return fail(ErrClientGone);
    return fail(wrap("envoi du fichier : %w", errnoError(err)));
  }
  return true;
}

Result<void> waitSocket(std::intptr_t sock, bool write, Deadline deadline, const Context&) {
  // The abort shuts the socket down, which ends the poll: no descriptor of its own.
  pollfd p{};
  p.fd = static_cast<int>(sock);
  p.events = write ? POLLOUT : POLLIN;
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return fail(ErrTimeout);
      ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    int n = ::poll(&p, 1, ms);
    if (n > 0) return {};  // ready, or hung up / in error: the next call tells which
    if (n < 0 && errno != EINTR) return fail(errnoError(errno));
  }
}

void enableKeepAlive(std::intptr_t sock) {
  int fd = static_cast<int>(sock);
  int on = 1;
  int idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds, count = kKeepAliveProbes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::uint64_t descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

void ignoreBrokenPipe() {
  // Only when nobody chose otherwise: a program's own SIGPIPE handler stays.
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);
  }
}

}  // namespace varlo::http::detail
