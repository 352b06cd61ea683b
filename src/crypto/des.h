// Single DES (FIPS 46-3) on one 8-byte block, no chaining: the form in which
// TightVNC keeps its passwords. Not for protecting anything new.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"

namespace varlo::crypto {

using DesBlock = std::array<std::uint8_t, 8>;
using DesKey = std::array<std::uint8_t, 8>;

// Encrypts `block` under `key`. The parity bits of the key (the low bit of each
// byte) are ignored, as DES does. Fails only when the crypto library lacks the
// cipher.
[[nodiscard]] Result<DesBlock> desEncryptBlock(const DesKey& key, const DesBlock& block);

}  // namespace varlo::crypto
