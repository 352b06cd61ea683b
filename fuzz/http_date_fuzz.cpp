// Any text as an HTTP date: parsing never reads outside the text, and a date that
// parses formats back to a text that parses to the same moment.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t len) {
  std::string text(reinterpret_cast<const char*>(data), len);
  auto t = varlo::http::parseHttpDate(text);
  if (!t) return 0;
  std::string formatted = varlo::http::formatHttpDate(*t);
  auto again = varlo::http::parseHttpDate(formatted);
  if (!again || *again != std::chrono::floor<std::chrono::seconds>(*t)) std::abort();
  return 0;
}
