#include "crypto/bytes.h"

namespace varlo::crypto {

bool equalConstantTime(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the earlier ones were; the volatile sum keeps
  // the compiler from ending the loop at the first difference.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace varlo::crypto
