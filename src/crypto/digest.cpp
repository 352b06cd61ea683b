/*
 * Runs each one-shot digest through a local streaming object, fed once and then finished.
 */
#include "crypto/digest.h"

namespace varlo::crypto {

Sha256Digest sha256(ByteView bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Md5Digest md5(ByteView bytes) {
  Md5 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace varlo::crypto
