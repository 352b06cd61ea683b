/*
 * Turns bytes into base64 text and back. Encoding takes three bytes at a time and indexes a
 * 64-character string; decoding looks each character up in a reverse table and shifts its six bits
 * through an accumulator. The length and padding are settled before any character is looked up, so
 * a padding failure is reported ahead of a bad character earlier in the text.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace varlo::base64 {

const Error ErrInvalid("base64 invalide");

namespace {

constexpr std::uint8_t kNotInAlphabet = 0xFF;
constexpr const char* kStdChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kURLChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* charsFor(Alphabet a) {
  return a == Alphabet::urlSafe ? kURLChars : kStdChars;
}

std::array<std::uint8_t, 256> reverseTable(const char* alphabet) {
  std::array<std::uint8_t, 256> table;
  table.fill(kNotInAlphabet);
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

const std::array<std::uint8_t, 256>& tableFor(Alphabet a) {
  // Built on first use; the language makes this initialisation happen once even when several
  // threads arrive together.
  static const auto standard = reverseTable(kStdChars);
  static const auto urlSafe = reverseTable(kURLChars);
  return a == Alphabet::urlSafe ? urlSafe : standard;
}

// fmt replaces only the braces, so "%w" survives for wrap() to fill in.
Error invalidAt(std::size_t pos) {
  return wrapf(ErrInvalid, "%w à l'octet {}", pos);
}

}  // namespace

std::string Encoding::encode(std::string_view data) const {
  const char* chars = charsFor(alphabet_);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char because a signed char of 0x80 or more would spread ones over the
  // neighbouring bytes.
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += chars[v >> 18 & 0x3F];
    out += chars[v >> 12 & 0x3F];
    out += chars[v >> 6 & 0x3F];
    out += chars[v & 0x3F];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero, which gives the zero trailing bits decode() insists on: "M"
  // (0x4D) splits into 19 and 16, "TQ", then "==".
  std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += chars[v >> 18 & 0x3F];
  out += chars[v >> 12 & 0x3F];
  if (rest == 2) out += chars[v >> 6 & 0x3F];
  if (padded_) out.append(rest == 1 ? "==" : "=");
  return out;
}

Result<std::string> Encoding::decode(std::string_view text) const {
  const auto& table = tableFor(alphabet_);
  // The characters that carry data: everything before the padding.
  std::size_t dataLen = text.size();
  if (padded_) {
    if (text.size() % 4 != 0) return fail(invalidAt(text.size() / 4 * 4));
    while (dataLen > 0 && text.size() - dataLen < 2 && text[dataLen - 1] == '=') --dataLen;
  }
  // One character left over carries six bits, too few for a byte.
  if (dataLen % 4 == 1) return fail(invalidAt(dataLen));
  if (padded_ && text.size() - dataLen != (4 - dataLen % 4) % 4) return fail(invalidAt(dataLen));

  std::string out;
  out.reserve(dataLen * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLen; ++i) {
    std::uint8_t v = table[static_cast<unsigned char>(text[i])];
    if (v == kNotInAlphabet) return fail(invalidAt(i));
    // At most 12 bits are pending here; the mask drops bits already written out.
    acc = (acc << 6 | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Unused low bits of the last character must be zero, so each byte string has
  // exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail(invalidAt(dataLen - 1));
  return out;
}

}  // namespace varlo::base64
