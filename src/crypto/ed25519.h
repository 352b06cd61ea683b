// Ed25519 signature verification, plain Ed25519 of RFC 8032 (no pre-hash, no
// context string), as the portal signs file tokens.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "crypto/bytes.h"

namespace varlo::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// True only when `signature` is a valid signature of `message` under `publicKey`.
// A key that is not 32 bytes, a signature that is not 64 bytes, a key that is not
// a point of the curve and a non-canonical signature all give false.
[[nodiscard]] bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// A public key parsed once, for many verifications under it. Cheap to copy (copies
// share the parsed key); verify may be called from any number of threads at once.
class Ed25519PublicKey {
 public:
  // nullopt for a key that is not 32 bytes or not a point of the curve.
  static std::optional<Ed25519PublicKey> parse(ByteView publicKey);
  // As ed25519Verify under this key.
  [[nodiscard]] bool verify(ByteView message, ByteView signature) const;

 private:
  struct Impl;
  explicit Ed25519PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace varlo::crypto
