#include "manifest/manifest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varlo::manifest {
namespace {

struct CompareCase {
  const char* a;
  const char* b;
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
    SCOPED_TRACE(std::string("a=\"") + c.a + "\" b=\"" + c.b + "\"");
    EXPECT_EQ(Compare(c.a, c.b), c.want);
    EXPECT_EQ(Compare(c.b, c.a), -c.want);
  }
}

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
  std::vector<std::string> names(std::begin(Names), std::end(Names));
  EXPECT_EQ(names, (std::vector<std::string>{"netbird", "rustdesk", "tightvnc", "varlo"}));
  EXPECT_EQ(Labels("netbird"), "NetBird (VPN)");
  EXPECT_EQ(Labels("rustdesk"), "RustDesk (prise de contrôle)");
  EXPECT_EQ(Labels("tightvnc"), "TightVNC (contrôle dans le navigateur, Windows Famille)");
  EXPECT_EQ(Labels("varlo"), "App Varlo");
  EXPECT_EQ(Labels("other"), "");
}

TEST(Manifest, FindSkipsNullEntries) {
  Manifest m;
  Component netbird;
  netbird.Version = "1";
  m.Components["netbird"] = netbird;
  m.Components["tightvnc"] = std::nullopt;
  ASSERT_NE(m.find("netbird"), nullptr);
  EXPECT_EQ(m.find("netbird")->Version, "1");
  EXPECT_EQ(m.find("tightvnc"), nullptr);
  EXPECT_EQ(m.find("rustdesk"), nullptr);
}

}  // namespace
}  // namespace varlo::manifest
