// The portal's secrets: technicians' password hashes (scrypt), one-time codes
// (TOTP, RFC 6238: HMAC-SHA1, 30-second steps, 6 digits), bearer tokens stored only
// as digests, and the Ed25519 key that signs file tokens.
//
// Thread-safety: the free functions keep no state; a FileKey is immutable after
// construction and may sign from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filetoken/filetoken.h"

namespace varlo::portal {

// scrypt cost of new password hashes: N = 2^15, r = 8, p = 1 (32 MiB, about 0.1 s).
struct ScryptCost {
  int log2N = 15;
  int r = 8;
  int p = 1;
};

// hashPassword returns "scrypt$<log2N>$<r>$<p>$<salt>$<hash>" (base64, 16-byte salt,
// 32-byte hash).
[[nodiscard]] Result<std::string> hashPassword(std::string_view password, ScryptCost cost = {});
// checkPassword tells whether `password` matches `stored` (in constant time for the
// digest comparison); a malformed stored text never matches.
bool checkPassword(std::string_view password, std::string_view stored);

// Base32 of RFC 4648 without padding (authenticator apps' secret form).
std::string base32Encode(std::string_view bytes);
[[nodiscard]] Result<std::string> base32Decode(std::string_view text);

inline constexpr std::int64_t kTotpStep = 30;
inline constexpr int kTotpDigits = 6;

// hotp: the RFC 4226 code of `counter` with `digits` digits (HMAC-SHA1).
std::string hotp(std::string_view key, std::uint64_t counter, int digits = kTotpDigits);
// totpCode: the code of the step holding `unixSeconds`.
std::string totpCode(std::string_view key, std::int64_t unixSeconds, int digits = kTotpDigits);
// totpMatch: the step (within one step of drift either way) whose code equals `code`,
// or nullopt. Only steps after `lastUsedStep` count, so a code is used once.
std::optional<std::int64_t> totpMatch(std::string_view key, std::string_view code,
                                      std::int64_t unixSeconds, std::int64_t lastUsedStep);
// The otpauth:// address authenticator apps read (issuer "Varlo").
std::string otpauthUri(std::string_view email, std::string_view base32Secret);

// A new bearer secret: `bytes` random bytes as unpadded base64url.
[[nodiscard]] Result<std::string> newSecret(std::size_t bytes = 32);
// The digest under which a bearer secret is stored (lowercase hex SHA-256).
std::string secretDigest(std::string_view secret);

// Secrets the portal must give back (remote-control passwords, device passwords, the
// file-token key) are kept sealed: AES-256-GCM under a key kept in its own file, so
// the database alone (a copy, a backup) does not reveal them. Sealed text:
// "v1." + base64(12-byte nonce, ciphertext, 16-byte tag); `label` is bound to it as
// associated data, so a sealed value cannot be moved to another kind of field.
class SecretBox {
 public:
  // The key file's name in the data folder.
  static constexpr const char* kKeyFile = "secrets.key";
  // Loads the key of `dir`, making it at first start (owner-only, written completely
  // before it is renamed into place).
  [[nodiscard]] static Result<SecretBox> open(const std::string& dir);
  explicit SecretBox(std::string key) : key_(std::move(key)) {}

  // "" stays "".
  [[nodiscard]] Result<std::string> seal(std::string_view label, std::string_view plain) const;
  [[nodiscard]] Result<std::string> unseal(std::string_view label, std::string_view sealed) const;

 private:
  std::string key_;  // 32 bytes
};

// The Ed25519 key pair that signs file tokens.
class FileKey {
 public:
  // The key pair of a 32-byte seed.
  [[nodiscard]] static Result<std::unique_ptr<FileKey>> fromSeed(std::string_view seed);
  ~FileKey();
  FileKey(const FileKey&) = delete;
  FileKey& operator=(const FileKey&) = delete;

  // The 32-byte public key, and its standard base64 form (the manifest's "filesKey").
  const std::vector<std::uint8_t>& publicKey() const { return pub_; }
  std::string publicKeyBase64() const;
  // The token text of `claims`: base64url(JSON) "." base64url(signature of the JSON).
  [[nodiscard]] Result<std::string> token(const filetoken::Claims& claims) const;

 private:
  FileKey() = default;
  void* pkey_ = nullptr;  // the crypto library's key, hidden from callers
  std::vector<std::uint8_t> pub_;
};

}  // namespace varlo::portal
