// Each base64 variant accepts exactly one text per byte string: whenever a text
// decodes, encoding the bytes gives the text back; and any bytes survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varlo;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const base64::Encoding* enc :
       {&base64::Std, &base64::RawStd, &base64::URL, &base64::RawURL}) {
    auto decoded = enc->decode(input);
    if (decoded && enc->encode(*decoded) != input) std::abort();
    if (!decoded && !isError(decoded.error(), base64::ErrInvalid)) std::abort();
    auto back = enc->decode(enc->encode(input));
    if (!back || *back != input) std::abort();
  }
  return 0;
}
