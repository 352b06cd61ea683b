// varlo-demo-forward: makes a loopback port of a network namespace reachable on the
// same loopback port of the namespace this program runs in, so a browser on the host
// opens the client's page served inside the demo's namespace. The Host header is
// passed through untouched (127.0.0.1:PORT on both sides).
//
//   varlo-demo-forward PORT /run/netns/NAME
//
// Prints "prêt" once listening; runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool writeAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

// Copies both ways until both directions are closed (or one fails).
void relay(int a, int b) {
  bool open[2] = {true, true};  // a->b, b->a
  char buf[65536];
  while (open[0] || open[1]) {
    pollfd fds[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool failed = false;
    for (int i = 0; i < 2 && !failed; ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[i] = false;
        ::shutdown(to, SHUT_WR);
        if (n < 0) failed = true;
        continue;
      }
      if (!writeAll(to, buf, n)) failed = true;
    }
    if (failed) break;
  }
  ::close(a);
  ::close(b);
}

void serveOne(int client, int nsFd, int port) {
  // This thread enters the namespace; the socket made here belongs to it.
  if (::setns(nsFd, CLONE_NEWNET) != 0) {
    ::close(client);
    return;
  }
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (up >= 0) ::close(up);
    ::close(client);
    return;
  }
  relay(client, up);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: varlo-demo-forward PORT /run/netns/NAME\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "erreur : port invalide : %s\n", argv[1]);
    return 2;
  }
  int nsFd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) {
    std::fprintf(stderr, "erreur : %s : %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(port);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0) {
    std::fprintf(stderr, "erreur : écoute sur 127.0.0.1:%d impossible : %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("prêt\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        ::usleep(100000);
        continue;
      }
      break;
    }
    std::thread([c, nsFd, port] { serveOne(c, nsFd, port); }).detach();
  }
  return 1;
}
