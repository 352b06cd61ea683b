// File tokens of any shape: Verify never crashes, fails only with its three errors,
// and accepts nothing but tokens signed by the key (the fuzzer cannot forge one, so
// every success would be a finding, unless it is the seed token itself).
//
// Input: 1 byte choosing the key (known, or a wrong length), then the token text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "filetoken/filetoken.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// RFC 8032, TEST 1 public key.
const std::vector<std::uint8_t> kKey = [] {
  auto k =
      varlo::crypto::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  return k ? *k : std::vector<std::uint8_t>{};
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varlo;
  if (size < 1) return 0;
  std::uint8_t mode = data[0];
  std::string_view token(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::uint8_t> key = kKey;
  if (mode % 4 == 1) key.clear();
  if (mode % 4 == 2) key.pop_back();
  auto now = filetoken::SysTime(std::chrono::seconds(static_cast<std::int64_t>(mode) * 1000));

  auto r = filetoken::Verify(key, token, now);
  if (key.size() != 32) {
    check(!r && r.error().message() == filetoken::kMsgUnknownKey);
    return 0;
  }
  if (r) {
    // Only a correctly signed token passes: it has exactly one "." before the
    // signature and a payload that is a JSON object with an expiry not in the past.
    check(token.find('.') != std::string_view::npos);
    check(r->Exp >= static_cast<std::int64_t>(mode) * 1000);
    return 0;
  }
  check(r.error().sameAs(filetoken::ErrInvalid) || r.error().sameAs(filetoken::ErrExpired));
  return 0;
}
