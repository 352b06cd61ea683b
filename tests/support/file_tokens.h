// File tokens for tests: an Ed25519 key pair held by OpenSSL that signs claims the
// way the portal does, so file-server tests run against real tokens.
//
//   testsupport::TokenSigner portal;
//   FileServer srv([&] { return portal.publicKey(); }, ...);
//   std::string tok = portal.token(claims);  // "Authorization: Bearer " + tok
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filetoken/filetoken.h"

namespace varlo::testsupport {

class TokenSigner {
 public:
  // A fresh key pair.
  TokenSigner();
  // The key pair of a 32-byte seed (RFC 8032's "SECRET KEY").
  explicit TokenSigner(const std::vector<std::uint8_t>& seed);
  ~TokenSigner();
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  // The 32-byte public key.
  std::vector<std::uint8_t> publicKey() const;
  // The 64-byte signature of `message`.
  std::string sign(std::string_view message) const;
  // The token text of a payload (any bytes), and of claims.
  std::string token(std::string_view payload) const;
  std::string token(const filetoken::Claims& claims) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

// Claims for `ip` valid for an hour from now, with the given shares.
filetoken::Claims claimsFor(const std::string& ip, std::vector<filetoken::Root> roots,
                            const std::string& user = "tech@example.fr");

}  // namespace varlo::testsupport
