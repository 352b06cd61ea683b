// What the client reads at start: its flags, config.json, the access key; and the
// checks it applies to what the portal gives for a machine.
#include "client/startup.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "client/actions.h"
#include "client/app.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::client {
namespace {

namespace fs = std::filesystem;

// Tables of inputs are run through the small functions used at start and before acting on a
// machine, without launching the program or contacting a portal. Each group fails in its own way:
// bad flags return an error with a French text, an unusable config.json gives the default address,
// and the machine checks return an empty string. An accepted address can come back rewritten, so a
// caller has to use the returned text and not its own input.
TEST(ClientFlags, StandardSingleDashConventions) {
  struct Case {
    std::vector<std::string> args;
    std::string portal;
    bool updated;
  };
  // One or two dashes are equal, and the last -portal wins, so "a" then "b" gives "b". -portal
  // takes its value after "=" or from the next argument; -updated takes one after "=" alone, which
  // is why "extra" is not read as its value. Whatever follows "--" or the first plain argument is
  // ignored without an error.
  std::vector<Case> cases = {
      {{}, "", false},
      {{"-portal", "https://p.example/"}, "https://p.example/", false},
      {{"--portal=https://x"}, "https://x", false},
      {{"-portal="}, "", false},
      {{"-updated"}, "", true},
      {{"--updated=false"}, "", false},
      {{"-updated=1", "-portal", "a", "-portal", "b"}, "b", true},
      {{"-updated", "extra", "-portal", "x"}, "", true},  // flags end at "extra"
      {{"--", "-portal", "x"}, "", false},
  };
  for (const auto& c : cases) {
    auto f = parseFlags(c.args);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->portal, c.portal);
    EXPECT_EQ(f->updated, c.updated);
    EXPECT_FALSE(f->help);
  }
  // Asking for help is a successful parse with help set, not an error.
  EXPECT_TRUE(parseFlags({"-help"})->help);
  EXPECT_TRUE(parseFlags({"-h"})->help);
}

TEST(ClientFlags, UnknownFlagsAndMalformedValuesFail) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Three dashes or an empty name count as malformed, not unknown. "yes" is refused as a boolean
  // although "1" and "false" pass.
  std::vector<Case> cases = {
      {{"-verbose"}, "option inconnue : -verbose"},
      {{"-portal"}, "l'option demande une valeur : -portal"},
      {{"-updated=yes"}, "valeur booléenne invalide \"yes\" pour -updated"},
      {{"---portal=x"}, "option mal formée : ---portal=x"},
      {{"-=x"}, "option mal formée : -=x"},
  };
  for (const auto& c : cases) {
    auto f = parseFlags(c.args);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().message(), c.text);
  }
}

TEST(ClientConfig, LenientReadingWithTheDefaultForAnythingUnusable) {
  testsupport::TempDir tmp{"client-config"};
  const fs::path& dir = tmp.path();
  const std::string def = "https://portail.varlo.example";
  struct Case {
    std::optional<std::string> file;
    std::string portal;
  };
  // An empty portal is a valid choice and stays "", while null, a number, a missing key, broken
  // JSON or an array gives the default. The key matches in capitals too, and trailing slashes are
  // cut.
  std::vector<Case> cases = {
      {std::nullopt, def},
      {R"({"portal": "https://autre.example//"})", "https://autre.example"},
      {R"({"PORTAL": "https://casse.example"})", "https://casse.example"},
      {R"({"portal": ""})", ""},
      {R"({"portal": 5})", def},
      {R"({"portal": null})", def},
      {R"({"other": 1})", def},
      {R"({"portal": "https://x.example")", def},  // broken JSON
      {R"(["https://x.example"])", def},
  };
  for (const auto& c : cases) {
    // Removing the file first lets the nullopt row test a missing file and keeps rows independent.
    fs::remove(dir / "config.json");
    if (c.file) testsupport::writeText(dir / "config.json", *c.file);
    EXPECT_EQ(loadConfig(dir.string(), def), c.portal) << c.file.value_or("(none)");
  }
  EXPECT_EQ(trimTrailingSlashes("http://a//"), "http://a");
  EXPECT_EQ(trimTrailingSlashes("///"), "");
}

TEST(ClientKey, SixtyFourLowercaseHexDigitsFreshEachTime) {
  // The argument counts bytes and each byte gives two digits, so 32 becomes 64 characters.
  auto a = randomHex(32), b = randomHex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(ClientMachineChecks, WebAddresses) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"http://192.168.1.10", "http://192.168.1.10"},
      {"HTTPS://nas.local:5001/webman/index.cgi?a=1#top",
       "https://nas.local:5001/webman/index.cgi?a=1#top"},
      {"http://cam.local/a b", "http://cam.local/a%20b"},
      {"http://cam.local/%41%42", "http://cam.local/%41%42"},
      {"http://[fe80::1]:8080/", "http://[fe80::1]:8080/"},
      {"ftp://nas.local/", ""},
      {"http://admin:pw@cam.local/", ""},
      {"http://@cam.local/", ""},
      {"http:///path", ""},
      {"cam.local", ""},
      {"javascript:alert(1)", ""},
      {"http://cam local/", ""},
      {"http://cam.local:80a/", ""},
      {"http://cam.local/%zz", ""},
      {"http://cam.local/\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(webURL(c.in), c.out) << c.in;
}

TEST(ClientMachineChecks, IpAddressesAndRustdeskTargets) {
  struct Case {
    std::string in, out;
  };
  // Accepted addresses come back in short form, and an IPv4 address mapped into IPv6 comes back as
  // plain IPv4. Nothing is trimmed or repaired: a port, brackets, a zone, a leading zero or a
  // leading blank is refused.
  std::vector<Case> ips = {
      {"100.64.1.2", "100.64.1.2"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"100.64.1.2:80", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"100.064.1.2", ""},
      {" 100.64.1.2", ""},
      {"pc.local", ""},
      {"", ""},
  };
  for (const auto& c : ips) EXPECT_EQ(validIP(c.in), c.out) << c.in;

  // A valid rustdeskId wins over the VPN address, which serves as the fallback.
  Machine m;
  m.vpnIp = "100.64.1.2";
  m.rustdeskId = "123 456";  // a blank: not an id
  EXPECT_EQ(rustdeskTarget(m), "100.64.1.2");
  m.rustdeskId = std::string(32, 'a');
  EXPECT_EQ(rustdeskTarget(m), m.rustdeskId);
  // 32 characters are still an id; with 33 the VPN address is used instead.
  m.rustdeskId = std::string(33, 'a');
  EXPECT_EQ(rustdeskTarget(m), "100.64.1.2");
  m.rustdeskId = "Abc-_9";
  EXPECT_EQ(rustdeskTarget(m), "Abc-_9");
  m.rustdeskId.clear();
  // With no id and an address that fails the IP check, there is no target and the result is empty.
  m.vpnIp = "not an address";
  EXPECT_EQ(rustdeskTarget(m), "");
}

}  // namespace
}  // namespace varlo::client
