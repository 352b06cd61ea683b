/*
 * Checks JSON encoding and decoding of plain structs whose members are listed by a describe
 * function. The same describe serves both directions: it fixes the order and names of the keys
 * written, and the members that incoming keys may fill. The encoding tests compare exact text,
 * while the decoding tests look at what is kept, replaced or refused, and at the exact messages.
 * The structs above each group of tests are fixtures, and many expected texts depend on their
 * member order and default values.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace varlo {
namespace {

// Small record used alone and nested in other records, lists and maps. The defaulted comparison
// lets tests check it as a whole.
struct Device {
  std::string name;
  int port = 0;
  bool operator==(const Device&) const = default;
};
void describe(Device& d, json::Fields& f) {
  f("name", d.name);
  f("port", d.port);
}

// Has members of many supported kinds: integers of several widths, a floating number, a list, an
// optional, a map, nested records and raw JSON. Adding one here also calls for a line in describe,
// otherwise it is neither written nor read.
struct Site {
  std::string name;
  bool enabled = false;
  std::uint8_t small = 0;
  std::int64_t big = 0;
  std::uint64_t huge = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::optional<int> limit;
  std::map<std::string, int> counts;
  Device main;
  std::vector<Device> devices;
  json::Raw extra;
  bool operator==(const Site&) const = default;
};
// The order of these calls is the order of the keys in kFullCompact and in the indented text
// below.
void describe(Site& s, json::Fields& f) {
  f("name", s.name);
  f("enabled", s.enabled);
  f("small", s.small);
  f("big", s.big);
  f("huge", s.huge);
  f("ratio", s.ratio);
  f("tags", s.tags);
  f("limit", s.limit);
  f("counts", s.counts);
  f("main", s.main);
  f("devices", s.devices);
  f("extra", s.extra);
}

// Fills each member with a value that differs from its default, so that a lost or swapped one
// shows up in comparisons.
Site fullSite() {
  Site s;
  s.name = "Salle <A> & B";
  s.enabled = true;
  s.small = 200;
  // This is -(2^53 + 1), which a double cannot hold, so passing through floating point would
  // change its last digit.
  s.big = -9007199254740993;
  // The largest 64-bit unsigned value, beyond the range of a signed integer.
  s.huge = 18446744073709551615u;
  s.ratio = 0.25;
  s.tags = {"rdc", "projecteur"};
  s.limit = 3;
  // Entered in reverse on purpose: std::map sorts its keys, so "alpha" is written first.
  s.counts = {{"zeta", 1}, {"alpha", 2}};
  s.main = {"pj1", 4352};
  s.devices = {{"pj2", 4352}, {"écran", 80}};
  // Raw text keeps its own key order and number spelling, so z stays before a, and 1.50 keeps its
  // zero.
  s.extra.text = R"({"z":1,"a":[true,null,1.50]})";
  return s;
}

constexpr std::string_view kFullCompact =
    R"({"name":"Salle \u003cA\u003e \u0026 B","enabled":true,"small":200,)"
    R"("big":-9007199254740993,"huge":18446744073709551615,"ratio":0.25,)"
    R"("tags":["rdc","projecteur"],"limit":3,"counts":{"alpha":2,"zeta":1},)"
    R"("main":{"name":"pj1","port":4352},)"
    R"("devices":[{"name":"pj2","port":4352},{"name":"écran","port":80}],)"
    R"("extra":{"z":1,"a":[true,null,1.50]}})";

TEST(JsonEncode, CompactLikeMarshal) {
  EXPECT_EQ(json::encode(fullSite()), kFullCompact);
}

// Raw JSON is laid out afresh at the depth where it stands, whatever its own spacing. Empty
// objects stay on one line as {}, and an optional without a value is written as null.
TEST(JsonEncode, IndentedLikeMarshalIndent) {
  Site s;
  s.tags = {"a"};
  s.devices = {{"pj", 1}};
  s.extra.text = R"( { "k" : [ 1 , { } ] } )";
  EXPECT_EQ(json::encode(s, true), R"({
  "name": "",
  "enabled": false,
  "small": 0,
  "big": 0,
  "huge": 0,
  "ratio": 0,
  "tags": [
    "a"
  ],
  "limit": null,
  "counts": {},
  "main": {
    "name": "",
    "port": 0
  },
  "devices": [
    {
      "name": "pj",
      "port": 1
    }
  ],
  "extra": {
    "k": [
      1,
      {}
    ]
  }
})");
}

// Has one member per kind that omitEmpty can meet, plus three containers that show the other two
// rules for empty values. It is a fixture of this test, unrelated to std::optional.
struct Optional {
  std::string s;
  int i = 0;
  bool b = false;
  double d = 0;
  std::vector<int> list;
  std::map<std::string, std::string> map;
  std::optional<bool> opt;
  json::Raw raw;
  Device rec;
  std::vector<int> always;
  std::vector<int> nullable;
  std::map<std::string, int> nullableMap;
};
// For an empty container the flags give three results: omitEmpty drops the key, neverNull writes
// [], and nullWhenEmpty writes null.
void describe(Optional& o, json::Fields& f) {
  f("s", o.s, json::omitEmpty);
  f("i", o.i, json::omitEmpty);
  f("b", o.b, json::omitEmpty);
  f("d", o.d, json::omitEmpty);
  f("list", o.list, json::omitEmpty);
  f("map", o.map, json::omitEmpty);
  f("opt", o.opt, json::omitEmpty);
  f("raw", o.raw, json::omitEmpty);
  f("rec", o.rec, json::omitEmpty);  // records are never left out
  f("always", o.always, json::neverNull);
  f("nullable", o.nullable, json::nullWhenEmpty);
  f("nullableMap", o.nullableMap, json::nullWhenEmpty);
}

TEST(JsonEncode, OmitEmptyAndEmptyLists) {
  Optional o;
  // Numbers at zero, false, empty text and empty raw JSON all count as empty here, so only the
  // record and the last three members remain.
  EXPECT_EQ(json::encode(o),
            R"({"rec":{"name":"","port":0},"always":[],"nullable":null,"nullableMap":null})");

  // Each member appears as soon as it holds something; false inside an optional counts.
  o.s = "x";
  o.i = -1;
  o.b = true;
  o.d = 0.5;
  // A list holding one zero is not empty; the rule looks at the container and not at its elements.
  o.list = {0};
  o.map = {{"k", ""}};
  o.opt = false;
  o.raw.text = "0";
  o.always = {1};
  o.nullable = {2};
  o.nullableMap = {{"n", 3}};
  EXPECT_EQ(json::encode(o),
            R"({"s":"x","i":-1,"b":true,"d":0.5,"list":[0],"map":{"k":""},"opt":false,"raw":0,)"
            R"("rec":{"name":"","port":0},"always":[1],"nullable":[2],"nullableMap":{"n":3}})");

  // Top-level containers follow the same rule: empty is [] or {}.
  EXPECT_EQ(json::encode(std::vector<Device>{}), "[]");
  EXPECT_EQ(json::encode(std::map<std::string, Device>{}), "{}");
  EXPECT_EQ(json::encode(std::vector<Device>{}, true), "[]");
}

// The invalid sequences yield one replacement per byte: a cut-off three-byte character gives two,
// an encoded surrogate three, and the overlong form c0 af two. The byte 7f is a control character
// but is written unchanged.
TEST(JsonEncode, EscapesStrings) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"\"quoted\" \\ path", R"("\"quoted\" \\ path")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"ligne\xe2\x80\xa8par\xe2\x80\xa9", R"("ligne\u2028par\u2029")"},
      {"é😀€", "\"é😀€\""},
      // Each byte that is not valid UTF-8 becomes \ufffd, the rest is kept.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf.", R"("\ufffd\ufffd.")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(json::encode(std::string(c.in)), c.want);
    // Keys follow the same rules.
    std::map<std::string, int> m{{std::string(c.in), 1}};
    // A map with a single entry isolates the key, which must come out exactly like the same text
    // used as a value.
    EXPECT_EQ(json::encode(m), "{" + std::string(c.want) + ":1}");
  }
}

// Plain notation is used from 1e-6 up to, but not including, 1e21; outside that range an exponent
// is written without leading zeros, as in 1e-7. The digits are the shortest that read back as the
// same double. NaN and infinity have no JSON form and become null.
TEST(JsonEncode, NumbersLikeGo) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::encode(c.in), c.want);
  }
  // Eight-bit integers must come out as numbers, although their C++ type is a character type.
  EXPECT_EQ(json::encode(std::vector<std::int8_t>{-128, 127}), "[-128,127]");
  EXPECT_EQ(json::encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

// In {"name":"exact","Name":"variant"} simply assigning each match in turn would leave "variant",
// so the decoder has to prefer the exact key whatever its place. Unknown keys cause no error, and
// the name then stays empty.
TEST(JsonDecode, KeyCaseRules) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {R"({"name":"a"})", "a"},
      {R"({"NAME":"a"})", "a"},
      {R"({"nAmE":"a"})", "a"},
      // An exact match wins over case variants wherever they stand.
      {R"({"Name":"variant","name":"exact"})", "exact"},
      {R"({"name":"exact","Name":"variant"})", "exact"},
      {R"({"NAME":"v1","name":"exact","Name":"v2"})", "exact"},
      // Without an exact match the last variant wins, as in Go.
      {R"({"NAME":"v1","Name":"v2"})", "v2"},
      // Duplicate exact keys: the last one wins.
      {R"({"name":"first","name":"second"})", "second"},
      // Near misses are unknown keys.
      {R"({"name ":"x","nam":"y","names":"z"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Device d;
    ASSERT_TRUE(json::decode(c.text, d));
    EXPECT_EQ(d.name, c.want);
  }
}

TEST(JsonDecode, NullAndAbsentKeepTheValueUnknownKeysIgnored) {
  // Starting from a filled record makes any reset visible. Note that null does not clear the
  // optional either: limit stays at 3.
  Site s = fullSite();
  const Site before = s;
  auto r = json::decode(
      R"({"name":null,"enabled":null,"small":null,"big":null,"huge":null,"ratio":null,
          "tags":null,"limit":null,"counts":null,"main":null,"devices":null,"extra":null,
          "unknown":{"deep":[1,2,{"x":"<"}]},"other":"x"})",
      s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s, before);
  ASSERT_TRUE(json::decode("{}", s));
  EXPECT_EQ(s, before);
  ASSERT_TRUE(json::decode("null", s));
  EXPECT_EQ(s, before);
}

TEST(JsonDecode, FillsInPlaceLikeGo) {
  Site s;
  s.counts = {{"keep", 1}, {"over", 1}};
  // Three old entries against one new show that the list is replaced, and not overwritten position
  // by position.
  s.tags = {"old1", "old2", "old3"};
  s.limit = 5;
  s.main = {"kept", 7};
  ASSERT_TRUE(
      json::decode(R"({"counts":{"over":2,"new":3},"tags":["n"],"main":{"port":8},"limit":6})", s));
  // Maps gain and replace entries, lists are replaced, records are filled member by member.
  EXPECT_EQ(s.counts, (std::map<std::string, int>{{"keep", 1}, {"new", 3}, {"over", 2}}));
  EXPECT_EQ(s.tags, std::vector<std::string>{"n"});
  EXPECT_EQ(s.main, (Device{"kept", 8}));
  EXPECT_EQ(s.limit, 6);
}

// The path in a message joins member names and map keys with dots and gives list positions in
// brackets from zero, as in "devices[1].port". A wrong value at the top level has no path. Numbers
// and booleans are quoted as received; strings, arrays and objects are named only by kind, so long
// content stays out of the message.
TEST(JsonDecode, WrongTypesFailNamingTheMember) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"name":1})", R"(JSON : "name" doit être une chaîne (reçu : 1))"},
      {R"({"name":["a"]})", R"(JSON : "name" doit être une chaîne (reçu : un tableau))"},
      {R"({"enabled":"true"})", R"(JSON : "enabled" doit être un booléen (reçu : une chaîne))"},
      {R"({"enabled":0})", R"(JSON : "enabled" doit être un booléen (reçu : 0))"},
      {R"({"big":"12"})", R"(JSON : "big" doit être un nombre entier (reçu : une chaîne))"},
      {R"({"ratio":false})", R"(JSON : "ratio" doit être un nombre (reçu : false))"},
      {R"({"tags":"a"})", R"(JSON : "tags" doit être un tableau (reçu : une chaîne))"},
      {R"({"tags":["a",2]})", R"(JSON : "tags[1]" doit être une chaîne (reçu : 2))"},
      {R"({"counts":[]})", R"(JSON : "counts" doit être un objet (reçu : un tableau))"},
      {R"({"counts":{"a":1,"b":{}}})",
       R"(JSON : "counts.b" doit être un nombre entier (reçu : un objet))"},
      {R"({"main":"pj"})", R"(JSON : "main" doit être un objet (reçu : une chaîne))"},
      {R"({"devices":[{"port":1},{"port":true}]})",
       R"(JSON : "devices[1].port" doit être un nombre entier (reçu : true))"},
      {R"({"limit":"3"})", R"(JSON : "limit" doit être un nombre entier (reçu : une chaîne))"},
      {R"([])", R"(JSON : la valeur doit être un objet (reçu : un tableau))"},
      {R"("site")", R"(JSON : la valeur doit être un objet (reçu : une chaîne))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // A fresh record for each case, so that nothing filled by an earlier text carries over.
    Site s;
    auto r = json::decode(c.text, s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isError(r.error(), json::ErrType));
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// decodeAs reads `text` into a fresh T; only the outcome matters here.
template <typename T>
Result<void> decodeAs(std::string_view text) {
  // Value initialisation gives numbers a defined start even when decoding fails.
  T v{};
  return json::decode(text, v);
}

// Each width is tried on its last accepted value and the first one beyond: 255 and 256, or
// 9223372036854775807 and 9223372036854775808. Spelling matters as well as value: 1e2 is refused
// although 100 would fit, while -0 is accepted even for an unsigned type.
TEST(JsonDecode, IntegersMustBeIntegralAndInRange) {
  struct Case {
    std::string_view text;
    // A pointer to one instance of decodeAs lets a single table cover several integer types.
    Result<void> (*decode)(std::string_view);
    bool ok;
  } cases[] = {
      {"255", decodeAs<std::uint8_t>, true},
      {"256", decodeAs<std::uint8_t>, false},
      {"300", decodeAs<std::uint8_t>, false},
      {"-1", decodeAs<std::uint8_t>, false},
      {"1.5", decodeAs<std::uint8_t>, false},
      {"1.0", decodeAs<std::uint8_t>, false},  // Go refuses a fraction even when it is zero
      {"1e2", decodeAs<std::uint8_t>, false},
      {"-0", decodeAs<std::uint8_t>, true},
      {"-128", decodeAs<std::int8_t>, true},
      {"-129", decodeAs<std::int8_t>, false},
      {"127", decodeAs<std::int8_t>, true},
      {"128", decodeAs<std::int8_t>, false},
      {"65535", decodeAs<std::uint16_t>, true},
      {"65536", decodeAs<std::uint16_t>, false},
      {"-32768", decodeAs<short>, true},
      {"40000", decodeAs<short>, false},
      {"-2147483648", decodeAs<std::int32_t>, true},
      {"2147483648", decodeAs<std::int32_t>, false},
      {"9223372036854775807", decodeAs<std::int64_t>, true},
      {"9223372036854775808", decodeAs<std::int64_t>, false},
      {"-9223372036854775808", decodeAs<std::int64_t>, true},
      {"-9223372036854775809", decodeAs<std::int64_t>, false},
      {"99999999999999999999999", decodeAs<long long>, false},
      {"18446744073709551615", decodeAs<std::uint64_t>, true},
      {"18446744073709551616", decodeAs<std::uint64_t>, false},
      {"-1", decodeAs<std::uint64_t>, false},
      {"4294967295", decodeAs<unsigned>, true},
      {"4294967296", decodeAs<unsigned>, false},
      {"true", decodeAs<int>, false},
      {"\"1\"", decodeAs<int>, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = c.decode(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      // Out of range counts as a type error and not as a syntax error, since the text is valid
      // JSON.
      EXPECT_TRUE(isError(r.error(), json::ErrType));
    }
  }
  // The message says what was wrong.
  Site s;
  auto r = json::decode(R"({"small":300})", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(JSON : "small" : 300 hors des limites (0 à 255))");
  r = json::decode(R"({"small":1.5})", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(JSON : "small" doit être un nombre entier (reçu : 1.5))");
  // Numbers beyond the range of a double are refused by the parser itself.
  r = json::decode(R"({"ratio":-1e400})", s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isError(r.error(), json::ErrSyntax));
  // The position is the number of bytes up to and including the last digit: {"ratio":-1e400 is 15
  // bytes long.
  EXPECT_EQ(r.error().message(), "JSON invalide : nombre hors des limites à l'octet 15");
  // A double takes integers too.
  ASSERT_TRUE(json::decode(R"({"ratio":-3})", s));
  EXPECT_EQ(s.ratio, -3);
}

// Decoding into raw JSON accepts any kind of value, so a failure here can only come from the
// syntax.
TEST(JsonDecode, InvalidTextFails) {
  // One level more than allowed, and correctly closed, so that depth alone is the reason for
  // refusal.
  std::string deep(json::kMaxDepth + 1, '[');
  deep += std::string(json::kMaxDepth + 1, ']');
  std::string_view cases[] = {
      "",
      "   ",
      "{",
      R"({"name":"a")",
      R"({"name":"a"} x)",
      R"({} {})",
      R"({"name":"a",})",
      R"({'name':"a"})",
      R"({name:"a"})",
      "nul",
      "[1,]",
      "01",
      "\"tab\there\"",  // raw control character inside a string
      R"("\x41")",
      R"({"name":"a"}/*c*/)",
      deep,
  };
  for (std::string_view text : cases) {
    // The label is shortened because the nested case is very long.
    SCOPED_TRACE(std::string(text.substr(0, 40)));
    json::Raw raw;
    auto r = json::decode(text, raw);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isError(r.error(), json::ErrSyntax));
  }
  json::Raw raw;
  auto r = json::decode(R"({"name":"a"} x)", raw);
  // Here the stray x is the 14th byte, counted from one.
  EXPECT_EQ(r.error().message(), "JSON invalide à l'octet 14");
  r = json::decode(deep, raw);
  EXPECT_EQ(r.error().message(), "JSON invalide : imbrication trop profonde");

  // The deepest allowed nesting still reads and writes back.
  std::string deepest(json::kMaxDepth, '[');
  deepest += std::string(json::kMaxDepth, ']');
  ASSERT_TRUE(json::decode(deepest, raw));
  EXPECT_EQ(raw.text, deepest);
  EXPECT_EQ(json::encode(raw), deepest);
}

// A high surrogate followed by a low one forms one character: d83d and de00 give 0x10000 + 0x3d *
// 0x400 + 0x200 = 0x1F600. A surrogate alone or in the wrong order becomes U+FFFD, bytes ef bf bd,
// and whatever follows it is kept.
TEST(JsonDecode, RepairsUtf8AndLoneSurrogatesLikeGo) {
  struct Case {
    std::string_view text;
    // One expected text is split before its A because A is a hexadecimal digit and would be read
    // as part of the escape in front of it.
    std::string_view want;
  } cases[] = {
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\u00e9\u20ac")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, not an escape
      {R"("\u003c\u0026")", "<&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::string s;
    auto r = json::decode(c.text, s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(s, c.want);
  }
  // Outside strings the same bytes are still invalid JSON.
  std::string s;
  EXPECT_FALSE(json::decode("\xff", s));
}

// Lists, maps and optionals may be nested or stand at the top level without a record around them.
TEST(JsonDecode, NestedRecordsListsAndMaps) {
  std::vector<Device> list;
  ASSERT_TRUE(json::decode(R"([{"name":"a","port":1},null,{"Port":3}])", list));
  // A null element still takes its place in the list, as a default record, and "Port" matches port
  // because case is ignored inside elements too.
  EXPECT_EQ(list, (std::vector<Device>{{"a", 1}, {}, {"", 3}}));

  std::map<std::string, std::vector<Device>> byRoom;
  ASSERT_TRUE(json::decode(R"({"salle 1":[{"name":"pj"}],"salle 2":[]})", byRoom));
  EXPECT_EQ(byRoom.size(), 2u);
  EXPECT_EQ(byRoom["salle 1"], (std::vector<Device>{{"pj", 0}}));
  EXPECT_TRUE(byRoom["salle 2"].empty());

  std::optional<Device> opt;
  ASSERT_TRUE(json::decode(R"({"name":"x"})", opt));
  // Compares equal only if the optional was given a value; it was empty before decoding.
  EXPECT_EQ(opt, (Device{"x", 0}));

  std::vector<std::vector<int>> grid;
  ASSERT_TRUE(json::decode("[[1,2],[],[3]]", grid));
  EXPECT_EQ(json::encode(grid), "[[1,2],[],[3]]");

  auto r = json::decode(R"([{"name":"a"},{"name":2}])", list);
  ASSERT_FALSE(r);
  // With a list at the top level the path begins directly with the position.
  EXPECT_EQ(r.error().message(), R"(JSON : "[1].name" doit être une chaîne (reçu : 2))");
}

TEST(JsonDecode, RawKeepsOrderAndLiterals) {
  Site s;
  ASSERT_TRUE(json::decode(
      R"({"extra": { "zeta" : [1.50, 1E5, -0, 18446744073709551615, "<&>\u00e9", {}] ,"alpha":null}})",
      s));
  EXPECT_EQ(s.extra.text, R"({"zeta":[1.50,1E5,0,18446744073709551615,"<&>é",{}],"alpha":null})");
  // Written back, the value fits the surrounding layout and escapes like everything else.
  Optional o;
  o.raw = s.extra;
  EXPECT_EQ(json::encode(o.raw),
            R"({"zeta":[1.50,1E5,0,18446744073709551615,"\u003c\u0026\u003eé",{}],"alpha":null})");
  // An empty raw value and one whose text is not JSON are both written as null, so the surrounding
  // document stays valid.
  EXPECT_EQ(json::encode(std::vector<json::Raw>{{"[1, 2]"}, {}, {"not json"}}, true), R"([
  [
    1,
    2
  ],
  null,
  null
])");
}

// Most defaults are non-empty, so a test can tell a member that kept its default from one that was
// cleared.
struct Config {
  std::string portal = "https://portail.example";
  int interval = 60;
  bool noFiles = false;
  std::vector<std::string> peers = {"a"};
  Device device = {"pj", 4352};
  std::vector<Device> extra;
  bool operator==(const Config&) const = default;
};
void describe(Config& c, json::Fields& f) {
  f("portal", c.portal);
  f("interval", c.interval);
  f("noFiles", c.noFiles);
  f("peers", c.peers);
  f("device", c.device);
  f("extra", c.extra);
}

// What is kept depends on where the fault lies. One bad string in peers keeps the whole default
// list, while a bad member inside a record, even within a list, costs only that member: extra
// still gets "e", with port 0.
TEST(JsonDecode, LenientKeepsDefaultsOfBadMembers) {
  Config c;
  auto r = json::decodeLenient(
      R"({"portal":42,"interval":30,"NOFILES":true,"peers":["x",1],
          "device":{"name":7,"port":80},"extra":[{"name":"e","port":"x"},{"name":"f"}]})",
      c);
  // Success does not mean that no member was refused: the result holds the list of errors met.
  ASSERT_TRUE(r) << r.error().message();
  Config want;
  want.interval = 30;
  want.noFiles = true;
  want.device.port = 80;
  want.extra = {{"e", 0}, {"f", 0}};
  EXPECT_EQ(c, want);
  std::vector<std::string> messages;
  for (const Error& e : *r) {
    EXPECT_TRUE(isError(e, json::ErrType));
    messages.push_back(e.message());
  }
  // One message per refused member, in the order of the members in the text.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                R"(JSON : "portal" doit être une chaîne (reçu : 42))",
                R"(JSON : "peers[1]" doit être une chaîne (reçu : 1))",
                R"(JSON : "device.name" doit être une chaîne (reçu : 7))",
                R"(JSON : "extra[0].port" doit être un nombre entier (reçu : une chaîne))",
            }));

  // A record member that is not an object keeps its value as a whole.
  Config d;
  r = json::decodeLenient(R"({"device":[1],"interval":5})", d);
  ASSERT_TRUE(r);
  // The array in place of the record counts as one error, and the members after it are still read.
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(d.device, (Device{"pj", 4352}));
  EXPECT_EQ(d.interval, 5);

  // Syntax errors and a top-level value of the wrong kind still fail.
  EXPECT_TRUE(isError(json::decodeLenient(R"({"interval":5)", d).error(), json::ErrSyntax));
  EXPECT_TRUE(isError(json::decodeLenient("[]", d).error(), json::ErrType));

  // The strict decoder refuses the same text.
  Config e;
  // The same kind of fault that lenient decoding reports in its list makes the strict call fail as
  // a whole.
  EXPECT_FALSE(json::decode(R"({"interval":30,"portal":42})", e));
}

// Runs in both layouts, since the indentation must not alter what is read back.
TEST(Json, RoundTrip) {
  for (bool indent : {false, true}) {
    SCOPED_TRACE(indent);
    Site s = fullSite();
    // One third has no exact decimal form, so equality holds only if enough digits are written to
    // restore the same double.
    s.ratio = 1.0 / 3;
    // Combines an invalid byte, escaped characters, a line separator and a negative number in one
    // record.
    s.devices.push_back({"\xff<\n>\xe2\x80\xa8", -1});
    std::string text = json::encode(s, indent);
    Site back;
    auto r = json::decode(text, back);
    ASSERT_TRUE(r) << r.error().message();
    // Invalid UTF-8 was replaced on the way out; everything else survives.
    s.devices.back().name = "\xef\xbf\xbd<\n>\xe2\x80\xa8";
    EXPECT_EQ(back, s);
    // Encoding what was read must give the same text as encoding the repaired original, so a
    // second pass changes nothing further.
    EXPECT_EQ(json::encode(back, indent), json::encode(s, indent));
  }
}

}  // namespace
}  // namespace varlo
