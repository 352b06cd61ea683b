// The decisions of a file response, apart from any socket: byte ranges,
// conditional requests, content type and HTTP dates. The server's file response
// (serveFile) asks planFileResponse what to send and then streams the pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace varlo::http {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeKind {
  kWhole,          // no Range header, or one to ignore: send the whole file
  kRanges,         // satisfiable ranges (one or more)
  kUnsatisfiable,  // 416 with "Content-Range: bytes */size"
};

struct ParsedRange {
  RangeKind kind = RangeKind::kWhole;
  std::vector<ByteRange> ranges;
};

// Parses a Range header value against a file of `size` bytes ("bytes=0-99,200-",
// "bytes=-500"). Syntax errors and ranges that all start past the end are
// unsatisfiable; ranges whose total exceeds the file size are ignored (whole file).
ParsedRange parseRange(std::string_view header, std::uint64_t size);

// Request headers a file response looks at (empty when absent).
struct FileRequest {
  std::string method;  // "GET" or "HEAD"
  std::string range;
  std::string ifModifiedSince;
  std::string ifUnmodifiedSince;
  std::string ifRange;
};

struct FileFacts {
  std::uint64_t size = 0;
  SysTime modified{};       // epoch when unknown: no Last-Modified, no date conditions
  std::string contentType;  // from contentTypeFor
};

// One piece of a response body: literal text (multipart boundaries and part
// headers) or a slice of the file.
struct BodyPiece {
  bool fromFile = false;
  std::string text;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct FilePlan {
  int status = 200;  // 200, 206, 304, 412 or 416
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::vector<BodyPiece> body;  // empty for HEAD, 304, 412; text only for 416
};

// What to send for `req` about a file with `facts`. `boundary` separates the parts of
// a multi-range (multipart/byteranges) answer; callers pass a fresh random one.
// Headers set: Accept-Ranges, Last-Modified, Content-Type, Content-Length,
// Content-Range as each status calls for.
FilePlan planFileResponse(const FileRequest& req, const FileFacts& facts,
                          std::string_view boundary);

// Content type from the name's extension, else sniffed from the first bytes of the
// file (at most 512 are looked at); "application/octet-stream" when nothing fits.
std::string contentTypeFor(std::string_view name, std::string_view firstBytes);

// HTTP dates (RFC 9110 IMF-fixdate, also reading the obsolete RFC 850 and asctime
// forms), whole seconds, UTC.
std::string formatHttpDate(SysTime t);
std::optional<SysTime> parseHttpDate(std::string_view text);

}  // namespace varlo::http
