/*
 * Makes and checks credentials: scrypt password hashes, one-time codes with their base32 secrets,
 * random secrets and their digests, encrypted strings and signed file tokens. A password record
 * carries its own cost and salt, and a sealed string its nonce and tag, so each can be read back
 * later without other stored parameters. SecretBox::open loads or creates the key that seal and
 * unseal share. FileKey::fromSeed builds the signing key that token uses.
 */
#include "portal/credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "crypto/bytes.h"
#include "crypto/digest.h"
#include "crypto/random.h"

namespace varlo::portal {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// A character's position is its 5-bit value: A to Z are 0 to 25 and 2 to 7 are 26 to 31. Encoder
// and decoder share this table.
constexpr const char* kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

Result<std::string> scrypt(std::string_view password, std::string_view salt, ScryptCost c) {
  std::string out(kHashBytes, '\0');
  std::uint64_t n = std::uint64_t{1} << c.log2N;
  // scrypt needs about 128 * N * r bytes and OpenSSL refuses to run above maxmem, so the limit is
  // twice that plus 1 MiB. For log2N = 15 and r = 8 the need is 32 MiB and the limit 65 MiB.
  std::uint64_t maxmem = 128 * n * static_cast<std::uint64_t>(c.r) * 2 + (1 << 20);
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n,
                     static_cast<std::uint64_t>(c.r), static_cast<std::uint64_t>(c.p), maxmem,
                     reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1) {
    return fail("scrypt indisponible");
  }
  return out;
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    // Empty parts are kept, so "a$$b" gives three parts and an empty text gives one. checkPassword
    // relies on this for its count of fields.
    parts.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool parseInt(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<std::string> hashPassword(std::string_view password, ScryptCost cost) {
  auto salt = crypto::randomBytes(kSaltBytes);
  if (!salt) return fail(salt.error());
  std::string saltText(salt->begin(), salt->end());
  auto h = scrypt(password, saltText, cost);
  if (!h) return fail(h.error());
  // The cost travels with the hash, so records made with an older cost still verify after the cost
  // changes. The base64 alphabet has no '$', which keeps the separator unambiguous.
  return fmt::format("scrypt${}${}${}${}${}", cost.log2N, cost.r, cost.p,
                     base64::RawStd.encode(saltText), base64::RawStd.encode(*h));
}

bool checkPassword(std::string_view password, std::string_view stored) {
  auto parts = splitOn(stored, '$');
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  ScryptCost c;
  if (!parseInt(parts[1], c.log2N) || !parseInt(parts[2], c.r) || !parseInt(parts[3], c.p)) {
    return false;
  }
  // Checked before scrypt runs: log2N becomes a shift count, and the three values together set the
  // memory and time that a stored record can demand.
  if (c.log2N < 1 || c.log2N > 22 || c.r < 1 || c.r > 32 || c.p < 1 || c.p > 16) return false;
  auto salt = base64::RawStd.decode(parts[4]);
  auto want = base64::RawStd.decode(parts[5]);
  // The expected hash must have the length that scrypt returns here, as the two are compared
  // whole.
  if (!salt || !want || want->size() != kHashBytes) return false;
  auto got = scrypt(password, *salt, c);
  if (!got) return false;
  // The comparison takes the same time wherever the first difference lies, so timing does not tell
  // how much of the hash matched.
  return crypto::equalConstantTime(crypto::asBytes(*got), crypto::asBytes(*want));
}

std::string base32Encode(std::string_view bytes) {
  std::string out;
  std::uint32_t buf = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // At most 4 bits wait from the previous byte, so 12 bits matter at a time; older ones may
    // shift out of the top harmlessly.
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kB32[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last bits are filled with zeros on the right and no '=' is added. The byte 0x66 gives
  // 01100 (M), then 110 filled to 11000 (Y): "MY".
  if (bits > 0) out += kB32[(buf << (5 - bits)) & 31];
  return out;
}

Result<std::string> base32Decode(std::string_view text) {
  std::string out;
  std::uint32_t buf = 0;
  int bits = 0;
  for (char ch : text) {
    // Padding ends the text; whatever follows it is not looked at.
    if (ch == '=') break;
    char u = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    // The length 32 leaves out the table's terminating zero, so a zero byte in the text is refused
    // like any other foreign character. Spaces are refused too.
    const char* at = std::char_traits<char>::find(kB32, 32, u);
    if (at == nullptr) return fail("secret base32 invalide");
    buf = (buf << 5) | static_cast<std::uint32_t>(at - kB32);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Fewer than 8 leftover bits are dropped without a check: "MY" holds 10 bits and gives one byte.
  return out;
}

std::string hotp(std::string_view key, std::uint64_t counter, int digits) {
  unsigned char msg[8];
  // HOTP signs the counter as eight bytes, most significant first, so the array is filled from its
  // end.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // The low four bits of the last byte choose where to read four bytes. The offset is at most 15,
  // so the read ends at byte 18 at the latest, inside the 20 bytes of SHA-1. Clearing the top bit
  // leaves a 31-bit value with no sign question.
  int off = mac[len - 1] & 0x0f;
  std::uint32_t bin = (static_cast<std::uint32_t>(mac[off] & 0x7f) << 24) |
                      (static_cast<std::uint32_t>(mac[off + 1]) << 16) |
                      (static_cast<std::uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  std::uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  // Zeros on the left are part of the code: a remainder of 42 with six digits is "000042".
  return fmt::format("{:0{}}", bin % mod, digits);
}

std::string totpCode(std::string_view key, std::int64_t unixSeconds, int digits) {
  return hotp(key, static_cast<std::uint64_t>(unixSeconds / kTotpStep), digits);
}

// Returns the time step whose code matched. The caller has to keep it and pass it as lastUsedStep
// next time, which is what makes a code usable once.
std::optional<std::int64_t> totpMatch(std::string_view key, std::string_view code,
                                      std::int64_t unixSeconds, std::int64_t lastUsedStep) {
  if (code.size() != static_cast<std::size_t>(kTotpDigits)) return std::nullopt;
  std::int64_t now = unixSeconds / kTotpStep;
  std::optional<std::int64_t> found;
  // The steps before and after the present one are accepted too, for clocks that differ a little.
  // With now = 100 and lastUsedStep = 100, only step 101 is still tried.
  for (std::int64_t step = now - 1; step <= now + 1; ++step) {
    if (step < 0 || step <= lastUsedStep) continue;
    std::string want = hotp(key, static_cast<std::uint64_t>(step));
    // The comparison stands before the test of found, and the loop does not stop at a match, so
    // the time taken does not show which step matched. The earliest matching step is kept.
    if (crypto::equalConstantTime(crypto::asBytes(want), crypto::asBytes(code)) && !found) {
      found = step;
    }
  }
  return found;
}

std::string otpauthUri(std::string_view email, std::string_view base32Secret) {
  std::string label;
  // Bytes are read as unsigned because isalnum is undefined for negative values. Other characters
  // are percent-encoded, so "a+b@x" becomes "a%2Bb@x". The secret goes in as given, since the
  // base32 alphabet needs no escaping.
  for (unsigned char c : std::string("Varlo:") + std::string(email)) {
    if (std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_' || c == '@' || c == ':') {
      label += static_cast<char>(c);
    } else {
      label += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("otpauth://totp/{}?secret={}&issuer=Varlo&algorithm=SHA1&digits={}&period={}",
                     label, base32Secret, kTotpDigits, kTotpStep);
}

Result<std::string> newSecret(std::size_t bytes) {
  auto r = crypto::randomBytes(bytes);
  if (!r) return fail(r.error());
  // The URL alphabet without padding can stand in a link as it is; 32 bytes give 43 characters.
  return base64::RawURL.encode(std::string(r->begin(), r->end()));
}

std::string secretDigest(std::string_view secret) {
  // No salt is used, so equal secrets give equal digests and a stored digest can be looked up
  // directly.
  return crypto::sha256Hex(secret);
}

Result<SecretBox> SecretBox::open(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::path path = fs::path(dir) / kKeyFile;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto key = base64::Std.decode(std::string_view(text).substr(0, text.find('\n')));
    // A key file that does not decode to 32 bytes is an error and is not replaced: under a new
    // key, everything sealed so far could no longer be opened.
    if (!key || key->size() != 32)
      return fail(fmt::format("clé des secrets illisible : {}", path.string()));
    return SecretBox(*key);
  }
  auto r = crypto::randomBytes(32);
  if (!r) return fail(r.error());
  std::string key(r->begin(), r->end());
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // Access is narrowed to the owner before the key is written. A failure stays in ec and is
    // tested below together with the stream.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
    out << base64::Std.encode(key) << "\n";
    out.flush();
    if (!out || ec) return fail(fmt::format("écriture de {} impossible", tmp.string()));
  }
  // The stream is closed by now, so the key file appears under its final name only when complete.
  fs::rename(tmp, path, ec);
  if (ec) return fail(fmt::format("écriture de {} impossible : {}", path.string(), ec.message()));
  return SecretBox(key);
}

Result<std::string> SecretBox::seal(std::string_view label, std::string_view plain) const {
  // An empty value stays empty, and unseal mirrors this, so "nothing stored" needs no key.
  if (plain.empty()) return std::string();
  // Each call draws a new nonce: GCM loses its protection when one is used twice with the same
  // key.
  auto nonce = crypto::randomBytes(12);
  if (!nonce) return fail(nonce.error());
  std::string out(nonce->begin(), nonce->end());
  // The layout is the nonce (12 bytes), the ciphertext, as long as the plain text, and the tag
  // (16). Five bytes of text take 33.
  out.resize(12 + plain.size() + 16);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // The chain stops at the first failing step. The label is fed in with no output buffer, so it is
  // authenticated but not stored: unseal must be given the same label, and a value moved under
  // another label does not open.
  bool ok =
      c != nullptr &&
      EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key_.data()), o) == 1 &&
      EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) == 1 &&
      EVP_EncryptUpdate(c, o + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c, o + 12 + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plain.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return fail("chiffrement impossible");
  return "v1." + base64::Std.encode(out);
}

Result<std::string> SecretBox::unseal(std::string_view label, std::string_view sealed) const {
  if (sealed.empty()) return std::string();
  if (!sealed.starts_with("v1.")) return fail("secret illisible");
  auto raw = base64::Std.decode(sealed.substr(3));
  // Anything shorter than nonce and tag is refused first, or the unsigned subtraction below would
  // wrap around.
  if (!raw || raw->size() < 12 + 16) return fail("secret illisible");
  std::size_t n = raw->size() - 12 - 16;
  std::string plain(n, '\0');
  auto* in = reinterpret_cast<unsigned char*>(raw->data());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // The tag is checked only by the final call, after plain was already filled, so plain may be
  // returned only when ok holds. A wrong key, a wrong label and altered data all give the same
  // error.
  bool ok =
      c != nullptr &&
      EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key_.data()), in) == 1 &&
      EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) == 1 &&
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, in + 12,
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, in + 12 + n) == 1 &&
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return fail("secret illisible");
  return plain;
}

Result<std::unique_ptr<FileKey>> FileKey::fromSeed(std::string_view seed) {
  // An Ed25519 private key is its 32-byte seed, so the same seed gives the same public key each
  // time.
  if (seed.size() != 32) return fail("clé de signature des jetons invalide");
  std::unique_ptr<FileKey> k(new FileKey());
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (p == nullptr) return fail("clé de signature des jetons invalide");
  // Handed over at once, so the destructor frees the key if a later step fails.
  k->pkey_ = p;
  k->pub_.resize(32);
  std::size_t n = k->pub_.size();
  if (EVP_PKEY_get_raw_public_key(p, k->pub_.data(), &n) != 1 || n != 32) {
    return fail("clé de signature des jetons invalide");
  }
  return k;
}

FileKey::~FileKey() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
}

std::string FileKey::publicKeyBase64() const {
  return base64::Std.encode(std::string(pub_.begin(), pub_.end()));
}

Result<std::string> FileKey::token(const filetoken::Claims& claims) const {
  std::string payload = json::encode(claims);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t n = sig.size();
  bool ok =
      md != nullptr &&
      EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) == 1 &&
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok || n != 64) return fail("signature du jeton impossible");
  // The signature covers the exact JSON bytes sent, so a reader must verify the decoded bytes and
  // not a re-encoded form. The dot is outside the base64 alphabet and splits the parts cleanly.
  return base64::RawURL.encode(payload) + "." + base64::RawURL.encode(sig);
}

}  // namespace varlo::portal
