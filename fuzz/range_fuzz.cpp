// Range headers of any shape against files of any size: every range the parser
// accepts lies inside the file, and every plan's Content-Length is exactly the number
// of bytes its pieces send.
//
// Input: 8 bytes of file size (little endian; sizes are folded into small ones half
// the time so that ranges actually land inside), 1 byte of flags, then the header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_file.h"

namespace {

using varlo::http::BodyPiece;
using varlo::http::FilePlan;
using varlo::http::ParsedRange;
using varlo::http::RangeKind;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkRanges(const ParsedRange& parsed, std::uint64_t size) {
  if (parsed.kind != RangeKind::kRanges) {
    check(parsed.ranges.empty());
    return;
  }
  check(!parsed.ranges.empty());
  std::uint64_t total = 0;
  for (const auto& r : parsed.ranges) {
    check(r.length > 0);
    check(r.start < size);
    check(r.length <= size - r.start);
    total += r.length;
    check(total <= size);
  }
}

std::string_view headerValue(const FilePlan& plan, std::string_view name) {
  std::string_view value;
  int seen = 0;
  for (const auto& [k, v] : plan.headers) {
    if (k == name) {
      value = v;
      ++seen;
    }
  }
  check(seen <= 1);
  return value;
}

void checkPlan(const FilePlan& plan, std::uint64_t size, bool head) {
  std::uint64_t total = 0;
  for (const BodyPiece& p : plan.body) {
    if (p.fromFile) {
      check(p.text.empty());
      check(p.offset < size && p.length > 0 && p.length <= size - p.offset);
      total += p.length;
    } else {
      total += p.text.size();
    }
  }
  std::string_view length = headerValue(plan, "Content-Length");
  switch (plan.status) {
    case 304:
      check(length.empty() && plan.body.empty());
      return;
    case 412:
      check(length == "0" && plan.body.empty());
      return;
    case 200:
    case 206:
    case 416:
      break;
    default:
      check(false);
  }
  if (head) {
    check(plan.body.empty());
    return;
  }
  check(length == std::to_string(total));
  if (plan.status == 200) check(total == size);
  if (plan.status == 206) check(total > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t len) {
  if (len < 9) return 0;
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | data[i];
  const std::uint8_t flags = data[8];
  if (flags & 1) size %= 4096;
  std::string header(reinterpret_cast<const char*>(data + 9), len - 9);

  checkRanges(varlo::http::parseRange(header, size), size);

  varlo::http::FileRequest req;
  req.method = (flags & 2) ? "HEAD" : "GET";
  req.range = header;
  if (flags & 4) req.ifRange = "Sat, 01 Jan 2000 00:00:00 GMT";
  varlo::http::FileFacts facts;
  facts.size = size;
  facts.contentType = "application/octet-stream";
  if (flags & 8) facts.modified = varlo::http::SysTime(std::chrono::seconds(946684800));
  FilePlan plan = varlo::http::planFileResponse(req, facts, (flags & 16) ? "b0undary" : "");
  checkPlan(plan, size, (flags & 2) != 0);
  return 0;
}
