/*
 * Checks version splitting and comparison, the component catalogue, the encoded host-and-key text,
 * and the manifest's JSON form in both directions. The version, split and encoding tests loop over
 * tables of inputs and exact results, while the others build or decode a manifest and look inside
 * it. Each test makes its own objects and shares only constant data, so the tests can run in any
 * order.
 */
#include "manifest/manifest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace varlo::manifest {
namespace {

struct CompareCase {
  const char* a;
  const char* b;
  // Compared exactly and also negated, so Compare has to return -1, 0 or 1, not just a value of
  // the right sign.
  int want;
};

// Every row is checked in both directions: Compare(b, a) must give the opposite.
const CompareCase kCompareCases[] = {
    // Equal forms.
    {"1.2.0", "v1.2", 0},
    {"V2", "2.0.0", 0},
    {"1.2.3", "1.2.3.0.0", 0},
    {"01", "1", 0},
    {"  1.2 ", "1.2", 0},
    {"1..2", "1.2", 0},
    {"1.2-", "1.2", 0},
    {"1-2+3", "1.2.3", 0},
    {"0.0", "0", 0},
    {"1.2-RC", "1.2-rc", 0},
    {"", "", 0},
    // Numbers are compared as numbers.
    {"1.10", "1.9", 1},
    {"2", "10", -1},
    {"1.2", "1.2.1", -1},
    {"9223372036854775807", "9223372036854775806", 1},
    // A word part counts as newer than nothing; words in byte order.
    {"1.2", "1.2-beta", -1},
    {"1.2-beta", "1.2-rc", -1},
    // Mixed number and word: byte order decides.
    {"1.2.a", "1.2.10", 1},
    // Overflowing numbers are compared as texts.
    {"99999999999999999999", "100000000000000000000", 1},
    // The empty text is older than 0.
    {"", "0", -1},
    // "00" is not "0": it is not dropped, and as a number it equals 0.
    {"1.00", "1", 1},
    {"1.00", "1.0", 1},
    {"1.00", "1.0.0", 1},
    {"00", "0", 0},
    // Only one leading "v" is dropped, after lowering and trimming.
    {"vv1", "v1", 1},
    {" V1.0 ", "1", 0},
};

TEST(Compare, Table) {
  for (const auto& c : kCompareCases) {
    // Puts both inputs in the failure message; the quotes make empty texts and outer blanks
    // visible.
    SCOPED_TRACE(std::string("a=\"") + c.a + "\" b=\"" + c.b + "\"");
    EXPECT_EQ(Compare(c.a, c.b), c.want);
    EXPECT_EQ(Compare(c.b, c.a), -c.want);
  }
}

// These parts explain the comparison table. "1.00" gives {"1", "00"} and "1.0" gives {"1"}, so the
// first has one part more and is newer. Trailing "0" parts are dropped, but "0.0" keeps one, which
// sets it apart from the empty text with no parts.
TEST(Split, Parts) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"v1.2.0", {"1", "2"}}, {"0.0", {"0"}},
      {"0", {"0"}},           {"", {}},
      {"1.00", {"1", "00"}},  {" V1-Beta+7 ", {"1", "beta", "7"}},
      {"..1..", {"1"}},       {"v", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split(c.in), c.want);
  }
}

TEST(Catalogue, NamesAndLabels) {
  // Copied into a vector so that one check covers the number of names, their spelling and their
  // order.
  std::vector<std::string> names(std::begin(Names), std::end(Names));
  EXPECT_EQ(names, (std::vector<std::string>{"netbird", "rustdesk", "tightvnc", "varlo"}));
  EXPECT_EQ(Labels("netbird"), "NetBird (VPN)");
  EXPECT_EQ(Labels("rustdesk"), "RustDesk (prise de contrôle)");
  EXPECT_EQ(Labels("tightvnc"), "TightVNC (contrôle dans le navigateur, Windows Famille)");
  EXPECT_EQ(Labels("varlo"), "App Varlo");
  // An unknown name yields an empty label, not an error.
  EXPECT_EQ(Labels("other"), "");
}

TEST(Manifest, FindSkipsNullEntries) {
  Manifest m;
  Component netbird;
  netbird.Version = "1";
  m.Components["netbird"] = netbird;
  // The key exists but holds no component; find must answer as it does for "rustdesk", which was
  // never inserted.
  m.Components["tightvnc"] = std::nullopt;
  // Stops the test here on a null pointer, since the next check dereferences it.
  ASSERT_NE(m.find("netbird"), nullptr);
  EXPECT_EQ(m.find("netbird")->Version, "1");
  EXPECT_EQ(m.find("tightvnc"), nullptr);
  EXPECT_EQ(m.find("rustdesk"), nullptr);
}

// The host fills both "host" and "relay". In the first row the JSON has 43 bytes, one more than a
// multiple of 3, so base64 gives 60 characters ending in "==", which reversal moves to the front.
TEST(RustDeskConfig, ByteForByte) {
  struct Case {
    const char* host;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      // {"api":"","host":"h","key":"k","relay":"h"}, base64, reversed.
      {"h", "k", "==QfigmI6ISehxWZyJCLismI6ISeltmIsICaiojI0N3boJCLiIiOikGchJye"},
      {"rd.example.com", "OeVuKk5nlHiXp+APNn0Y3pC1Iwpwn44JGqrQCsWqmBw=",
       "=="
       "Qfi02bj5SZsBXbhhXZuQmciojI5FGblJnIsISP3JUbxd1cDFlcxdkS0Qjb3B3dJFzQwNTWw4mTQF0KwhVaIxmb1s2S1"
       "ZVZPJiOikXZrJCLi02bj5SZsBXbhhXZuQmciojI0N3boJCLiIiOikGchJye"},
      // <, > and & escaped as \u003c, \u003e, \u0026; the quote as \".
      {"a<b>&\"c", "",
       "=0nIjJCX2IDMwUHXlNDMwUHXiN2MwATdcFmI6ISehxWZyJCLiIiOikXZrJCLiMmIcZjMwATdcV2MwATdcJ2YzADM1xV"
       "Yio"
       "jI0N3boJCLiIiOikGchJye"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(RustDeskConfig(c.host, c.key), c.want);
    // A second call with the same input must give the same text, so nothing random or left over
    // from earlier calls may enter it.
    EXPECT_EQ(RustDeskConfig(c.host, c.key), RustDeskConfig(c.host, c.key));
  }
}

TEST(ManifestJson, ReadsLenientlyAndTreatsNullAsAbsent) {
  // Key case differs on purpose ("COMPONENTS", "Version", "rustdeskhost") and "unknown" matches no
  // field; decoding must still succeed.
  const char* text = R"({
    "COMPONENTS": {
      "netbird": {"Version": "0.30.1", "url": "https://x/n.exe", "sha256": "AB", "size": 12,
                  "unknown": true},
      "tightvnc": null,
      "extra": {"version": "9"}
    },
    "rustdeskhost": "rd.example.com",
    "filesKey": "k"
  })";
  Manifest m;
  ASSERT_TRUE(json::decode(text, m));
  ASSERT_NE(m.find("netbird"), nullptr);
  EXPECT_EQ(m.find("netbird")->Version, "0.30.1");
  EXPECT_EQ(m.find("netbird")->URL, "https://x/n.exe");
  EXPECT_EQ(m.find("netbird")->Size, 12);
  EXPECT_EQ(m.find("tightvnc"), nullptr);
  EXPECT_NE(m.find("extra"), nullptr);  // carried, never used
  EXPECT_EQ(m.RustDeskHost, "rd.example.com");
  EXPECT_EQ(m.FilesKey, "k");

  Manifest bad;
  // Leniency covers names, not types: a size of 12 is read above, while the string "12" makes
  // decoding fail.
  EXPECT_FALSE(json::decode(R"({"components": {"netbird": {"size": "12"}}})", bad));
}

TEST(ManifestJson, WritesInDeclarationAndNameOrder) {
  Manifest m;
  Component v;
  v.Version = "0.6.1";
  v.URL = "https://p/v.exe";
  v.SHA256 = "ab";
  v.Size = 3;
  // Copied before Publisher is set, so only "netbird" has one; the empty field of "varlo" is left
  // out of the output.
  Component n = v;
  n.Publisher = "NetBird GmbH";
  // Inserted out of name order, yet the output must list "netbird" first.
  m.Components["varlo"] = v;
  m.Components["netbird"] = n;
  // An entry without a component is written as null, not omitted.
  m.Components["tightvnc"] = std::nullopt;
  m.RustDeskKey = "k<";
  const char* want = R"({
  "components": {
    "netbird": {
      "version": "0.6.1",
      "url": "https://p/v.exe",
      "sha256": "ab",
      "size": 3,
      "publisher": "NetBird GmbH"
    },
    "tightvnc": null,
    "varlo": {
      "version": "0.6.1",
      "url": "https://p/v.exe",
      "sha256": "ab",
      "size": 3
    }
  },
  "rustdeskKey": "k\u003c"
})";
  EXPECT_EQ(json::encode(m, true), want);
}

}  // namespace
}  // namespace varlo::manifest
