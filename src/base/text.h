// Small text helpers shared by every module: quote() renders a text the way log
// lines and error messages show names ("%q"), plus ASCII case folding, trimming and
// UTF-8 decoding with the replacement rules the JSON layer also uses.
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varlo {

// quote renders `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t
// \v, other control characters and DEL as \xNN, each byte that is not part of valid
// UTF-8 as \xNN, non-printable characters (separators, format characters, private
// use, non-characters) as \uNNNN or \UNNNNNNNN; printable UTF-8 is kept as it is.
// Unassigned code points count as printable here.
std::string quote(std::string_view s);

// equalFold tells whether `a` and `b` are equal when ASCII letters are compared
// without regard to case (other bytes must match exactly).
bool equalFold(std::string_view a, std::string_view b);

// toLowerAscii returns `s` with the ASCII letters A-Z lowered.
std::string toLowerAscii(std::string_view s);

// hexDigitValue gives the value of one hexadecimal digit (either case), or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// trimSpace returns `s` without leading and trailing ASCII white space
// (space, \t, \n, \v, \f, \r).
std::string_view trimSpace(std::string_view s);

// The replacement character written in place of invalid UTF-8.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// A decoded character and the number of bytes it took.
struct Rune {
  char32_t value;
  std::size_t size;
};

// decodeRune decodes the first UTF-8 character of `s`. Invalid or truncated input
// (overlong forms, surrogates, values above U+10FFFF, stray continuation bytes)
// gives {kReplacementChar, 1}, so the caller moves on by one byte; an empty `s`
// gives {kReplacementChar, 0}.
Rune decodeRune(std::string_view s);

// isValidUTF8 tells whether `s` is entirely valid UTF-8.
bool isValidUTF8(std::string_view s);

// appendRune appends the UTF-8 form of `r` to `out` (kReplacementChar for a
// surrogate or a value above U+10FFFF).
void appendRune(std::string& out, char32_t r);

}  // namespace varlo
