#include "crypto/des.h"

#include <windows.h>

#include <bcrypt.h>

#include <array>
#include <memory>

namespace varlo::crypto {

namespace {

Error cngError(const char* step, NTSTATUS status) {
  return errorf("chiffrement DES : {} : code 0x{:08x}", step, static_cast<std::uint32_t>(status));
}

struct ProviderClose {
  void operator()(BCRYPT_ALG_HANDLE h) const { ::BCryptCloseAlgorithmProvider(h, 0); }
};
struct KeyDestroy {
  void operator()(BCRYPT_KEY_HANDLE h) const { ::BCryptDestroyKey(h); }
};

}  // namespace

Result<DesBlock> desEncryptBlock(const DesKey& key, const DesBlock& block) {
  // Three-key DES in EDE mode with the same key three times computes
  // E(K, D(K, E(K, x))) = E(K, x): single DES, from an algorithm every system's
  // CNG has (Wine's has no single DES).
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_3DES_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(cngError("algorithme 3DES indisponible", status));
  std::unique_ptr<void, ProviderClose> algOwned(alg);
  // The key object lives in memory the system allocates and wipes when it is destroyed.
  std::array<std::uint8_t, 24> keyCopy{};
  for (std::size_t i = 0; i < keyCopy.size(); ++i) keyCopy[i] = key[i % key.size()];
  BCRYPT_KEY_HANDLE handle = nullptr;
  status = ::BCryptGenerateSymmetricKey(alg, &handle, nullptr, 0, keyCopy.data(),
                                        static_cast<ULONG>(keyCopy.size()), 0);
  ::SecureZeroMemory(keyCopy.data(), keyCopy.size());
  if (!BCRYPT_SUCCESS(status)) return fail(cngError("initialisation", status));
  std::unique_ptr<void, KeyDestroy> keyOwned(handle);

  DesBlock in = block;
  DesBlock out{};
  ULONG written = 0;
  // One block in CBC mode (the provider's default, which every CNG has) from a zero
  // initial vector: E(K, 0 xor x) = E(K, x), the block alone as ECB gives it.
  std::array<std::uint8_t, 8> iv{};
  status = ::BCryptEncrypt(handle, in.data(), static_cast<ULONG>(in.size()), nullptr, iv.data(),
                           static_cast<ULONG>(iv.size()), out.data(),
                           static_cast<ULONG>(out.size()), &written, 0);
  if (!BCRYPT_SUCCESS(status) || written != out.size()) return fail(cngError("chiffrement", status));
  return out;
}

}  // namespace varlo::crypto
