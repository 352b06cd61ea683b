#include "filetoken/filetoken.h"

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

Result<Claims> Verify(crypto::ByteView pub, std::string_view token, SysTime now) {
  // The key comes first: while none is known, every token gets the same answer.
  if (pub.size() != crypto::kEd25519PublicKeySize) return fail(Error(kMsgUnknownKey));

  auto dot = token.find('.');
  if (dot == std::string_view::npos) return fail(ErrInvalid);
  // A second "." stays in the signature part, whose decoding then fails.
  auto payload = base64::RawURL.decode(token.substr(0, dot));
  auto signature = base64::RawURL.decode(token.substr(dot + 1));
  if (!payload || !signature) return fail(ErrInvalid);

  // The signature covers the decoded JSON bytes; nothing of the payload is read
  // before it verifies.
  if (signature->size() != crypto::kEd25519SignatureSize ||
      !crypto::ed25519Verify(pub, crypto::asBytes(*payload), crypto::asBytes(*signature))) {
    return fail(ErrInvalid);
  }

  Claims claims;
  if (!json::decode(*payload, claims)) return fail(ErrInvalid);

  auto second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (claims.Exp < second) return fail(ErrExpired);
  return claims;
}

}  // namespace varlo::filetoken
