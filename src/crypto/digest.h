// Streaming message digests: SHA-256 (installer checks) and MD5 (the PJLink
// password challenge). Feed any number of pieces with update(), then finish().
//
// The digests are always present in the crypto library; a failure inside it
// (out of memory, a crypto library without the algorithm) is a broken installation,
// not a condition callers can handle, so it ends the program with a message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace varlo::crypto {

namespace detail {

enum class Algorithm { kSha256, kMd5 };

// One digest computation of the crypto library.
class Digest {
 public:
  explicit Digest(Algorithm algorithm);
  ~Digest();
  Digest(Digest&& other) noexcept;
  Digest& operator=(Digest&& other) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(ByteView bytes);
  // Writes the digest (exactly `size` bytes) and starts a new computation.
  void finish(std::uint8_t* out, std::size_t size);

 private:
  void* ctx_ = nullptr;  // the library's digest context, hidden from callers
  Algorithm algorithm_;
};

}  // namespace detail

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

class Sha256 {
 public:
  Sha256() : d_(detail::Algorithm::kSha256) {}
  void update(ByteView bytes) { d_.update(bytes); }
  void update(std::string_view text) { d_.update(asBytes(text)); }
  // The digest of everything fed so far; the object then starts over, empty.
  Sha256Digest finish() {
    Sha256Digest out;
    d_.finish(out.data(), out.size());
    return out;
  }

 private:
  detail::Digest d_;
};

class Md5 {
 public:
  Md5() : d_(detail::Algorithm::kMd5) {}
  void update(ByteView bytes) { d_.update(bytes); }
  void update(std::string_view text) { d_.update(asBytes(text)); }
  // The digest of everything fed so far; the object then starts over, empty.
  Md5Digest finish() {
    Md5Digest out;
    d_.finish(out.data(), out.size());
    return out;
  }

 private:
  detail::Digest d_;
};

// One-shot forms.
Sha256Digest sha256(ByteView bytes);
inline Sha256Digest sha256(std::string_view text) {
  return sha256(asBytes(text));
}
Md5Digest md5(ByteView bytes);
inline Md5Digest md5(std::string_view text) {
  return md5(asBytes(text));
}

// The digest as lowercase hexadecimal text (64 and 32 characters).
inline std::string sha256Hex(std::string_view text) {
  return toHex(sha256(text));
}
inline std::string md5Hex(std::string_view text) {
  return toHex(md5(text));
}

}  // namespace varlo::crypto
