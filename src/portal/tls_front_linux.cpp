/*
 * Ends TLS for the portal and carries each connection's plain bytes to its loopback server and
 * back; demoIdentity supplies the certificate that start serves. One thread accepts connections
 * and hands each to a detached relay thread, which does the handshake, opens the backend
 * connection and records the peer's address under that connection's local port. The threads share
 * one State by shared_ptr, its mutex guarding the open sockets, the thread count and the stop
 * flag. Stopping sets the flag, cuts the sockets, wakes and joins the acceptor, then waits for the
 * relays.
 */
#include "portal/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "net/ip.h"

namespace varlo::portal {

namespace {

namespace fs = std::filesystem;

const log::Logger tlog("portal: ");

constexpr long kCaDays = 3650;
// Counted from the call to demoIdentity, which signs a new server certificate each time.
constexpr long kCertDays = 397;
// Bounds each blocking receive and send on the client socket while the handshake runs.
constexpr int kHandshakeSeconds = 10;
// A relayed connection ends after this long without a byte from either side.
constexpr int kIdleMillis = 130'000;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Reports the oldest error queued for this thread and drops the rest, so that a later failure does
// not show a stale cause; "?" stays when the queue is empty.
Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "?";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error(fmt::format("TLS : {} : {}", what, buf));
}

// Copies the bytes, as the memory belongs to the BIO and goes with it.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pemOf(X509* x) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  return bioText(b.get());
}

// No cipher is given, so the PEM text holds the key unencrypted; on disk only the file mode given
// to writeFile protects it.
std::string pemOf(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b.get());
}

// Writes `text` to `path` completely under a temporary name, then renames it.
Result<void> writeFile(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    std::error_code ec;
    // The mode is set while the file is still empty, so the key's text is never written under the
    // wider default mode.
    fs::permissions(tmp, perms, fs::perm_options::replace, ec);
    out << text;
    // Flushing here brings out a write error, such as a full disk, before the rename can replace
    // the good file.
    out.flush();
    if (!out || ec) return fail(fmt::format("écriture de {} impossible", tmp.string()));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail(fmt::format("écriture de {} impossible : {}", path.string(), ec.message()));
  return {};
}

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("lecture de {} impossible", path.string()));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool addExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (e == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed whether or not this succeeds.
  bool ok = X509_add_ext(x, e, -1) == 1;
  X509_EXTENSION_free(e);
  return ok;
}

// A certificate for `key`, signed by `signKey` (self-signed when `issuer` is null).
Result<Cert> makeCert(EVP_PKEY* key, EVP_PKEY* signKey, X509* issuer, const std::string& cn,
                      bool ca, const std::string& altNames, long days) {
  Cert x(X509_new());
  if (!x) return fail(sslError("certificat"));
  // Version numbers start at zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(sslError("numéro de série"));
  // Clears the top bit so that the 128-bit serial stays positive: a first byte of 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Starting an hour back lets PCs whose clocks run up to an hour slow accept a new certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), days * 86400L);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Varlo (démonstration)"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extensions below read from this context: "hash" needs the public key already set on the
  // subject, and "keyid" copies the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  // pathlen:0 lets the authority sign server certificates but no further authorities.
  bool ok = addExt(x.get(), &ctx, NID_basic_constraints,
                   ca ? "critical,CA:TRUE,pathlen:0" : "critical,CA:FALSE") &&
            addExt(x.get(), &ctx, NID_key_usage,
                   ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
            addExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
  // altNames is used for server certificates only; the authority is made with an empty one.
  if (ok && !ca) {
    ok = addExt(x.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
         addExt(x.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
         addExt(x.get(), &ctx, NID_subject_alt_name, altNames);
  }
  if (!ok) return fail(sslError("extensions du certificat"));
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(x.get(), signKey, EVP_sha256()) == 0) return fail(sslError("signature"));
  return x;
}

Result<Pkey> newKey() {
  Pkey k(EVP_EC_gen("P-256"));
  if (!k) return fail(sslError("clé"));
  return k;
}

}  // namespace

void PeerTable::add(std::uint16_t localPort, std::string peerIp) {
  std::lock_guard lock(mu_);
  // Replaces an entry left under the same port, since the system hands port numbers out again.
  peers_[localPort] = std::move(peerIp);
}

void PeerTable::remove(std::uint16_t localPort) {
  std::lock_guard lock(mu_);
  peers_.erase(localPort);
}

std::optional<std::string> PeerTable::find(std::uint16_t localPort) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(localPort);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

Result<TlsIdentity> demoIdentity(const std::string& dir, const std::vector<std::string>& names) {
  if (names.empty()) return fail("aucun nom pour le certificat du portail");
  std::string alt;
  for (const auto& n : names) {
    bool clean = !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == ':';
    });
    if (!clean) return fail(fmt::format("nom invalide pour le certificat : {}", n));
    if (!alt.empty()) alt += ",";
    alt += (net::IpAddr::parse(n) ? "IP:" : "DNS:") + n;
  }
  fs::path caPath = fs::path(dir) / kCaFile;
  fs::path caKeyPath = fs::path(dir) / kCaKeyFile;
  Pkey caKey;
  Cert caCert;
  // Both files are needed. If either is missing, a new authority replaces the pair, and PCs that
  // trusted the old one must be given the new certificate.
  if (fs::exists(caPath) && fs::exists(caKeyPath)) {
    auto certText = readFile(caPath);
    auto keyText = readFile(caKeyPath);
    if (!certText) return fail(certText.error());
    if (!keyText) return fail(keyText.error());
    Bio cb(BIO_new_mem_buf(certText->data(), static_cast<int>(certText->size())));
    Bio kb(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
    caCert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    caKey.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    // Files that exist but do not parse stop the call; they are not overwritten, as that would
    // drop the trust already set up on the PCs.
    if (!caCert || !caKey) return fail(sslError("autorité de démonstration illisible"));
  } else {
    auto k = newKey();
    if (!k) return fail(k.error());
    caKey = std::move(*k);
    auto c = makeCert(caKey.get(), caKey.get(), nullptr, "Varlo autorité de démonstration", true,
                      "", kCaDays);
    if (!c) return fail(c.error());
    caCert = std::move(*c);
    // The key first: an authority without its key is never left behind.
    if (auto w = writeFile(caKeyPath, pemOf(caKey.get()),
                           fs::perms::owner_read | fs::perms::owner_write);
        !w) {
      return fail(w.error());
    }
    auto pub = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
               fs::perms::others_read;
    if (auto w = writeFile(caPath, pemOf(caCert.get()), pub); !w) return fail(w.error());
  }
  auto key = newKey();
  if (!key) return fail(key.error());
  // The first name also serves as the common name; all of them are in `alt`.
  auto cert = makeCert(key->get(), caKey.get(), caCert.get(), names[0], false, alt, kCertDays);
  if (!cert) return fail(cert.error());
  return TlsIdentity{pemOf(caCert.get()), pemOf(cert->get()), pemOf(key->get())};
}

// Held by the front, the acceptor and each relay thread, so it outlives the front if a relay is
// slow to end. `mu` guards conns, running and stopping; start fills in the other fields the
// threads read before any thread exists.
struct TlsFront::State {
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  int wakeFd = -1;
  std::uint16_t port = 0;
  std::uint16_t backendPort = 0;
  std::shared_ptr<PeerTable> peers;
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;
  // Client and backend sockets alike, so that shutdown can cut both sides of a relay.
  std::set<int> conns;
  // Relay threads started or about to start; shutdown waits for zero.
  int running = 0;
  bool stopping = false;

  ~State() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    SSL_CTX_free(ctx);
  }
};

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a connection closed by the
// backend into a failed call instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Owns `fd`, which acceptLoop has already put in conns and counted in running. Every outcome, a
// failed handshake included, reaches the cleanup at the end that undoes both.
void relay(const std::shared_ptr<TlsFront::State>& s, int fd, std::string peerIp) {
  timeval tv{kHandshakeSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(s->ctx);
  int backend = -1;
  std::uint16_t localPort = 0;
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    // Past the handshake, poll's idle limit governs waiting for the client. The send timeout
    // stays, so a client that stops reading makes SSL_write fail instead of holding the thread.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s->backendPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The system picks the local port during connect; the portal's server sees that same number as
    // its peer's port, which makes it the key for PeerTable.
    if (backend >= 0 && ::connect(backend, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(backend, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      localPort = ntohs(local.sin_port);
      // Recorded before any byte is relayed, so the entry is there by the time the server reads a
      // request.
      s->peers->add(localPort, peerIp);
      {
        std::lock_guard lock(s->mu);
        // shutdown may have gone through conns before this socket was in it; cutting it here makes
        // the loop below end at once.
        if (s->stopping) ::shutdown(backend, SHUT_RDWR);
        s->conns.insert(backend);
      }
      char buf[16384];
      for (;;) {
        // Bytes OpenSSL has already decrypted no longer show on the socket, so poll could wait
        // while data is ready. They are read first, without polling.
        bool fromClient = SSL_pending(ssl) > 0;
        bool fromBackend = false;
        if (!fromClient) {
          pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
          int n = ::poll(p, 2, kIdleMillis);
          if (n <= 0) break;
          // Hang-ups and errors count as readable: the read that follows then fails or returns 0
          // and ends the loop.
          fromClient = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
          fromBackend = (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
        if (fromClient) {
          int n = SSL_read(ssl, buf, sizeof buf);
          // The end of either side ends the whole relay; there is no half-closed state.
          if (n <= 0 || !sendAll(backend, buf, static_cast<std::size_t>(n))) break;
        }
        if (fromBackend) {
          ssize_t n = ::recv(backend, buf, sizeof buf, 0);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
        }
      }
      // Done while the backend socket is still open. Once it is closed the port may go to another
      // relay, whose entry this would erase.
      s->peers->remove(localPort);
    }
  }
  ERR_clear_error();
  // The socket survives this, as SSL_set_fd does not hand over its ownership; it is closed below.
  SSL_free(ssl);
  // Sockets are closed and taken out of conns under one lock, so shutdown cannot cut an unrelated
  // descriptor that has received the same number.
  std::lock_guard lock(s->mu);
  if (backend >= 0) {
    s->conns.erase(backend);
    ::close(backend);
  }
  s->conns.erase(fd);
  ::close(fd);
  --s->running;
  s->cv.notify_all();
}

void acceptLoop(const std::shared_ptr<TlsFront::State>& s) {
  for (;;) {
    pollfd p[2] = {{s->listenFd, POLLIN, 0}, {s->wakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting. The event is never read, so it stays raised once shutdown has
    // written it.
    if (p[1].revents != 0) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(s->listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, the waiting connection stays queued and poll would return at once; the
      // pause avoids a busy loop while relays close theirs.
      if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    {
      std::lock_guard lock(s->mu);
      // Catches a connection accepted after shutdown went through conns, which would otherwise not
      // be cut.
      if (s->stopping) {
        ::close(fd);
        return;
      }
      // Registered before the thread exists, so shutdown can cut and count it from the start.
      s->conns.insert(fd);
      ++s->running;
    }
    try {
      std::thread(relay, s, fd, std::string(ip)).detach();
    } catch (const std::system_error&) {
      // No thread was created, so its registration is undone here and only this client is dropped.
      std::lock_guard lock(s->mu);
      s->conns.erase(fd);
      ::close(fd);
      --s->running;
    }
  }
}

}  // namespace

Result<std::unique_ptr<TlsFront>> TlsFront::start(const TlsIdentity& id, const std::string& host,
                                                  std::uint16_t port, std::uint16_t backendPort,
                                                  std::shared_ptr<PeerTable> peers) {
  auto s = std::make_shared<State>();
  s->backendPort = backendPort;
  s->peers = std::move(peers);
  s->ctx = SSL_CTX_new(TLS_server_method());
  if (s->ctx == nullptr) return fail(sslError("contexte"));
  SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION);
  Bio cb(BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size())));
  Bio kb(BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size())));
  Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Pkey key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  // The context takes its own references, so `cert` and `key` may be freed on return.
  if (!cert || !key || SSL_CTX_use_certificate(s->ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(s->ctx, key.get()) != 1 || SSL_CTX_check_private_key(s->ctx) != 1) {
    return fail(sslError("certificat du portail"));
  }
  auto addr = net::IpAddr::parse(host);
  // Only a literal IPv4 address is accepted; a host name or an IPv6 address is refused.
  if (!addr || !addr->is4()) return fail(fmt::format("adresse d'écoute invalide : {}", host));
  s->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a restarted portal bind its port while old connections are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(s->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr->toString().c_str(), &a.sin_addr);
  if (::bind(s->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s->listenFd, 128) != 0) {
    return fail(errnoError(errno));
  }
  socklen_t len = sizeof a;
  ::getsockname(s->listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  // Read back from the socket, so that with port 0 port() gives the one the system chose.
  s->port = ntohs(a.sin_port);
  s->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (s->wakeFd < 0) return fail(errnoError(errno));
  // Started last, since acceptLoop reads the listening and wake descriptors without the lock.
  s->acceptor = std::thread(acceptLoop, s);
  return std::unique_ptr<TlsFront>(new TlsFront(s));
}

TlsFront::~TlsFront() {
  shutdown();
}

std::uint16_t TlsFront::port() const {
  return state_->port;
}

void TlsFront::shutdown() {
  {
    std::lock_guard lock(state_->mu);
    // A repeated call, such as the destructor's after an explicit shutdown, does nothing.
    if (state_->stopping) return;
    state_->stopping = true;
    // Cuts without closing: blocked relay threads wake up, and each still closes its own
    // descriptors.
    for (int fd : state_->conns) ::shutdown(fd, SHUT_RDWR);
  }
  std::uint64_t one = 1;
  (void)!::write(state_->wakeFd, &one, sizeof one);
  // Joined without the lock, which acceptLoop may need before it can return.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::unique_lock lock(state_->mu);
  // Relays still running after two seconds are left to finish; their shared_ptr keeps the State
  // alive.
  state_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return state_->running == 0; });
}

}  // namespace varlo::portal
