// File access tokens: the portal signs, for one PC, a list of shared folders with
// their rights and an expiry; the file server keeps nothing but the portal's public
// key and checks each request's token with Verify. The desktop client never looks
// inside a token.
//
// Token text: base64url (unpadded) of the claims' JSON, ".", base64url (unpadded) of
// the 64-byte Ed25519 signature of those JSON bytes.
//
// Verifier is Verify with memory, for a server that checks the same tokens again
// and again (a kept-alive client sends its token with every request): the key is
// parsed once per key value and the claims of verified tokens are kept.
//
// Thread-safety: Verify keeps no state; any number of threads may call it at once. A
// Verifier may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"

namespace varlo::filetoken {

// One shared folder of a token.
struct Root {
  std::string Name;    // "name": the share's name, as requests give it in "root"
  std::string Path;    // "path": the folder's absolute path on the serving PC
  bool Write = false;  // "write", left out when false: writing operations allowed
  bool operator==(const Root&) const = default;
};

// The signed content of a token.
struct Claims {
  std::string IP;           // "ip": the VPN address of the PC the token opens
  std::string User;         // "user": the technician (log lines only)
  std::string Machine;      // "machine", left out when empty: carried, never checked
  std::vector<Root> Roots;  // "roots"
  std::int64_t Exp = 0;     // "exp": expiry, whole seconds since 1970-01-01 UTC
  bool operator==(const Claims&) const = default;
};

void describe(Root& r, json::Fields& f);
void describe(Claims& c, json::Fields& f);

// A damaged, forged or malformed token: "jeton invalide". Compared by identity.
extern const Error ErrInvalid;
// A correctly signed token past its expiry: "jeton expiré". Compared by identity.
extern const Error ErrExpired;
// The text of the error made afresh on each call when no usable key is known.
inline constexpr const char* kMsgUnknownKey = "clé du portail inconnue";

// Verify checks `token` (already stripped of any "Bearer " prefix) under the 32-byte
// Ed25519 key `pub` at time `now`, in this order, stopping at the first failure:
// key length (a fresh kMsgUnknownKey error), the "." split, unpadded base64url of
// both parts, the signature (64 bytes, over the decoded JSON bytes), the JSON shape
// (ErrInvalid for each), then the expiry: Exp below the current whole second gives
// ErrExpired (Exp equal to it is still valid). A forged token is therefore always
// "jeton invalide", never "jeton expiré". No other effect; logs nothing.
[[nodiscard]] Result<Claims> Verify(crypto::ByteView pub, std::string_view token, SysTime now);

// Verified tokens a Verifier keeps at most.
inline constexpr std::size_t kMaxCachedTokens = 1024;

// Verifier gives the same answers as Verify. The claims of a token that verified
// are kept (at most `capacity` tokens, the oldest forgotten first) and answered
// without a new signature check until the token's expiry, which is checked on every
// call, or until the key changes, which forgets them all. Failures are not kept.
class Verifier {
 public:
  explicit Verifier(std::size_t capacity = kMaxCachedTokens) : capacity_(capacity) {}
  [[nodiscard]] Result<Claims> verify(crypto::ByteView pub, std::string_view token, SysTime now);
  // Tokens kept now.
  std::size_t cached() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<std::uint8_t> keyBytes_;                 // guarded by mu_
  std::optional<crypto::Ed25519PublicKey> key_;        // parsed keyBytes_; guarded by mu_
  std::map<std::string, Claims, std::less<>> tokens_;  // guarded by mu_
  std::deque<std::string> order_;                      // tokens_' keys, oldest first
};

}  // namespace varlo::filetoken
