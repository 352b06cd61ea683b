// Byte views and hexadecimal text, shared by the hashes, signatures and ciphers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varlo::crypto {

// Read-only bytes: what every function of this module takes as input.
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lowercase hexadecimal, two digits per byte.
std::string toHex(ByteView bytes);

// Reads hexadecimal text of either letter case (an even number of digits, nothing
// else); fails with ErrInvalidHex.
extern const Error ErrInvalidHex;
[[nodiscard]] Result<std::vector<std::uint8_t>> fromHex(std::string_view text);

// Compares two byte strings in time that depends only on their lengths (for
// secrets and digests).
bool equalConstantTime(ByteView a, ByteView b);

}  // namespace varlo::crypto
