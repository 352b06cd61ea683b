// Ed25519 on Windows through libgcrypt, linked in statically (the system's BCrypt
// has no Ed25519 on the Windows versions the service runs on).
#include "crypto/ed25519.h"

#include <gcrypt.h>

#include <array>
#include <climits>
#include <memory>

namespace varlo::crypto {

namespace {

// The library is set up once per process, before its first use.
bool ready() {
  static const bool ok = [] {
    if (!::gcry_check_version(GCRYPT_VERSION)) return false;
    ::gcry_control(GCRYCTL_DISABLE_SECMEM, 0);  // only public keys here
    ::gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ok;
}

struct SexpFree {
  void operator()(gcry_sexp_t s) const { ::gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// The group order L, little-endian: a signature's S must be below it.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool canonicalS(ByteView s) {
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;  // S == L
}

struct MpiFree {
  void operator()(gcry_mpi_t m) const { ::gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiFree>;

Mpi mpiFromHex(const char* hex) {
  gcry_mpi_t m = nullptr;
  if (::gcry_mpi_scan(&m, GCRYMPI_FMT_HEX, hex, 0, nullptr) != 0) return nullptr;
  return Mpi(m);
}

Mpi mpiNew() {
  return Mpi(::gcry_mpi_new(0));
}

// True when the 32 bytes encode a point of the curve: y (the low 255 bits) below
// p = 2^255 - 19, and x^2 = (y^2 - 1) / (d y^2 + 1) a square modulo p (Euler's
// criterion: its (p-1)/2-th power is 0 or 1); x = 0 with the sign bit set names no
// point either.
bool onCurve(ByteView encoded) {
  std::array<std::uint8_t, 32> big{};  // big-endian y, without the sign bit
  for (std::size_t i = 0; i < 32; ++i) big[i] = encoded[31 - i];
  bool sign = big[0] & 0x80;
  big[0] &= 0x7f;
  gcry_mpi_t raw = nullptr;
  if (::gcry_mpi_scan(&raw, GCRYMPI_FMT_USG, big.data(), big.size(), nullptr) != 0) return false;
  Mpi y(raw);
  auto p = mpiFromHex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
  auto d = mpiFromHex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
  auto halfP = mpiFromHex("3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff6");
  auto pMinus2 = mpiFromHex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeb");
  if (!p || !d || !halfP || !pMinus2 || ::gcry_mpi_cmp(y.get(), p.get()) >= 0) return false;
  auto y2 = mpiNew(), u = mpiNew(), v = mpiNew(), vInv = mpiNew(), x2 = mpiNew(), e = mpiNew();
  ::gcry_mpi_mulm(y2.get(), y.get(), y.get(), p.get());
  ::gcry_mpi_sub_ui(u.get(), y2.get(), 1);
  ::gcry_mpi_mod(u.get(), u.get(), p.get());
  ::gcry_mpi_mulm(v.get(), d.get(), y2.get(), p.get());
  ::gcry_mpi_add_ui(v.get(), v.get(), 1);
  ::gcry_mpi_mod(v.get(), v.get(), p.get());
  ::gcry_mpi_powm(vInv.get(), v.get(), pMinus2.get(), p.get());
  ::gcry_mpi_mulm(x2.get(), u.get(), vInv.get(), p.get());
  if (::gcry_mpi_cmp_ui(x2.get(), 0) == 0) return !sign;
  ::gcry_mpi_powm(e.get(), x2.get(), halfP.get(), p.get());
  return ::gcry_mpi_cmp_ui(e.get(), 1) == 0;
}

}  // namespace

struct Ed25519PublicKey::Impl {
  Sexp key;
};

std::optional<Ed25519PublicKey> Ed25519PublicKey::parse(ByteView publicKey) {
  if (publicKey.size() != kEd25519PublicKeySize || !ready() || !onCurve(publicKey)) {
    return std::nullopt;
  }
  gcry_sexp_t key = nullptr;
  if (::gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                        static_cast<int>(publicKey.size()), publicKey.data()) != 0) {
    return std::nullopt;
  }
  auto impl = std::make_shared<Impl>();
  impl->key.reset(key);
  return Ed25519PublicKey(std::move(impl));
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  auto key = Ed25519PublicKey::parse(publicKey);
  return key && key->verify(message, signature);
}

bool Ed25519PublicKey::verify(ByteView message, ByteView signature) const {
  if (!impl_ || signature.size() != kEd25519SignatureSize) return false;
  if (!canonicalS(signature.subspan(32))) return false;
  if (message.size() > static_cast<std::size_t>(INT_MAX)) return false;
  gcry_sexp_t sig = nullptr;
  if (::gcry_sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(),
                        32, signature.data() + 32) != 0) {
    return false;
  }
  Sexp sigOwned(sig);
  // The library wants a valid pointer even for an empty message.
  static const std::uint8_t kEmpty = 0;
  gcry_sexp_t data = nullptr;
  if (::gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()),
                        message.empty() ? &kEmpty : message.data()) != 0) {
    return false;
  }
  Sexp dataOwned(data);
  return ::gcry_pk_verify(sig, data, impl_->key.get()) == 0;
}

}  // namespace varlo::crypto
