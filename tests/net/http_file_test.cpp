/*
 * Checks how a file request becomes an HTTP response: range parsing, the choice of status, headers
 * and body pieces, content type detection, and reading and writing HTTP dates. The parsing and
 * date tests are tables of input and expected output run through one function. The planning tests
 * build a request with Req, pass it with the file's facts and a multipart boundary to
 * planFileResponse, and then look at the returned plan. No real file is opened: render joins the
 * plan's pieces against a string that stands for the file, so exact bytes and lengths can be
 * compared.
 */
#include "net/http_file.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varlo::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Ranges are compared as text, so a mismatch prints both lists in full. {0,10} and {20,10} give
// "[0+10][20+10]"; order counts, and an empty list gives an empty string.
std::string rangesText(const std::vector<ByteRange>& ranges) {
  std::string s;
  for (const ByteRange& r : ranges) s += fmt::format("[{}+{}]", r.start, r.length);
  return s;
}

// "bytes=0-0,1-1,...": n one-byte ranges.
std::string oneByteRanges(int n) {
  std::string s = "bytes=";
  // The comma goes before each range but the first, where i is 0. For n = 3 the result is
  // "bytes=0-0,1-1,2-2".
  for (int i = 0; i < n; ++i) s += fmt::format("{}{}-{}", i ? "," : "", i, i);
  return s;
}

TEST(ParseRange, Table) {
  constexpr auto kWhole = RangeKind::kWhole;
  constexpr auto kRanges = RangeKind::kRanges;
  constexpr auto kBad = RangeKind::kUnsatisfiable;
  // One row: the header value and file size go in, the kind and the resolved ranges are expected
  // back. Each range is a start and a length, not a start and an end, so "0-99" is written {0,
  // 100}.
  struct Case {
    std::string header;
    std::uint64_t size;
    RangeKind kind;
    std::vector<ByteRange> ranges;
  };
  // Some rows sit right at a limit. "0-49,25-74" adds up to 50 + 50 = 100, which still fits a file
  // of 100, while "0-,-1" adds up to 101 and gets the whole file. The flood rows use a size of
  // 1000, so 101 one-byte ranges stay far below the size and only their count can turn the answer
  // to kWhole. Syntax is judged over the full header: a bad spec at the end gives kUnsatisfiable
  // even after a range past the end or after 101 good ones.
  const std::vector<Case> cases = {
      // No header, or nothing asked for: whole file.
      {"", 100, kWhole, {}},
      {"bytes=", 100, kWhole, {}},
      {"bytes= , ", 100, kWhole, {}},
      // Plain forms.
      {"bytes=0-99", 100, kRanges, {{0, 100}}},
      {"bytes=0-0", 100, kRanges, {{0, 1}}},
      {"bytes=10-", 100, kRanges, {{10, 90}}},
      {"bytes=99-", 100, kRanges, {{99, 1}}},
      {"bytes=-10", 100, kRanges, {{90, 10}}},
      {"Bytes=1-2", 100, kRanges, {{1, 2}}},
      {"bytes= 0 - 9 ,\t20-29 ", 100, kRanges, {{0, 10}, {20, 10}}},
      {"bytes=0-9,,20-29", 100, kRanges, {{0, 10}, {20, 10}}},
      // Clamping: end past the file, suffix longer than the file.
      {"bytes=0-499", 100, kRanges, {{0, 100}}},
      {"bytes=50-1000", 100, kRanges, {{50, 50}}},
      {"bytes=-500", 100, kRanges, {{0, 100}}},
      // Specs that start past the end are skipped; all skipped is unsatisfiable.
      {"bytes=100-", 100, kBad, {}},
      {"bytes=100-200,300-", 100, kBad, {}},
      {"bytes=100-,0-9", 100, kRanges, {{0, 10}}},
      {"bytes=-0", 100, kBad, {}},
      {"bytes=-0,0-0", 100, kRanges, {{0, 1}}},
      {"bytes=0-", 0, kBad, {}},
      {"bytes=-5", 0, kBad, {}},
      // Syntax errors.
      {"0-9", 100, kBad, {}},
      {"items=0-9", 100, kBad, {}},
      {"bytes 0-9", 100, kBad, {}},
      {"bytes=9-5", 100, kBad, {}},
      {"bytes=abc", 100, kBad, {}},
      {"bytes=-", 100, kBad, {}},
      {"bytes=5", 100, kBad, {}},
      {"bytes=1-2-3", 100, kBad, {}},
      {"bytes=+1-2", 100, kBad, {}},
      {"bytes=-+5", 100, kBad, {}},
      {"bytes=0x10-", 100, kBad, {}},
      {"bytes=0-9,x", 100, kBad, {}},
      {"bytes=0-9,500-400", 100, kBad, {}},
      // Overlapping ranges: honoured while they add up to no more than the file.
      {"bytes=0-49,25-74", 100, kRanges, {{0, 50}, {25, 50}}},
      {"bytes=0-99,0-99", 100, kWhole, {}},
      {"bytes=0-,-1", 100, kWhole, {}},
      // Numbers beyond 64 bits: huge starts are past the end, huge ends are clamped.
      {"bytes=0-99999999999999999999999", 100, kRanges, {{0, 100}}},
      {"bytes=5-18446744073709551615", 100, kRanges, {{5, 95}}},
      {"bytes=18446744073709551615-", 100, kBad, {}},
      {"bytes=99999999999999999999999-", 100, kBad, {}},
      {"bytes=-99999999999999999999999", 100, kRanges, {{0, 100}}},
      {"bytes=18446744073709551614-18446744073709551615",
       UINT64_MAX,
       kRanges,
       {{18446744073709551614u, 1}}},
      {"bytes=-18446744073709551615", UINT64_MAX, kRanges, {{0, UINT64_MAX}}},
      // A flood of tiny ranges is answered with the whole file.
      {oneByteRanges(100), 1000, kRanges, {}},
      {oneByteRanges(101), 1000, kWhole, {}},
      {oneByteRanges(101) + ",x", 1000, kBad, {}},
  };
  for (const Case& c : cases) {
    // The header is cut to 60 characters because the flood rows run to several hundred.
    SCOPED_TRACE(fmt::format("{:.60} (size {})", c.header, c.size));
    ParsedRange got = parseRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind);
    // A kRanges row with an empty list marks the flood case. Any new row written that way is held
    // to exactly 100 ranges, so list the ranges of ordinary rows.
    if (c.kind == kRanges && c.ranges.empty()) {
      EXPECT_EQ(got.ranges.size(), 100u);  // the flood case: checked by count
    } else {
      // Rows of the other two kinds come through here as well, with an empty list, so the parser
      // must not leave partial ranges behind when it answers kWhole or kUnsatisfiable.
      EXPECT_EQ(rangesText(got.ranges), rangesText(c.ranges));
    }
  }
}

// Returns the first header whose name matches exactly, letter case included. A missing header
// gives nullopt, which tests can tell apart from one with an empty value.
std::optional<std::string> header(const FilePlan& plan, std::string_view name) {
  for (const auto& [k, v] : plan.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// The bytes the plan sends, the file being `content`.
std::string render(const FilePlan& plan, std::string_view content) {
  std::string out;
  for (const BodyPiece& p : plan.body) {
    // A piece is either literal text, such as a part header or an error message, or a slice of the
    // file given by offset and length.
    if (!p.fromFile) {
      out += p.text;
      continue;
    }
    // EXPECT is used since ASSERT needs a function returning void. On a slice that runs past the
    // end the test is marked failed and substr then shortens it; an offset beyond the end makes
    // substr throw.
    EXPECT_LE(p.offset + p.length, content.size());
    out += content.substr(p.offset, p.length);
  }
  return out;
}

// Request headers, set one by one (a GET unless told otherwise).
class Req {
 public:
  explicit Req(std::string method = "GET") { r_.method = std::move(method); }
  Req& range(std::string v) { return set(r_.range, std::move(v)); }
  Req& ims(std::string v) { return set(r_.ifModifiedSince, std::move(v)); }
  Req& ius(std::string v) { return set(r_.ifUnmodifiedSince, std::move(v)); }
  Req& ifRange(std::string v) { return set(r_.ifRange, std::move(v)); }
  // The implicit conversion lets a Req chain stand wherever a FileRequest is wanted, in a table
  // row or a call. It hands out a copy, which matters because the setters return a reference to a
  // temporary that is gone at the end of the full expression.
  operator FileRequest() const { return r_; }

 private:
  Req& set(std::string& field, std::string v) {
    field = std::move(v);
    return *this;
  }
  FileRequest r_;
};

// A modification time with a fraction of a second, as file systems report them.
const SysTime kModified = sys_days{std::chrono::year{2024} / 3 / 10} + 12h + 30min + 15s + 750ms;
// kModified with its 750 ms dropped. HTTP dates carry whole seconds, so the plan has to compare at
// that precision: against the raw time the file would look newer than its own Last-Modified, and
// the "ims equal" row would give 200 instead of 304.
const std::string kAtModified = "Sun, 10 Mar 2024 12:30:15 GMT";
// One second to either side of kAtModified, the smallest step an HTTP date can express, so the
// comparisons are tested right at their edge.
const std::string kBefore = "Sun, 10 Mar 2024 12:30:14 GMT";
const std::string kAfter = "Sun, 10 Mar 2024 12:30:16 GMT";
constexpr std::string_view kBoundary = "3d6b6a416f9b5e2c";

// Shared file for the planning tests: 1000 bytes, a known modification time and a text type. gtest
// builds a new fixture for each test, so a test may change facts_ freely.
class PlanTest : public ::testing::Test {
 protected:
  PlanTest() {
    // The alphabet repeats every 26 bytes, so a slice taken a few bytes off its place gives
    // different text.
    for (int i = 0; i < 1000; ++i) content_ += static_cast<char>('a' + i % 26);
    facts_.size = content_.size();
    facts_.modified = kModified;
    facts_.contentType = "text/plain; charset=utf-8";
  }
  // Reads facts_ at the time of the call, so changes a test makes beforehand take effect. Tests
  // that need another boundary call planFileResponse directly.
  FilePlan plan(const FileRequest& req) const { return planFileResponse(req, facts_, kBoundary); }

  std::string content_;
  FileFacts facts_;
};

TEST_F(PlanTest, StatusTable) {
  // knownTime is true unless a row ends in false; such a row runs with the file's modification
  // time unknown.
  struct Case {
    std::string name;
    FileRequest req;
    int status;
    bool knownTime = true;
  };
  // The combined rows fix the order of the checks. If-Unmodified-Since is decided before
  // If-Modified-Since (412, not 304), and a 304 wins over a range. If-Range comes before the range
  // is judged: with a date that does not match, even "bytes=5000-" gives 200 rather than 416. Only
  // the file's own date keeps the range; a later date does not.
  const std::vector<Case> cases = {
      {"plain", Req(), 200},
      {"ims equal to the second", Req().ims(kAtModified), 304},
      {"ims later", Req().ims(kAfter), 304},
      {"ims earlier", Req().ims(kBefore), 200},
      {"ims asctime form", Req("HEAD").ims("Sun Mar 10 12:30:15 2024"), 304},
      {"ims unreadable", Req().ims("hier"), 200},
      {"ims on other methods", Req("POST").ims(kAfter), 200},
      {"ims without modtime", Req().ims(kAfter), 200, false},
      {"ims far future", Req().ims("Fri, 31 Dec 9999 23:59:59 GMT"), 304},
      {"ius equal", Req().ius(kAtModified), 200},
      {"ius later", Req().ius(kAfter), 200},
      {"ius earlier", Req().ius(kBefore), 412},
      {"ius earlier on HEAD", Req("HEAD").ius(kBefore), 412},
      {"ius unreadable", Req().ius("x"), 200},
      {"ius without modtime", Req().ius(kBefore), 200, false},
      {"ius before ims", Req().ims(kAfter).ius(kBefore), 412},
      {"range", Req().range("bytes=10-19"), 206},
      {"ims wins over range", Req().range("bytes=0-9").ims(kAfter), 304},
      {"if-range same date", Req().range("bytes=0-9").ifRange(kAtModified), 206},
      {"if-range other date", Req().range("bytes=0-9").ifRange(kBefore), 200},
      {"if-range later date", Req().range("bytes=0-9").ifRange(kAfter), 200},
      {"if-range etag", Req().range("bytes=0-9").ifRange("\"abc\""), 200},
      {"if-range weak etag", Req().range("bytes=0-9").ifRange("W/\"abc\""), 200},
      {"if-range unreadable", Req().range("bytes=0-9").ifRange("x"), 200},
      {"if-range without modtime",
       Req().range("bytes=0-9").ifRange("Thu, 01 Jan 1970 00:00:00 GMT"), 200, false},
      {"if-range without range", Req().ifRange(kBefore), 200},
      {"unsatisfiable", Req().range("bytes=5000-"), 416},
      {"unsatisfiable if-range ignored", Req().range("bytes=5000-").ifRange(kBefore), 200},
      {"syntax error", Req().range("bytes=x"), 416},
      {"multi", Req().range("bytes=0-9,20-29"), 206},
      {"too much", Req().range("bytes=0-,0-"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileFacts facts = facts_;
    // The epoch value stands for an unknown time, and date conditions are then ignored. The
    // If-Range row with the 1970 date guards this: a plain comparison would find the two equal and
    // answer 206.
    if (!c.knownTime) facts.modified = SysTime{};
    FilePlan p = planFileResponse(c.req, facts, kBoundary);
    EXPECT_EQ(p.status, c.status);
    // 304 and 412 carry Last-Modified too. It is absent only on 416 or when the time is unknown.
    EXPECT_EQ(header(p, "Last-Modified").has_value(), c.knownTime && c.status != 416);
  }
}

TEST_F(PlanTest, WholeFile) {
  FilePlan p = plan(Req());
  EXPECT_EQ(p.status, 200);
  // The full list is compared, so an extra header, a missing one or a changed order fails the
  // test.
  EXPECT_EQ(p.headers, (Headers{{"Accept-Ranges", "bytes"},
                                {"Last-Modified", kAtModified},
                                {"Content-Type", "text/plain; charset=utf-8"},
                                {"Content-Length", "1000"}}));
  EXPECT_EQ(render(p, content_), content_);
}

// "bytes=-5" asks for the last five bytes: 1000 - 5 = 995, so the range is 995-999 and the body is
// "hijkl".
TEST_F(PlanTest, SingleRange) {
  FilePlan p = plan(Req().range("bytes=-5"));
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(p.headers, (Headers{{"Accept-Ranges", "bytes"},
                                {"Last-Modified", kAtModified},
                                {"Content-Type", "text/plain; charset=utf-8"},
                                {"Content-Range", "bytes 995-999/1000"},
                                {"Content-Length", "5"}}));
  EXPECT_EQ(render(p, content_), content_.substr(995));
}

TEST_F(PlanTest, NotModifiedAndPreconditionFailedCarryNoContentHeaders) {
  FilePlan notModified = plan(Req().ims(kAtModified));
  EXPECT_EQ(notModified.headers, (Headers{{"Last-Modified", kAtModified}}));
  EXPECT_TRUE(notModified.body.empty());

  FilePlan failed = plan(Req().ius(kBefore));
  // A 412 states a length of 0, while the 304 above has no Content-Length at all.
  EXPECT_EQ(failed.headers, (Headers{{"Last-Modified", kAtModified}, {"Content-Length", "0"}}));
  EXPECT_TRUE(failed.body.empty());
}

TEST_F(PlanTest, UnsatisfiableRanges) {
  struct Case {
    std::string range;
    std::string text;
  };
  for (const Case& c : {Case{"bytes=1000-", "invalid range: failed to overlap\n"},
                        Case{"bytes=-0", "invalid range: failed to overlap\n"},
                        Case{"bytes=1-x", "invalid range\n"}, Case{"pages=1", "invalid range\n"}}) {
    SCOPED_TRACE(c.range);
    FilePlan p = plan(Req().range(c.range));
    EXPECT_EQ(p.status, 416);
    EXPECT_EQ(p.headers, (Headers{{"Content-Range", "bytes */1000"},
                                  {"Content-Type", "text/plain; charset=utf-8"},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"Content-Length", std::to_string(c.text.size())}}));
    // The message is a text piece in the plan, so content_ plays no part in this result.
    EXPECT_EQ(render(p, content_), c.text);
  }
}

// parseRange answers kUnsatisfiable for "bytes=0-" on a size of 0, yet the plan sends a normal
// empty 200. A malformed header on the same empty file still gives 416, so the planner has to tell
// the two cases apart.
TEST_F(PlanTest, EmptyFileIgnoresRangesThatCannotOverlap) {
  facts_.size = 0;
  FilePlan p = plan(Req().range("bytes=0-"));
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(header(p, "Content-Length"), "0");
  EXPECT_TRUE(p.body.empty());
  EXPECT_EQ(plan(Req().range("bytes=a-")).status, 416);
}

TEST_F(PlanTest, MultipartExactBytes) {
  const std::string content = "0123456789abcdefghij";
  // The size must match the local 20-byte content, because suffix ranges and the "/20" totals are
  // worked out from it: "-3" becomes 17-19, the bytes "hij".
  facts_.size = content.size();
  FilePlan p = planFileResponse(Req().range("bytes=0-1, 5-6,-3"), facts_, "B0undary");
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(header(p, "Content-Type"), "multipart/byteranges; boundary=B0undary");
  // In a multipart answer each part has its own Content-Range, so the response itself has none.
  EXPECT_FALSE(header(p, "Content-Range").has_value());
  // The first delimiter has no line break before it; later ones start with CRLF, which belongs to
  // the delimiter and not to the part's data. The closing one ends in "--" and CRLF.
  const std::string expected =
      "--B0undary\r\n"
      "Content-Range: bytes 0-1/20\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "01"
      "\r\n--B0undary\r\n"
      "Content-Range: bytes 5-6/20\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "56"
      "\r\n--B0undary\r\n"
      "Content-Range: bytes 17-19/20\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "hij"
      "\r\n--B0undary--\r\n";
  EXPECT_EQ(render(p, content), expected);
  EXPECT_EQ(header(p, "Content-Length"), std::to_string(expected.size()));
}

// The length is announced in a header apart from the body, so it must count delimiters and part
// headers as well as file bytes. The inputs vary the number of digits in the offsets, the order of
// the ranges and the number of parts, up to the limit of 100.
TEST_F(PlanTest, MultipartContentLengthMatchesTheBytesSent) {
  for (const std::string& range :
       {std::string("bytes=0-9,990-"), std::string("bytes=100-199,0-0,-1,500-998"),
        oneByteRanges(100)}) {
    SCOPED_TRACE(range);
    FilePlan p = plan(Req().range(range));
    // ASSERT, because on a whole-file answer the length check below would pass without testing any
    // multipart code.
    ASSERT_EQ(p.status, 206);
    EXPECT_EQ(header(p, "Content-Length"), std::to_string(render(p, content_).size()));
  }
}

// The ranges here are valid, so the boundary alone decides. When it is empty or holds a line break
// or a space, the plan falls back to a 200 with all 1000 bytes instead of a 206.
TEST_F(PlanTest, MultiRangeWithoutUsableBoundarySendsWholeFile) {
  for (std::string_view boundary :
       {std::string_view(""), std::string_view("a\r\nX-Evil: 1"), std::string_view("with space"),
        std::string_view(std::string(71, 'b'))}) {
    FilePlan p = planFileResponse(Req().range("bytes=0-1,5-6"), facts_, boundary);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(header(p, "Content-Length"), "1000");
  }
  // A single range needs no boundary.
  EXPECT_EQ(planFileResponse(Req().range("bytes=0-1"), facts_, "").status, 206);
}

// Covers plans with status 200, 206 with one and two ranges, 416, 304 and 412. The headers must be
// equal, so a HEAD still announces the Content-Length that the GET would send.
TEST_F(PlanTest, HeadHasTheHeadersOfGetAndNoBody) {
  for (Req req : {Req(), Req().range("bytes=3-7"), Req().range("bytes=0-1,5-6"),
                  Req().range("bytes=9999-"), Req().ims(kAtModified), Req().ius(kBefore)}) {
    FileRequest get = req;
    FileRequest head = req;
    head.method = "HEAD";
    // At most one of these three fields is set in each request, so joining them is enough to name
    // the case.
    SCOPED_TRACE(get.range + get.ifModifiedSince + get.ifUnmodifiedSince);
    FilePlan getPlan = plan(get);
    FilePlan headPlan = plan(head);
    EXPECT_EQ(headPlan.status, getPlan.status);
    EXPECT_EQ(headPlan.headers, getPlan.headers);
    EXPECT_TRUE(headPlan.body.empty());
  }
}

TEST(ContentType, Table) {
  using namespace std::string_literals;
  // name is the file's name or path, bytes the start of its content, and type the full expected
  // value, charset included.
  struct Case {
    std::string name;
    std::string bytes;
    std::string type;
  };
  // The first four bytes give the length of the opening box: 0x18 = 24, exactly the size of this
  // string (4 + 8 + 4 + 8). Cutting it to 20 bytes makes the box longer than the data. The s
  // suffix keeps the zero bytes, where a plain literal would end at the first one.
  const std::string mp4 = "\x00\x00\x00\x18"s + "ftypmp42" + "\x00\x00\x00\x00"s + "isommp42";
  const std::vector<Case> cases = {
      // By extension, any letter case; the bytes are not looked at.
      {"index.html", "\x00", "text/html; charset=utf-8"},
      {"INDEX.HTM", "", "text/html; charset=utf-8"},
      {"a/b/app.js", "", "text/javascript; charset=utf-8"},
      {"data.Json", "", "application/json; charset=utf-8"},
      {"notes.txt", "\x01\x02", "text/plain; charset=utf-8"},
      {"photo.JPG", "", "image/jpeg"},
      {"logo.svg", "", "image/svg+xml"},
      {"setup.exe", "", "application/vnd.microsoft.portable-executable"},
      {"agent.msi", "", "application/x-msi"},
      {"backup.tar.gz", "", "application/gzip"},
      {"clip.webm", "", "video/webm"},
      // No known extension: sniffed.
      {"dossier.v2/LISEZMOI", "bonjour\r\n", "text/plain; charset=utf-8"},
      {"C:\\partage.d\\page", "texte", "text/plain; charset=utf-8"},
      {"page", " \n\t<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"page", "<HtMl>", "text/html; charset=utf-8"},
      {"page", "<!-- c -->", "text/html; charset=utf-8"},
      {"page", "<p>", "text/html; charset=utf-8"},
      {"page", "<htmlx>", "text/plain; charset=utf-8"},
      {"page", "<html", "text/plain; charset=utf-8"},
      {"doc.unknown", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"f", "%PDF-1.7\n\x00", "application/pdf"},
      {"f", "\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"f", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"f", "GIF89a\x01\x00", "image/gif"},
      {"f", "BM\x00\x00"s, "image/bmp"},
      {"f", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"f", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"f", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"f", mp4, "video/mp4"},
      {"f", mp4.substr(0, 20), "application/octet-stream"},  // box longer than the data
      {"f", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"f", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"f", "\xEF\xBB\xBFtexte", "text/plain; charset=utf-8"},
      {"f", "hello\nworld\t\x1b[0m", "text/plain; charset=utf-8"},
      {"f", "hello\x00world"s, "application/octet-stream"},
      {"f", "", "text/plain; charset=utf-8"},
      // Only the first 512 bytes are looked at.
      {"f", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
      {"f", std::string(511, 'a') + "\x00"s, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.type);
    EXPECT_EQ(contentTypeFor(c.name, c.bytes), c.type);
  }
}

TEST(HttpDate, Format) {
  struct Case {
    SysTime t;
    std::string text;
  };
  // Fractions are rounded down, not towards zero. 999 ms does not push 23:59:59 into the next day,
  // and half a second before the epoch is 23:59:59 on 31 December 1969.
  const std::vector<Case> cases = {
      {sys_days{std::chrono::year{2006} / 1 / 2} + 15h + 4min + 5s,
       "Mon, 02 Jan 2006 15:04:05 GMT"},
      {sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms,
       "Thu, 29 Feb 2024 23:59:59 GMT"},
      {SysTime{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {SysTime{} - 500ms, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatHttpDate(c.t), c.text);
}

TEST(HttpDate, RoundTrip) {
  // Every few days over 1900..2100, at varying times of day, with fractions dropped.
  SysTime t = sys_days{std::chrono::year{1900} / 1 / 1} + 123ms;
  const SysTime end = sys_days{std::chrono::year{2100} / 12 / 31};
  // Each step is 79 hours plus 0 to 60 seconds. The odd 7 hours move the time of day and i % 61
  // shifts the seconds, while the starting 123 ms stay in every value because the steps are whole
  // seconds.
  for (int i = 0; t < end;
       ++i, t += std::chrono::hours(24 * 3 + 7) + std::chrono::seconds(i % 61)) {
    std::string text = formatHttpDate(t);
    auto back = parseHttpDate(text);
    // ASSERT stops at the first failure, since back is dereferenced next and the loop makes some
    // 22,000 rounds.
    ASSERT_TRUE(back.has_value()) << text;
    // floor rather than a duration cast, because times before 1970 are negative and a cast would
    // round them up to the next second.
    ASSERT_EQ(*back, std::chrono::floor<std::chrono::seconds>(t)) << text;
  }
}

TEST(HttpDate, Parse) {
  // The same instant for all spellings of this date, so the three accepted forms are checked
  // against one value.
  const SysTime want = sys_days{std::chrono::year{2006} / 1 / 2} + 15h + 4min + 5s;
  struct Case {
    std::string text;
    std::optional<SysTime> time;
  };
  // The forms are the fixed-length one, the one with a full weekday name and two-digit year, and
  // the asctime one. Their parts cannot be mixed: a full weekday with a four-digit year fails. In
  // two-digit years 06 means 2006, but 69 and 70 mean 1969 and 1970. The asctime day may be " 2",
  // "2" or "02", yet a third space is refused. Days are checked against the month, so 29 February
  // passes in 2020 and fails in 2022.
  const std::vector<Case> cases = {
      {"Mon, 02 Jan 2006 15:04:05 GMT", want},
      {" Mon, 02 Jan 2006 15:04:05 GMT\t", want},
      {"mon, 02 JAN 2006 15:04:05 GMT", want},
      {"Monday, 02-Jan-06 15:04:05 GMT", want},
      {"Mon Jan  2 15:04:05 2006", want},
      {"Mon Jan 2 15:04:05 2006", want},
      {"Mon Jan 02 15:04:05 2006", want},
      {"Thursday, 01-Jan-70 00:00:00 GMT", SysTime{}},
      {"Wednesday, 31-Dec-69 23:59:59 GMT", SysTime{} - 1s},
      {"Sat, 29 Feb 2020 00:00:00 GMT", sys_days{std::chrono::year{2020} / 2 / 29}},
      // Invalid texts.
      {"", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 UTC", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 GMT x", std::nullopt},
      {"Mon, 2 Jan 2006 15:04:05 GMT", std::nullopt},
      {"Mon, 02 Jan 06 15:04:05 GMT", std::nullopt},
      {"Mon, 32 Jan 2006 15:04:05 GMT", std::nullopt},
      {"Tue, 29 Feb 2022 15:04:05 GMT", std::nullopt},
      {"Mon, 00 Jan 2006 15:04:05 GMT", std::nullopt},
      {"Mon, 02 Jan 2006 24:00:00 GMT", std::nullopt},
      {"Mon, 02 Jan 2006 15:60:05 GMT", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:60 GMT", std::nullopt},
      {"Mon, 02 Jab 2006 15:04:05 GMT", std::nullopt},
      {"Xyz, 02 Jan 2006 15:04:05 GMT", std::nullopt},
      {"Monday, 02 Jan 2006 15:04:05 GMT", std::nullopt},
      {"Mon, 02-Jan-06 15:04:05 GMT", std::nullopt},
      {"Mon Jan  2 15:04:05 06", std::nullopt},
      {"Mon Jan   2 15:04:05 2006", std::nullopt},
      {"2006-01-02T15:04:05Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals covers both halves of the table: a parsed time must be equal, and an
    // invalid text must give nullopt.
    EXPECT_EQ(parseHttpDate(c.text), c.time);
  }
}

// A 64-bit count of nanoseconds reaches only from 1677 to 2262, so year 9999 or 0 would wrap round
// to a wrong date. The limits 2200 and 1700 lie inside that span, so the test also holds for a
// clock with a coarser tick. The far-future row in StatusTable relies on the same behaviour.
TEST(HttpDate, YearsBeyondTheClockArePinnedToItsEnds) {
  auto late = parseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT");
  ASSERT_TRUE(late.has_value());
  EXPECT_GT(*late, sys_days{std::chrono::year{2200} / 1 / 1});
  auto early = parseHttpDate("Sat, 01 Jan 0000 00:00:00 GMT");
  ASSERT_TRUE(early.has_value());
  EXPECT_LT(*early, sys_days{std::chrono::year{1700} / 1 / 1});
}

TEST(HttpDate, EveryPrefixOfAValidDateIsRejected) {
  for (std::string full : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT",
                           "Mon Jan  2 15:04:05 2006"}) {
    // Confirms the full text first, so that each rejection below is due to the missing end and not
    // to a bad sample.
    ASSERT_TRUE(parseHttpDate(full).has_value());
    // n runs from the empty string to one byte short of the full text. For the asctime form this
    // includes the year cut to "200", which must not be read as a year.
    for (std::size_t n = 0; n < full.size(); ++n) {
      // A copy of exactly n bytes, so a read past its end is caught by the sanitizers.
      std::string prefix = full.substr(0, n);
      auto got = parseHttpDate(prefix);
      EXPECT_FALSE(got.has_value()) << prefix;
    }
  }
}

}  // namespace
}  // namespace varlo::http
