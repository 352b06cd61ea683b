/*
 * Verifies Ed25519 signatures with OpenSSL. parse() turns the raw key bytes into a key object held
 * behind a shared pointer, and verify() uses it with a context of its own. The one-shot function
 * chains the two.
 */
#include "crypto/ed25519.h"

#include <memory>

#include <openssl/evp.h>

namespace varlo::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

struct Ed25519PublicKey::Impl {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

std::optional<Ed25519PublicKey> Ed25519PublicKey::parse(ByteView publicKey) {
  if (publicKey.size() != kEd25519PublicKeySize) return std::nullopt;
  auto impl = std::make_shared<Impl>();
  impl->key.reset(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!impl->key) return std::nullopt;
  return Ed25519PublicKey(std::move(impl));
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  // Tested first so that a signature of the wrong length does not cost a key parse.
  if (signature.size() != kEd25519SignatureSize) return false;
  auto key = Ed25519PublicKey::parse(publicKey);
  return key && key->verify(message, signature);
}

bool Ed25519PublicKey::verify(ByteView message, ByteView signature) const {
  // The pointer is null once the key object has been moved from.
  if (!impl_ || signature.size() != kEd25519SignatureSize) return false;
  EVP_PKEY* key = impl_->key.get();
  // A fresh context per call keeps the verification state local, so concurrent calls share only
  // the parsed key.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Ed25519 hashes internally: no digest is named, and the message goes in one piece.
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1) {
    return false;
  }
  // The library wants a valid pointer even for an empty message.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
  // A mismatch returns 0 and other errors may return a negative value, so only 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

}  // namespace varlo::crypto
