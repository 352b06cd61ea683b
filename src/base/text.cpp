/*
 * Decodes, checks, writes and escapes UTF-8, and folds or trims ASCII text. decodeRune() is the
 * base: isValidUTF8() and quote() step through a text by the size it returns, and tell an error
 * from a genuine U+FFFD by that size, 1 against 3. The steps cannot stall, since the size is at
 * least 1 while text remains. The folding and trimming helpers work byte by byte and leave
 * non-ASCII bytes alone.
 */
#include "base/text.h"

#include <array>
#include <utility>

namespace varlo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Ranges of characters that quote() escapes although they are valid: spaces other
// than U+0020, line and paragraph separators, format characters, private use and
// non-characters. Sorted, inclusive.
constexpr std::array<std::pair<char32_t, char32_t>, 29> kNotPrintable{{
    {0x0080, 0x00A0},     {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},     {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},     {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},     {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},     {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD},   {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},   {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD},
}};

bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  // ASCII is settled here, so the table is scanned only for characters from U+0080 up.
  if (r < 0x80) return true;
  // Every plane's last two code points are non-characters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const auto& [lo, hi] : kNotPrintable) {
    if (r >= lo && r <= hi) return false;
  }
  return true;
}

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void appendHexRune(std::string& out, char32_t r) {
  int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

}  // namespace

Rune decodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr Rune bad{kReplacementChar, 1};
  // The accepted range of the second byte depends on the first, which rules out
  // overlong forms, surrogates and values above U+10FFFF.
  std::size_t size;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms: C1 BF would spell U+007F.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    // E0 9F BF would spell U+07FF, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 80 would spell the surrogate U+D800.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    // F0 8F BF BF would spell U+FFFF, which fits in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would spell 0x110000, one past the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // A cut-off character costs one byte per call: for E2 82 the caller gets an error at E2, then
  // another at the stray 82.
  if (s.size() < size) return bad;
  auto b1 = static_cast<unsigned char>(s[1]);
  if (!inRange(b1, lo, hi)) return bad;
  // The mask keeps the first byte's payload: 0x1F, 0x0F or 0x07 for sizes 2, 3 and 4. For E2 82
  // AC, r is 0x82 here and 0x20AC after the loop.
  char32_t r = (b0 & (0xFF >> (size + 1))) << 6 | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!inRange(b, 0x80, 0xBF)) return bad;
    r = r << 6 | (b & 0x3F);
  }
  return {r, size};
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    if (r.value == kReplacementChar && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

void appendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: the upper bits give 3, the lower six 0x29.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    if (r.value == kReplacementChar && r.size == 1) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    // The source bytes are kept so that a printable character is copied as it stood, without being
    // encoded again.
    std::string_view bytes = s.substr(i, r.size);
    i += r.size;
    // In these cases `continue` resumes the outer loop; only the default reaches the printable
    // test below.
    switch (r.value) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintable(r.value)) {
      out += bytes;
    } else if (r.value < 0x20 || r.value == 0x7F) {
      appendHexByte(out, static_cast<unsigned char>(r.value));
    } else {
      appendHexRune(out, r.value);
    }
  }
  out += '"';
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    // Only A-Z is lowered, rather than clearing a bit, so '[' and '{', which also differ by 0x20,
    // stay distinct.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result points into the memory of `s` and is valid only as long as that is.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  // Blank text must leave here, because substr() throws when its start is npos.
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace varlo
