/*
 * Converts between bytes and hexadecimal text, the high half of each byte coming first in both
 * directions.
 */
#include "crypto/bytes.h"

#include "base/text.h"

namespace varlo::crypto {

const Error ErrInvalidHex("texte hexadécimal invalide");

std::string toHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high four bits pick the first digit and the low four the second, so 0x3f gives "3f".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<std::vector<std::uint8_t>> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return fail(ErrInvalidHex);
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigitValue(text[2 * i]);
    int lo = hexDigitValue(text[2 * i + 1]);
    // Checked before the shift, so only values from 0 to 15 are combined: "a5" gives 10 << 4 | 5 =
    // 0xa5.
    if (hi < 0 || lo < 0) return fail(ErrInvalidHex);
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace varlo::crypto
