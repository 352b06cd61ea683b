// Base64 in the four forms the system meets: the standard and the URL-safe alphabet,
// each with and without "=" padding (Go's StdEncoding, RawStdEncoding, URLEncoding,
// RawURLEncoding). Decoding is strict: one canonical text per byte string, no white
// space, no mixing of alphabets or padding styles. Encodings are immutable constants,
// safe to use from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varlo::base64 {

// Every decoding failure wraps ErrInvalid.
extern const Error ErrInvalid;

enum class Alphabet {
  standard,  // A-Z a-z 0-9 + /
  urlSafe,   // A-Z a-z 0-9 - _
};

class Encoding {
 public:
  constexpr Encoding(Alphabet alphabet, bool padded) : alphabet_(alphabet), padded_(padded) {}

  // encode returns the base64 text of `data`.
  std::string encode(std::string_view data) const;

  // decode returns the bytes of `text`. It fails with ErrInvalid (naming the offending
  // byte position) on a character outside the alphabet, white space, padding that is
  // missing, misplaced or present in an unpadded encoding, a truncated text, or
  // unused trailing bits that are not zero.
  Result<std::string> decode(std::string_view text) const;

  Alphabet alphabet() const { return alphabet_; }
  bool padded() const { return padded_; }

 private:
  Alphabet alphabet_;
  bool padded_;
};

inline constexpr Encoding Std{Alphabet::standard, true};
inline constexpr Encoding RawStd{Alphabet::standard, false};
inline constexpr Encoding URL{Alphabet::urlSafe, true};
inline constexpr Encoding RawURL{Alphabet::urlSafe, false};

}  // namespace varlo::base64
