// Ed25519 signature verification, plain Ed25519 of RFC 8032 (no pre-hash, no
// context string), as the portal signs file tokens.
#pragma once

#include <cstddef>

#include "crypto/bytes.h"

namespace varlo::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// True only when `signature` is a valid signature of `message` under `publicKey`.
// A key that is not 32 bytes, a signature that is not 64 bytes, a key that is not
// a point of the curve and a non-canonical signature all give false.
[[nodiscard]] bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace varlo::crypto
