#include "crypto/des.h"

#include <algorithm>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace varlo::crypto {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};

// Key material on the stack, wiped on every way out.
struct WipedKey {
  std::array<std::uint8_t, 24> bytes{};
  ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Error cryptoError(const char* step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  return errorf("chiffrement DES : {} : {}", step,
                code != 0 ? ERR_error_string(code, nullptr) : "erreur inconnue");
}

}  // namespace

Result<DesBlock> desEncryptBlock(const DesKey& key, const DesBlock& block) {
  // Single DES lives in the crypto library's legacy module, which is not loaded by
  // default. Three-key DES in EDE mode with the same key three times computes
  // E(K, D(K, E(K, x))) = E(K, x): single DES, from the default module.
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
      EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr));
  if (!cipher) return fail(cryptoError("algorithme DES-EDE3-ECB indisponible"));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(cryptoError("allocation"));

  WipedKey tripleKey;
  for (int i = 0; i < 3; ++i) std::copy(key.begin(), key.end(), tripleKey.bytes.begin() + 8 * i);

  if (EVP_EncryptInit_ex2(ctx.get(), cipher.get(), tripleKey.bytes.data(), nullptr, nullptr) != 1) {
    return fail(cryptoError("initialisation"));
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  DesBlock out{};
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, block.data(),
                        static_cast<int>(block.size())) != 1 ||
      len != static_cast<int>(out.size())) {
    return fail(cryptoError("chiffrement"));
  }
  int tail = 0;
  std::array<std::uint8_t, 8> rest{};
  if (EVP_EncryptFinal_ex(ctx.get(), rest.data(), &tail) != 1 || tail != 0) {
    return fail(cryptoError("fin du chiffrement"));
  }
  return out;
}

}  // namespace varlo::crypto
