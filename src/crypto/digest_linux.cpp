/*
 * Implements the streaming digest on OpenSSL's EVP interface. The constructor allocates and
 * initialises a context, update() feeds it, and finish() reads the result and initialises the same
 * context again. Library failures end in die(), which aborts the process. A move leaves the source
 * with a null context, which update() and finish() refuse.
 */
#include "crypto/digest.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace varlo::crypto::detail {

namespace {

const char* nameOf(Algorithm a) {
  return a == Algorithm::kSha256 ? "SHA256" : "MD5";
}

[[noreturn]] void die(Algorithm algorithm, const char* step) {
  std::fprintf(stderr, "crypto: %s %s failed: %s\n", nameOf(algorithm), step,
               ERR_error_string(ERR_get_error(), nullptr));
  std::abort();
}

EVP_MD_CTX* ctxOf(void* p) {
  return static_cast<EVP_MD_CTX*>(p);
}

// The algorithm objects are fetched once per process and kept.
const EVP_MD* algorithmOf(Algorithm a) {
  // Both algorithms are fetched on the first call, whichever one is asked for; static
  // initialisation runs once even when threads race here.
  static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const EVP_MD* md = a == Algorithm::kSha256 ? sha256 : md5;
  if (md == nullptr) die(a, "fetch");
  return md;
}

void start(void* ctx, Algorithm algorithm) {
  if (EVP_DigestInit_ex2(ctxOf(ctx), algorithmOf(algorithm), nullptr) != 1) {
    die(algorithm, "init");
  }
}

}  // namespace

Digest::Digest(Algorithm algorithm) : ctx_(EVP_MD_CTX_new()), algorithm_(algorithm) {
  if (ctx_ == nullptr) die(algorithm, "allocation");
  start(ctx_, algorithm_);
}

Digest::~Digest() {
  EVP_MD_CTX_free(ctxOf(ctx_));
}

Digest::Digest(Digest&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), algorithm_(other.algorithm_) {}

Digest& Digest::operator=(Digest&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctxOf(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
    algorithm_ = other.algorithm_;
  }
  return *this;
}

void Digest::update(ByteView bytes) {
  if (ctx_ == nullptr) die(algorithm_, "use after move");
  // An empty view may hold a null pointer, and it adds nothing to the digest anyway.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctxOf(ctx_), bytes.data(), bytes.size()) != 1) die(algorithm_, "update");
}

void Digest::finish(std::uint8_t* out, std::size_t size) {
  if (ctx_ == nullptr) die(algorithm_, "use after move");
  unsigned int len = 0;
  // The size is compared before the final call, which writes a whole digest: a SHA-256 context
  // would put 32 bytes into a 16-byte buffer.
  if (static_cast<std::size_t>(EVP_MD_CTX_get_size(ctxOf(ctx_))) != size ||
      EVP_DigestFinal_ex(ctxOf(ctx_), out, &len) != 1 || len != size) {
    die(algorithm_, "final");
  }
  start(ctx_, algorithm_);
}

}  // namespace varlo::crypto::detail
