// The decisions of a file response: which bytes, which status, which headers. Pure
// functions of the request headers and the file's facts; safe from any thread.

#include "net/http_file.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace varlo::http {
namespace {

using std::chrono::seconds;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// A Range header asking for more pieces than this is answered with the whole file:
// thousands of tiny parts cost far more to send than they save, and the plan would
// hold one body piece per part. Browsers and download tools ask for a handful.
constexpr std::size_t kMaxRanges = 100;

// Sniffing looks at no more than this many leading bytes of a file.
constexpr std::size_t kSniffLength = 512;

constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// parseDigits reads a non-empty run of decimal digits. Values beyond 64 bits
// saturate: a position that large lies past the end of any file, which the range
// rules already handle (skipped start, clamped end, whole-file suffix).
std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    v = (v > (kMaxU64 - d) / 10) ? kMaxU64 : v * 10 + d;
  }
  return v;
}

// A parsed Range header plus, when unsatisfiable, why: a syntax error or no overlap.
struct RangeOutcome {
  ParsedRange parsed;
  std::string_view problem;  // kInvalidRange or kNoOverlap when unsatisfiable
};

RangeOutcome parseRangeDetailed(std::string_view header, std::uint64_t size) {
  RangeOutcome out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.size() < kPrefix.size() || !equalFold(header.substr(0, kPrefix.size()), kPrefix)) {
    out.parsed.kind = RangeKind::kUnsatisfiable;
    out.problem = kInvalidRange;
    return out;
  }
  auto invalid = [&out]() -> RangeOutcome& {
    out.parsed = ParsedRange{RangeKind::kUnsatisfiable, {}};
    out.problem = kInvalidRange;
    return out;
  };

  std::string_view rest = header.substr(kPrefix.size());
  bool noOverlap = false;
  bool tooMany = false;
  std::vector<ByteRange> ranges;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view rangeSpec = trimBlanks(rest.substr(0, comma));
    if (!rangeSpec.empty()) {
      std::size_t dash = rangeSpec.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view first = trimBlanks(rangeSpec.substr(0, dash));
      std::string_view last = trimBlanks(rangeSpec.substr(dash + 1));
      ByteRange r;
      bool skip = false;
      if (first.empty()) {
        // "-n": the last n bytes; all of the file when it is shorter than n.
        auto n = parseDigits(last);
        if (!n) return invalid();
        if (*n == 0 || size == 0) {
          skip = true;  // asks for no bytes at all
        } else {
          r.length = std::min(*n, size);
          r.start = size - r.length;
        }
      } else {
        auto a = parseDigits(first);
        if (!a) return invalid();
        std::optional<std::uint64_t> b;
        if (!last.empty()) {
          b = parseDigits(last);
          if (!b || *b < *a) return invalid();
        }
        if (*a >= size) {
          skip = true;  // starts past the end
        } else {
          std::uint64_t end = b ? std::min(*b, size - 1) : size - 1;
          r.start = *a;
          r.length = end - *a + 1;
        }
      }
      if (skip) {
        noOverlap = true;
      } else if (ranges.size() < kMaxRanges) {
        ranges.push_back(r);
      } else {
        tooMany = true;  // keep reading: a syntax error later still makes it a 416
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (ranges.empty()) {
    if (noOverlap) {
      out.parsed.kind = RangeKind::kUnsatisfiable;
      out.problem = kNoOverlap;
    }
    return out;  // "bytes=" alone asks for nothing in particular: whole file
  }
  if (tooMany) return out;
  // Ranges adding up to more than the file are ignored (overlapping requests that
  // would amplify the answer); each length is at most size, so this cannot overflow.
  std::uint64_t total = 0;
  for (const ByteRange& r : ranges) {
    total += r.length;
    if (total > size) return out;
  }
  out.parsed.kind = RangeKind::kRanges;
  out.parsed.ranges = std::move(ranges);
  return out;
}

// --- HTTP dates -----------------------------------------------------------------

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a date text left to right; every step fails without moving past the end.
class DateCursor {
 public:
  explicit DateCursor(std::string_view s) : s_(s) {}

  bool literal(std::string_view x) {
    if (s_.substr(pos_, x.size()) != x) return false;
    pos_ += x.size();
    return true;
  }

  // Exactly `count` digits.
  std::optional<int> fixedDigits(std::size_t count) {
    if (s_.size() - pos_ < count) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    return v;
  }

  // One or two digits (the asctime day, " 2" or "12").
  std::optional<int> shortNumber() {
    if (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    if (auto two = fixedDigits(2)) return two;
    return fixedDigits(1);
  }

  // The index of the name in `names` that the text continues with (any letter case).
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view candidate = s_.substr(pos_, names[i].size());
      if (equalFold(candidate, names[i])) {
        // A short name must not be the beginning of a longer word ("Mon" in "Monday").
        std::size_t after = pos_ + names[i].size();
        if (after < s_.size() && isAsciiLetter(s_[after])) continue;
        pos_ = after;
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }

  bool atEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

struct DateFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "hh:mm:ss"
bool readClock(DateCursor& c, DateFields& f) {
  auto h = c.fixedDigits(2);
  if (!h || !c.literal(":")) return false;
  auto m = c.fixedDigits(2);
  if (!m || !c.literal(":")) return false;
  auto s = c.fixedDigits(2);
  if (!s) return false;
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateFields> readImfFixdate(std::string_view text) {
  DateCursor c(text);
  DateFields f;
  if (!c.name(kShortDays) || !c.literal(", ")) return std::nullopt;
  auto day = c.fixedDigits(2);
  if (!day || !c.literal(" ")) return std::nullopt;
  auto month = c.name(kMonths);
  if (!month || !c.literal(" ")) return std::nullopt;
  auto year = c.fixedDigits(4);
  if (!year || !c.literal(" ") || !readClock(c, f) || !c.literal(" GMT") || !c.atEnd()) {
    return std::nullopt;
  }
  f.year = *year;
  f.month = *month + 1;
  f.day = *day;
  return f;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 are the 1900s.
std::optional<DateFields> readRfc850(std::string_view text) {
  DateCursor c(text);
  DateFields f;
  if (!c.name(kLongDays) || !c.literal(", ")) return std::nullopt;
  auto day = c.fixedDigits(2);
  if (!day || !c.literal("-")) return std::nullopt;
  auto month = c.name(kMonths);
  if (!month || !c.literal("-")) return std::nullopt;
  auto year = c.fixedDigits(2);
  if (!year || !c.literal(" ") || !readClock(c, f) || !c.literal(" GMT") || !c.atEnd()) {
    return std::nullopt;
  }
  f.year = *year >= 69 ? 1900 + *year : 2000 + *year;
  f.month = *month + 1;
  f.day = *day;
  return f;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<DateFields> readAsctime(std::string_view text) {
  DateCursor c(text);
  DateFields f;
  if (!c.name(kShortDays) || !c.literal(" ")) return std::nullopt;
  auto month = c.name(kMonths);
  if (!month || !c.literal(" ")) return std::nullopt;
  auto day = c.shortNumber();
  if (!day || !c.literal(" ") || !readClock(c, f) || !c.literal(" ")) return std::nullopt;
  auto year = c.fixedDigits(4);
  if (!year || !c.atEnd()) return std::nullopt;
  f.year = *year;
  f.month = *month + 1;
  f.day = *day;
  return f;
}

std::optional<SysTime> toSysTime(const DateFields& f) {
  std::chrono::year_month_day ymd{std::chrono::year(f.year),
                                  std::chrono::month(static_cast<unsigned>(f.month)),
                                  std::chrono::day(static_cast<unsigned>(f.day))};
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  std::int64_t secs =
      static_cast<std::int64_t>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86400 +
      f.hour * 3600 + f.minute * 60 + f.second;
  // The clock cannot hold every year an HTTP date can name (0000 to 9999); dates
  // beyond its range are pinned to its ends, which keeps every comparison right.
  constexpr std::int64_t kMaxSecs =
      std::chrono::duration_cast<seconds>(SysTime::duration::max()).count();
  constexpr std::int64_t kMinSecs =
      std::chrono::duration_cast<seconds>(SysTime::duration::min()).count();
  secs = std::clamp(secs, kMinSecs, kMaxSecs);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(seconds(secs)));
}

// --- conditions -------------------------------------------------------------------

bool isKnownTime(SysTime t) {
  return t != SysTime{};
}

std::int64_t wholeSeconds(SysTime t) {
  return std::chrono::floor<seconds>(t).time_since_epoch().count();
}

// ifRangeAllows tells whether a Range header may be honoured under If-Range. We send
// no entity tags, so a tag never matches; a date must equal the modification time.
bool ifRangeAllows(std::string_view ifRange, SysTime modified) {
  ifRange = trimBlanks(ifRange);
  if (ifRange.empty()) return true;
  if (ifRange.starts_with('"') || ifRange.starts_with("W/")) return false;
  if (!isKnownTime(modified)) return false;
  auto t = parseHttpDate(ifRange);
  return t && wholeSeconds(*t) == wholeSeconds(modified);
}

// A multipart boundary we can put in a header unquoted and in the body verbatim:
// 1 to 70 characters that are both boundary characters and token characters.
bool isSafeBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70) return false;
  return std::all_of(b.begin(), b.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '\'' || c == '+' || c == '-' || c == '.' || c == '_';
  });
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

BodyPiece textPiece(std::string text) {
  BodyPiece p;
  p.text = std::move(text);
  return p;
}

BodyPiece filePiece(std::uint64_t offset, std::uint64_t length) {
  BodyPiece p;
  p.fromFile = true;
  p.offset = offset;
  p.length = length;
  return p;
}

std::uint64_t bodyLength(const std::vector<BodyPiece>& body) {
  std::uint64_t n = 0;
  for (const BodyPiece& p : body) n += p.fromFile ? p.length : p.text.size();
  return n;
}

// --- sniffing -----------------------------------------------------------------------

bool isSniffSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text (control characters other than tab, line feed,
// form feed, carriage return and escape).
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// An HTML tag opening (any letter case) followed by a blank or ">".
bool startsWithHtmlTag(std::string_view data) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (std::string_view tag : kTags) {
    if (data.size() < tag.size() + 1) continue;
    if (!equalFold(data.substr(0, tag.size()), tag)) continue;
    char next = data[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i]));
  };
  std::uint64_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (boxSize > data.size() || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at + 4 <= boxSize; at += 4) {
    if (at == 12) continue;  // the major brand's version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// RIFF container of the given form type ("WAVE", "AVI ", "WEBP").
bool isRiff(std::string_view data, std::string_view form) {
  return data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, form.size()) == form;
}

std::string sniff(std::string_view data) {
  using namespace std::string_view_literals;
  data = data.substr(0, kSniffLength);
  std::size_t firstText = 0;
  while (firstText < data.size() && isSniffSpace(static_cast<unsigned char>(data[firstText]))) {
    ++firstText;
  }
  std::string_view text = data.substr(firstText);
  if (startsWithHtmlTag(text)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr std::array<Magic, 19> kMagic = {{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  }};
  // Byte-order marks of UTF-16 text.
  if (data.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  for (const Magic& m : kMagic) {
    if (data.starts_with(m.prefix)) return std::string(m.type);
  }
  if (isRiff(data, "WEBPVP")) return "image/webp";
  if (isRiff(data, "WAVE")) return "audio/wave";
  if (isRiff(data, "AVI ")) return "video/avi";
  if (isMp4(data)) return "video/mp4";
  bool binary = std::any_of(data.begin(), data.end(),
                            [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
  return std::string(binary ? kOctetStream : kTextPlain);
}

struct ExtensionType {
  std::string_view ext;
  std::string_view type;
};

// Types by extension (lower case). Text types say they are UTF-8.
constexpr std::array<ExtensionType, 58> kExtensionTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".log", "text/plain; charset=utf-8"},
    {".ini", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tgz", "application/gzip"},
    {".tar", "application/x-tar"},
    {".7z", "application/x-7z-compressed"},
    {".rar", "application/vnd.rar"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".webm", "video/webm"},
    {".mkv", "video/x-matroska"},
    {".avi", "video/x-msvideo"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".m4a", "audio/mp4"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".flac", "audio/flac"},
    {".wasm", "application/wasm"},
    {".exe", "application/vnd.microsoft.portable-executable"},
    {".dll", "application/vnd.microsoft.portable-executable"},
    {".msi", "application/x-msi"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".rtf", "application/rtf"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
}};

// The extension of the last element of `name` ("/" and "\" both separate), dot included.
std::string_view extensionOf(std::string_view name) {
  std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

}  // namespace

ParsedRange parseRange(std::string_view header, std::uint64_t size) {
  return parseRangeDetailed(header, size).parsed;
}

FilePlan planFileResponse(const FileRequest& req, const FileFacts& facts,
                          std::string_view boundary) {
  FilePlan plan;
  const bool known = isKnownTime(facts.modified);
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  const bool head = req.method == "HEAD";
  const std::int64_t modified = wholeSeconds(facts.modified);
  std::string lastModified = known ? formatHttpDate(facts.modified) : std::string();
  auto addLastModified = [&] {
    if (known) plan.headers.emplace_back("Last-Modified", lastModified);
  };

  // If-Unmodified-Since: changed since that date -> 412.
  if (known && !req.ifUnmodifiedSince.empty()) {
    auto t = parseHttpDate(req.ifUnmodifiedSince);
    if (t && modified > wholeSeconds(*t)) {
      plan.status = 412;
      addLastModified();
      plan.headers.emplace_back("Content-Length", "0");
      return plan;
    }
  }
  // If-Modified-Since: unchanged since that date -> 304.
  if (known && getOrHead && !req.ifModifiedSince.empty()) {
    auto t = parseHttpDate(req.ifModifiedSince);
    if (t && modified <= wholeSeconds(*t)) {
      plan.status = 304;
      addLastModified();
      return plan;
    }
  }

  std::string_view rangeHeader = req.range;
  if (!rangeHeader.empty() && getOrHead && !ifRangeAllows(req.ifRange, facts.modified)) {
    rangeHeader = {};
  }
  RangeOutcome outcome = parseRangeDetailed(rangeHeader, facts.size);
  ParsedRange& parsed = outcome.parsed;
  if (parsed.kind == RangeKind::kUnsatisfiable && outcome.problem == kNoOverlap &&
      facts.size == 0) {
    // Some clients put a Range on every request; an empty file is simply sent.
    parsed = ParsedRange{};
  }
  if (parsed.kind == RangeKind::kRanges && parsed.ranges.size() > 1 && !isSafeBoundary(boundary)) {
    parsed = ParsedRange{};  // no usable separator: send the whole file instead
  }

  const std::string contentType =
      facts.contentType.empty() ? std::string(kOctetStream) : facts.contentType;

  if (parsed.kind == RangeKind::kUnsatisfiable) {
    std::string text = std::string(outcome.problem) + "\n";
    plan.status = 416;
    plan.headers.emplace_back("Content-Range", fmt::format("bytes */{}", facts.size));
    plan.headers.emplace_back("Content-Type", std::string(kTextPlain));
    plan.headers.emplace_back("X-Content-Type-Options", "nosniff");
    plan.headers.emplace_back("Content-Length", std::to_string(text.size()));
    if (!head) plan.body.push_back(textPiece(std::move(text)));
    return plan;
  }

  plan.headers.emplace_back("Accept-Ranges", "bytes");
  addLastModified();
  std::vector<BodyPiece> body;
  if (parsed.kind == RangeKind::kWhole) {
    plan.status = 200;
    plan.headers.emplace_back("Content-Type", contentType);
    if (facts.size > 0) body.push_back(filePiece(0, facts.size));
  } else if (parsed.ranges.size() == 1) {
    const ByteRange& r = parsed.ranges.front();
    plan.status = 206;
    plan.headers.emplace_back("Content-Type", contentType);
    plan.headers.emplace_back("Content-Range", contentRange(r, facts.size));
    body.push_back(filePiece(r.start, r.length));
  } else {
    // multipart/byteranges, laid out byte for byte as the parts will be sent:
    // "--B\r\n" headers "\r\n" data, then "\r\n--B\r\n" before each later part,
    // and "\r\n--B--\r\n" at the end.
    plan.status = 206;
    plan.headers.emplace_back("Content-Type",
                              fmt::format("multipart/byteranges; boundary={}", boundary));
    bool firstPart = true;
    for (const ByteRange& r : parsed.ranges) {
      body.push_back(textPiece(fmt::format(
          "{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", firstPart ? "" : "\r\n",
          boundary, contentRange(r, facts.size), contentType)));
      body.push_back(filePiece(r.start, r.length));
      firstPart = false;
    }
    body.push_back(textPiece(fmt::format("\r\n--{}--\r\n", boundary)));
  }
  plan.headers.emplace_back("Content-Length", std::to_string(bodyLength(body)));
  if (!head) plan.body = std::move(body);
  return plan;
}

std::string contentTypeFor(std::string_view name, std::string_view firstBytes) {
  std::string_view ext = extensionOf(name);
  if (!ext.empty()) {
    for (const ExtensionType& e : kExtensionTypes) {
      if (equalFold(ext, e.ext)) return std::string(e.type);
    }
  }
  return sniff(firstBytes);
}

std::string formatHttpDate(SysTime t) {
  auto secs = std::chrono::floor<seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss<seconds> clock(secs - days);
  std::chrono::weekday wd(days);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kShortDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::optional<SysTime> parseHttpDate(std::string_view text) {
  text = trimBlanks(text);
  std::optional<DateFields> f = readImfFixdate(text);
  if (!f) f = readRfc850(text);
  if (!f) f = readAsctime(text);
  if (!f) return std::nullopt;
  return toSysTime(*f);
}

}  // namespace varlo::http
