/*
 * Creates Ed25519 keys through OpenSSL and turns payloads into signed tokens: base64url payload, a
 * dot, base64url signature. Claims become JSON first and then take the same path as any other
 * payload. The signature covers the raw payload bytes, not their base64 text. OpenSSL failures
 * surface as std::runtime_error.
 */
#include "support/file_tokens.h"

#include <openssl/evp.h>

#include <chrono>
#include <stdexcept>

#include "base/base64.h"
#include "base/json.h"

namespace varlo::testsupport {

struct TokenSigner::Key {
  EVP_PKEY* pkey = nullptr;
  // EVP_PKEY_free accepts null, so a constructor that throws before a key exists still cleans up
  // correctly.
  ~Key() { EVP_PKEY_free(pkey); }
};

TokenSigner::TokenSigner() : key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_->pkey) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(ctx);
}

TokenSigner::TokenSigner(const std::vector<std::uint8_t>& seed) : key_(std::make_unique<Key>()) {
  // OpenSSL returns null for a seed that is not 32 bytes long, which ends in the exception below.
  key_->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key_->pkey == nullptr) throw std::runtime_error("bad ed25519 seed");
}

// Defined here because unique_ptr needs the complete Key to delete it.
TokenSigner::~TokenSigner() = default;

std::vector<std::uint8_t> TokenSigner::publicKey() const {
  std::vector<std::uint8_t> out(32);
  std::size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey, out.data(), &n) != 1) {
    throw std::runtime_error("no public key");
  }
  out.resize(n);
  return out;
}

std::string TokenSigner::sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t n = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL signs with it in
  // one call, without separate update and final steps.
  bool ok =
      md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("ed25519 signing failed");
  sig.resize(n);
  return sig;
}

std::string TokenSigner::token(std::string_view payload) const {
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
  // Exp counts Unix seconds: at 1000 it would be 4600.
  c.Exp = std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count() +
          3600;
  return c;
}

}  // namespace varlo::testsupport
