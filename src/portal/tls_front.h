// HTTPS for the reference portal. The project's HTTP server speaks plain HTTP; the
// portal puts a TLS front before it: the front accepts TLS connections on the public
// address and relays each one's bytes to the portal's server on a loopback port. The
// front notes, for each relayed connection, the loopback port it came from and the
// real peer's address (PeerTable), so the portal still knows a PC by its address.
//
// The certificate comes from a demonstration certificate authority made at first
// start in the data folder ("ca.pem", and "ca-key.pem" readable by its owner only);
// the server's certificate is made afresh at each start for the names it is given.
// Managed PCs trust that authority through their system store, like a company's own.
//
// Thread-safety: PeerTable is thread-safe; a TlsFront's methods are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varlo::portal {

inline constexpr const char* kCaFile = "ca.pem";
inline constexpr const char* kCaKeyFile = "ca-key.pem";

// The real peers of the connections the front relays, by the loopback port each
// relayed connection comes from.
class PeerTable {
 public:
  void add(std::uint16_t localPort, std::string peerIp);
  void remove(std::uint16_t localPort);
  std::optional<std::string> find(std::uint16_t localPort) const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint16_t, std::string> peers_;
};

// A server certificate with its key and the authority that signed it, as PEM texts.
struct TlsIdentity {
  std::string caPem;
  std::string certPem;
  std::string keyPem;
};

// demoIdentity loads the authority of `dir` (making it at first start, files written
// completely before they are renamed into place) and signs a new server certificate
// for `names` (IP addresses or host names; letters, digits, ".", "-" and ":" only).
[[nodiscard]] Result<TlsIdentity> demoIdentity(const std::string& dir,
                                               const std::vector<std::string>& names);

class TlsFront {
 public:
  // start listens on `host`:`port` (0: any) and relays to 127.0.0.1:`backendPort`.
  [[nodiscard]] static Result<std::unique_ptr<TlsFront>> start(const TlsIdentity& id,
                                                               const std::string& host,
                                                               std::uint16_t port,
                                                               std::uint16_t backendPort,
                                                               std::shared_ptr<PeerTable> peers);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;
  // Stops accepting, cuts the relayed connections and waits (briefly) for their ends.
  void shutdown();

  struct State;  // the listener and the relayed connections (defined with the code)

 private:
  explicit TlsFront(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace varlo::portal
