// The tests' token signer on Windows: the same Ed25519 key pair as the OpenSSL one
// of tests/support/file_tokens.cpp, held by libgcrypt (linked in for the crypto).
#include <gcrypt.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "base/base64.h"
#include "base/json.h"
#include "crypto/random.h"
#include "support/file_tokens.h"

namespace varlo::testsupport {

namespace {

// libgcrypt has to be set up before its first use, with the version check first and the finishing
// call last. The once flag lets each signer call this, from several threads too.
void startGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::gcry_check_version(nullptr);
    ::gcry_control(GCRYCTL_DISABLE_SECMEM, 0);  // test keys only
    ::gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// The bytes of the first value under `token` in `s`.
std::string tokenBytes(gcry_sexp_t s, const char* token) {
  gcry_sexp_t t = ::gcry_sexp_find_token(s, token, 0);
  if (t == nullptr) throw std::runtime_error(std::string("no ") + token);
  std::size_t n = 0;
  // Index 0 of the list is the token's name, so its value is at 1. The pointer leads into t, which
  // is why the bytes are copied out before t is released.
  const char* data = ::gcry_sexp_nth_data(t, 1, &n);
  std::string out(data != nullptr ? data : "", data != nullptr ? n : 0);
  ::gcry_sexp_release(t);
  return out;
}

}  // namespace

struct TokenSigner::Key {
  std::vector<std::uint8_t> seed;
  std::vector<std::uint8_t> pub;
  gcry_sexp_t sexp = nullptr;
  // Releasing a null expression does nothing, so a constructor that throws before building the key
  // can still destroy this object.
  ~Key() { ::gcry_sexp_release(sexp); }
};

// The seed is drawn inside the delegation, so a failure throws before any key object exists.
TokenSigner::TokenSigner() : TokenSigner([] {
  auto seed = crypto::randomBytes(32);
  if (!seed) throw std::runtime_error("no random bytes");
  return *seed;
}()) {}

TokenSigner::TokenSigner(const std::vector<std::uint8_t>& seed) : key_(std::make_unique<Key>()) {
  startGcrypt();
  if (seed.size() != 32) throw std::runtime_error("bad ed25519 seed");
  key_->seed = seed;
  // Each %b takes two arguments, an int length and then a pointer, hence the cast.
  if (::gcry_sexp_build(&key_->sexp, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                        static_cast<int>(seed.size()), seed.data()) != 0) {
    throw std::runtime_error("bad ed25519 seed");
  }
  gcry_ctx_t ctx = nullptr;
  if (::gcry_mpi_ec_new(&ctx, key_->sexp, nullptr) != 0) throw std::runtime_error("no curve");
  // Computes the public point from the secret and returns it in the compact EdDSA encoding. The
  // last argument asks for a separate copy, so the context can be released before q is read.
  gcry_mpi_t q = ::gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  ::gcry_ctx_release(ctx);
  if (q == nullptr) throw std::runtime_error("no public key");
  unsigned int bits = 0;
  const void* p = ::gcry_mpi_get_opaque(q, &bits);
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  // The length comes in bits and is rounded up to bytes: 256 bits give (256 + 7) / 8 = 32.
  key_->pub.assign(bytes, bytes + (bits + 7) / 8);
  ::gcry_mpi_release(q);
}

// Defined here because destroying the unique_ptr needs the complete Key type, which only this file
// has.
TokenSigner::~TokenSigner() = default;

std::vector<std::uint8_t> TokenSigner::publicKey() const {
  return key_->pub;
}

std::string TokenSigner::sign(std::string_view message) const {
  gcry_sexp_t data = nullptr;
  if (::gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) != 0) {
    throw std::runtime_error("ed25519 signing failed");
  }
  gcry_sexp_t sig = nullptr;
  // The result is kept in a variable so that data is released before a failure throws.
  gcry_error_t err = ::gcry_pk_sign(&sig, data, key_->sexp);
  ::gcry_sexp_release(data);
  if (err != 0) throw std::runtime_error("ed25519 signing failed");
  std::string r = tokenBytes(sig, "r");
  std::string s = tokenBytes(sig, "s");
  ::gcry_sexp_release(sig);
  // Both halves are 32 bytes; a value with leading zeros may come out shorter.
  if (r.size() > 32 || s.size() > 32) throw std::runtime_error("ed25519 signing failed");
  return std::string(32 - r.size(), '\0') + r + std::string(32 - s.size(), '\0') + s;
}

std::string TokenSigner::token(std::string_view payload) const {
  // The signature covers the payload itself, not its base64 text. The payload is not checked,
  // which lets tests sign text that is not JSON.
  return base64::RawURL.encode(payload) + "." + base64::RawURL.encode(sign(payload));
}

std::string TokenSigner::token(const filetoken::Claims& claims) const {
  return token(json::encode(claims));
}

filetoken::Claims claimsFor(const std::string& ip, std::vector<filetoken::Root> roots,
                            const std::string& user) {
  filetoken::Claims c;
  c.IP = ip;
  c.User = user;
  c.Roots = std::move(roots);
  // Takes the real clock plus one hour, so these claims suit code that checks against the current
  // time and not against a fixed one.
  c.Exp = std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count() +
          3600;
  return c;
}

}  // namespace varlo::testsupport
