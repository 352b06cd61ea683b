#include "filetoken/filetoken.h"

#include <algorithm>

#include "base/base64.h"
#include "crypto/ed25519.h"

namespace varlo::filetoken {

const Error ErrInvalid("jeton invalide");
const Error ErrExpired("jeton expiré");

void describe(Root& r, json::Fields& f) {
  f("name", r.Name);
  f("path", r.Path);
  f("write", r.Write, json::omitEmpty);
}

void describe(Claims& c, json::Fields& f) {
  f("ip", c.IP);
  f("user", c.User);
  f("machine", c.Machine, json::omitEmpty);
  f("roots", c.Roots);
  f("exp", c.Exp);
}

namespace {

bool expired(const Claims& c, SysTime now) {
  auto second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  return c.Exp < second;
}

// The checks of Verify after the key's length.
template <typename SigCheck>
Result<Claims> verifyWith(std::string_view token, SysTime now, const SigCheck& signatureValid) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return fail(ErrInvalid);
  // A second "." stays in the signature part, whose decoding then fails.
  auto payload = base64::RawURL.decode(token.substr(0, dot));
  auto signature = base64::RawURL.decode(token.substr(dot + 1));
  if (!payload || !signature) return fail(ErrInvalid);

  // The signature covers the decoded JSON bytes; nothing of the payload is read
  // before it verifies.
  if (signature->size() != crypto::kEd25519SignatureSize ||
      !signatureValid(crypto::asBytes(*payload), crypto::asBytes(*signature))) {
    return fail(ErrInvalid);
  }

  Claims claims;
  if (!json::decode(*payload, claims)) return fail(ErrInvalid);
  if (expired(claims, now)) return fail(ErrExpired);
  return claims;
}

}  // namespace

Result<Claims> Verify(crypto::ByteView pub, std::string_view token, SysTime now) {
  // The key comes first: while none is known, every token gets the same answer.
  if (pub.size() != crypto::kEd25519PublicKeySize) return fail(Error(kMsgUnknownKey));
  return verifyWith(token, now, [pub](crypto::ByteView msg, crypto::ByteView sig) {
    return crypto::ed25519Verify(pub, msg, sig);
  });
}

Result<Claims> Verifier::verify(crypto::ByteView pub, std::string_view token, SysTime now) {
  if (pub.size() != crypto::kEd25519PublicKeySize) return fail(Error(kMsgUnknownKey));
  std::optional<crypto::Ed25519PublicKey> key;
  {
    std::lock_guard lock(mu_);
    if (!std::equal(pub.begin(), pub.end(), keyBytes_.begin(), keyBytes_.end())) {
      // A new key: what the old one verified no longer counts.
      keyBytes_.assign(pub.begin(), pub.end());
      key_ = crypto::Ed25519PublicKey::parse(pub);
      tokens_.clear();
      order_.clear();
    }
    if (auto it = tokens_.find(token); it != tokens_.end()) {
      if (!expired(it->second, now)) return it->second;
      return fail(ErrExpired);  // kept until it is pushed out: it was genuine
    }
    key = key_;
  }
  if (!key) {
    // Not a point of the curve: no signature verifies under it.
    return verifyWith(token, now, [](crypto::ByteView, crypto::ByteView) { return false; });
  }
  auto claims = verifyWith(token, now, [&key](crypto::ByteView msg, crypto::ByteView sig) {
    return key->verify(msg, sig);
  });
  if (!claims) return claims;

  std::lock_guard lock(mu_);
  // Kept only while the key it verified under is still the current one.
  if (capacity_ == 0 || !std::equal(pub.begin(), pub.end(), keyBytes_.begin(), keyBytes_.end()) ||
      tokens_.contains(token)) {
    return claims;
  }
  while (tokens_.size() >= capacity_ && !order_.empty()) {
    tokens_.erase(order_.front());
    order_.pop_front();
  }
  tokens_.emplace(std::string(token), *claims);
  order_.emplace_back(token);
  return claims;
}

std::size_t Verifier::cached() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

}  // namespace varlo::filetoken
