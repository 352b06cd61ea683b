/*
 * Implements the streaming digest on Windows CNG. Each computation has its own hash object,
 * created from a provider that the whole process shares. update() feeds that object, and finish()
 * reads the result, destroys the object and creates the next one. Failures end in die(), which
 * aborts the process. A moved-from digest holds a null handle and may only be destroyed or
 * assigned to.
 */
#include "crypto/digest.h"

#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace varlo::crypto::detail {

namespace {

const char* nameOf(Algorithm a) {
  return a == Algorithm::kSha256 ? "SHA256" : "MD5";
}

[[noreturn]] void die(Algorithm algorithm, const char* step, NTSTATUS status = 0) {
  std::fprintf(stderr, "crypto: %s %s failed: 0x%08lx\n", nameOf(algorithm), step,
               static_cast<unsigned long>(status));
  std::abort();
}

BCRYPT_HASH_HANDLE handleOf(void* p) {
  return static_cast<BCRYPT_HASH_HANDLE>(p);
}

// The algorithm providers are opened once per process and kept.
BCRYPT_ALG_HANDLE providerOf(Algorithm a) {
  auto open = [](const wchar_t* id) {
    BCRYPT_ALG_HANDLE h = nullptr;
    // A failed open is stored as null, so the process aborts only when that algorithm is actually
    // requested.
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, id, nullptr, 0))) h = nullptr;
    return h;
  };
  static BCRYPT_ALG_HANDLE sha256 = open(BCRYPT_SHA256_ALGORITHM);
  static BCRYPT_ALG_HANDLE md5 = open(BCRYPT_MD5_ALGORITHM);
  BCRYPT_ALG_HANDLE h = a == Algorithm::kSha256 ? sha256 : md5;
  if (h == nullptr) die(a, "open");
  return h;
}

void* start(Algorithm algorithm) {
  BCRYPT_HASH_HANDLE h = nullptr;
  // With no buffer given for the hash object, CNG allocates its memory itself and frees it in
  // BCryptDestroyHash.
  NTSTATUS status = ::BCryptCreateHash(providerOf(algorithm), &h, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) die(algorithm, "init", status);
  return h;
}

void destroy(void* ctx) {
  // The handle is null after a move, so destroying a moved-from digest does nothing.
  if (ctx != nullptr) ::BCryptDestroyHash(handleOf(ctx));
}

}  // namespace

Digest::Digest(Algorithm algorithm) : ctx_(start(algorithm)), algorithm_(algorithm) {}

Digest::~Digest() {
  destroy(ctx_);
}

Digest::Digest(Digest&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), algorithm_(other.algorithm_) {}

Digest& Digest::operator=(Digest&& other) noexcept {
  if (this != &other) {
    destroy(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    algorithm_ = other.algorithm_;
  }
  return *this;
}

void Digest::update(ByteView bytes) {
  if (ctx_ == nullptr) die(algorithm_, "use after move");
  while (!bytes.empty()) {
    // CNG takes a 32-bit length, so larger input is fed in pieces: 5 GiB goes in as 4294967295
    // bytes and then 1073741825.
    auto chunk = std::min<std::size_t>(bytes.size(), ULONG_MAX);
    // BCryptHashData takes a non-const pointer but only reads the bytes.
    NTSTATUS status = ::BCryptHashData(handleOf(ctx_), const_cast<PUCHAR>(bytes.data()),
                                       static_cast<ULONG>(chunk), 0);
    if (!BCRYPT_SUCCESS(status)) die(algorithm_, "update", status);
    bytes = bytes.subspan(chunk);
  }
}

void Digest::finish(std::uint8_t* out, std::size_t size) {
  if (ctx_ == nullptr) die(algorithm_, "use after move");
  DWORD length = 0;
  ULONG got = 0;
  NTSTATUS status = ::BCryptGetProperty(handleOf(ctx_), BCRYPT_HASH_LENGTH,
                                        reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0);
  // BCryptFinishHash needs the exact digest length, 32 bytes for SHA-256 and 16 for MD5, so a
  // differing buffer size stops here before anything is written.
  if (!BCRYPT_SUCCESS(status) || length != size) die(algorithm_, "final", status);
  status = ::BCryptFinishHash(handleOf(ctx_), out, static_cast<ULONG>(size), 0);
  if (!BCRYPT_SUCCESS(status)) die(algorithm_, "final", status);
  // A finished hash object cannot be used again: a new one starts over.
  destroy(std::exchange(ctx_, nullptr));
  // start() does not return on failure, so the handle is valid again once finish() returns.
  ctx_ = start(algorithm_);
}

}  // namespace varlo::crypto::detail
