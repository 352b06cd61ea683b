// The Linux stand-in for the user's data protection: AES-256-GCM under a random key of
// the user, kept owner-only in "session.key" beside the sealed file. A sealed text is
// a 12-byte nonce, the ciphertext and the 16-byte tag; a text sealed under another
// account's key, or damaged, fails the tag check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "client/session.h"
#include "crypto/random.h"
#include "platform/fd.h"
#include "platform/file_replace.h"
#include "platform/paths.h"

namespace varlo::client {

namespace {

constexpr const char* kKeyFile = "session.key";
// AES-256 takes a key of 256 / 8 = 32 bytes; readKey refuses a file of any other size.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Ties a sealed text to its use.
constexpr std::string_view kAad = "varlo session";

using Key = std::array<unsigned char, kKeySize>;

std::string keyPath(const std::string& dir) {
  return platform::joinPath(dir, {kKeyFile});
}

// The key file must be this user's own, and only theirs.
Result<Key> readKey(const std::string& dir) {
  auto path = keyPath(dir);
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
  // below use this descriptor, not the path, so the file checked is the file read.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(wrapf(errnoError(errno), "clé de session {} : %w", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(wrapf(errnoError(errno), "clé de session : %w"));
  // The mask 077 covers the group and other permission bits: 0600 & 077 is 0 and passes, 0640 &
  // 077 is 040 and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail("clé de session : le fichier n'appartient pas à cet utilisateur seul");
  if (st.st_size != static_cast<off_t>(kKeySize)) return fail("clé de session abîmée");
  Key key{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked, say 20 and then 12, so the loop goes on until the
  // key is full. An interrupted read is retried; an end of file before 32 bytes counts as damage.
  while (got < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("clé de session abîmée");
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// The key, made on first use. A key file that is missing or damaged is replaced (what
// it sealed could not be opened anyway); one that belongs to someone else is not.
Result<Key> keyForSealing(const std::string& dir) {
  auto key = readKey(dir);
  if (key) return key;
  struct stat st {};
  // lstat looks at the entry itself, not at a link's target. An entry of another account returns
  // readKey's error unchanged; a missing one, or the user's own with too wide a mode, goes on to
  // be replaced.
  if (::lstat(keyPath(dir).c_str(), &st) == 0 && st.st_uid != ::geteuid()) return key;
  Key fresh{};
  if (auto r = crypto::randomBytes(std::span<std::uint8_t>(fresh.data(), fresh.size())); !r)
    return fail(r.error());
  // The key must be stored before anything is sealed with it: a token sealed under a key that was
  // never written could not be opened at the next start.
  auto w = platform::replaceFile(
      keyPath(dir), std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()),
      {.mode = 0600, .sync = true});
  if (!w) return fail(wrap("clé de session : %w", w.error()));
  return fresh;
}

// Lets Cipher free the OpenSSL context on every way out of protect and unprotect.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// One error for a text that is too short and for one that fails the tag check, which cannot tell
// another key from damage.
const Error errSealed("données protégées illisibles (autre compte ou fichier abîmé)");

}  // namespace

Result<std::string> protect(const std::string& dir, std::string_view plain) {
  if (plain.empty()) return std::string();
  auto key = keyForSealing(dir);
  if (!key) return fail(key.error());
  // GCM ciphertext is as long as the plaintext, so a 40-byte token gives 12 + 40 + 16 = 68 bytes.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // The nonce is drawn anew for each sealing because the key is reused, and GCM loses its
  // protection when a nonce repeats under one key. It is stored in front, where unprotect finds
  // it.
  if (auto r = crypto::randomBytes(std::span<std::uint8_t>(bytes, kNonceSize)); !r)
    return fail(r.error());
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters and the chain stops at the first failure. The nonce length is set before the
  // key and nonce are given, kAad goes in with a null output so it is authenticated but not
  // written, and the tag can be fetched only after the final step.
  bool ok =
      c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key->data(), bytes) == 1 &&
      EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) == 1 &&
      EVP_EncryptUpdate(c.get(), bytes + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c.get(), bytes + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          bytes + kNonceSize + plain.size()) == 1;
  if (!ok) return fail("chiffrement de la session impossible");
  return out;
}

Result<std::string> unprotect(const std::string& dir, std::string_view sealed) {
  if (sealed.empty()) return std::string();
  // Fewer than 12 + 16 = 28 bytes cannot hold a nonce and a tag. The check also keeps the
  // subtraction for n from wrapping around.
  if (sealed.size() < kNonceSize + kTagSize) return fail(errSealed);
  // Uses readKey, not keyForSealing: opening must never make a key, since a new one could not open
  // this text.
  auto key = readKey(dir);
  if (!key) return fail(key.error());
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  std::size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  std::array<unsigned char, kTagSize> tag{};
  std::copy(bytes + kNonceSize + n, bytes + sealed.size(), tag.begin());
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  // Mirrors protect: the same kAad must be fed in or the tag will not match. The plaintext reaches
  // out before DecryptFinal checks the tag, so out may be returned only when the whole chain
  // succeeded.
  bool ok =
      c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key->data(), bytes) == 1 &&
      EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) == 1 &&
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        bytes + kNonceSize, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  if (!ok) return fail(errSealed);
  return out;
}

}  // namespace varlo::client
