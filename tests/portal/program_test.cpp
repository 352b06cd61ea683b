// varlo-portal as a program: the administration command line prints JSON and refuses
// bad input with "erreur : ..." and nothing written, "totp" prints the current code,
// and "serve" answers over HTTPS on the address it is given until it is asked to stop.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "crypto/digest.h"
#include "net/http_client.h"
#include "portal/credentials.h"
#include "portal/store.h"
#include "portal/tls_front.h"
#include "support/fake_portal.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace varlo::portal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the installed program as separate processes that share only the files under dir_/data.
// GoogleTest builds a new fixture for each test, so each test begins with no data folder of its
// own making, while the commands inside one test see what the earlier ones stored.
class PortalProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path starts from the test binary itself, through /proc/self/exe, so the working
    // directory does not matter: the program is expected in the "bin" folder beside the one
    // holding the tests.
    exe_ = fs::read_symlink("/proc/self/exe").parent_path() / ".." / "bin" / "varlo-portal";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing program gives
    // this one message instead of a series of shell errors.
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
  }

  // Runs the program with `args` (shell words) and standard input `input`; standard
  // error joins standard output.
  testsupport::CommandResult run(const std::string& args, const std::string& input = "") {
    // The input and the paths are pasted between single quotes, so they must not contain one;
    // `args` is left bare for the shell to split, and callers quote their own words. The exit code
    // is the program's, not printf's, because a pipeline returns the status of its last command.
    return testsupport::runCommand("printf '%s' '" + input + "' | '" + exe_.string() + "' --data '" +
                               (dir_ / "data").string() + "' " + args + " 2>&1");
  }

  // Both checks are EXPECT, so after a failure the caller goes on with whatever `v` holds. Since
  // run() merges the two streams, anything a successful command writes to standard error also
  // reaches the decoder.
  template <typename T>
  T parse(const testsupport::CommandResult& r) {
    EXPECT_EQ(r.exitCode, 0) << r.output;
    T v{};
    auto d = json::decode(r.output, v);
    EXPECT_TRUE(d) << r.output;
    return v;
  }

  testsupport::TempDir tmp_{"varlo-portal-prog"};
  // Initialized from tmp_, so it has to stay declared after it: members are built in declaration
  // order.
  fs::path dir_ = tmp_.path();
  fs::path exe_;
};

TEST_F(PortalProgram, AdministrationPrintsJsonAndRefusesBadInput) {
  // The password is given as a line of standard input; the arguments hold only the address, the
  // name and the role.
  auto tech = parse<TechnicianInfo>(
      run("admin tech add alice@example.fr 'Alice Martin' --role admin", "motdepasse-a\n"));
  EXPECT_EQ(tech.email, "alice@example.fr");
  EXPECT_EQ(tech.role, "admin");
  // Base32 carries 5 bits per character, so 32 characters make a 160-bit secret.
  EXPECT_EQ(tech.totpSecret.size(), 32u);
  EXPECT_EQ(tech.otpauth, otpauthUri("alice@example.fr", tech.totpSecret));

  // The printed code is the account's current one.
  auto key = base32Decode(tech.totpSecret);
  ASSERT_TRUE(key);
  // The clock is read before the program starts, and a 30-second step may end in between. With
  // `before` = 59 and the program running at 60, the code belongs to the next step, which `before
  // + 30` = 89 also falls in; hence the two accepted values.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto code = run("totp alice@example.fr");
  EXPECT_EQ(code.exitCode, 0);
  EXPECT_TRUE(code.output == totpCode(*key, before) + "\n" ||
              code.output == totpCode(*key, before + 30) + "\n")
      << code.output;

  // The first site of an empty store; the later commands refer to it as site 1.
  auto site = parse<SiteInfo>(run("admin site add 'École Jaurès' --client Mairie"));
  EXPECT_TRUE(site.siteKey.starts_with("vsite_")) << site.siteKey;
  EXPECT_GT(site.siteKey.size(), 30u);
  auto pc =
      parse<MachineInfo>(run("admin machine add 1 'PC 1' --vpn 100.64.0.1 --mac "
                             "AA:BB:CC:00:00:01 --lan 192.168.1.10"));
  EXPECT_EQ(pc.vpnIp, "100.64.0.1");
  // Called only for the checks inside parse(); the share it returns is not needed.
  parse<ShareInfo>(run("admin share add 1 Docs /srv/docs --write"));
  parse<DeviceInfo>(run("admin device add 1 Projecteur pjlink 192.168.1.50 --secret pw"));
  parse<VersionInfo>(run("admin version set varlo 0.6.1 https://dl.example/varlo.exe " +
                         std::string(64, 'b') + " 1234"));

  // An installer published through the portal: copied, summed and approved.
  { std::ofstream(dir_ / "setup.msi", std::ios::binary) << "installer bytes"; }
  // The base address ends with a slash, yet the expected URL has a single one before "installers".
  // The published name joins the component, the version and the source's extension: netbird,
  // 0.31.0 and .msi.
  auto pub = parse<VersionInfo>(run("admin version publish netbird 0.31.0 '" +
                                    (dir_ / "setup.msi").string() +
                                    "' --base https://portal.example:8443/ --publisher NetBird"));
  EXPECT_EQ(pub.component.URL, "https://portal.example:8443/installers/netbird-0.31.0.msi");
  // "installer bytes" is 9 + 1 + 5 = 15 bytes.
  EXPECT_EQ(pub.component.Size, 15);
  EXPECT_EQ(pub.component.SHA256, crypto::sha256Hex("installer bytes"));
  EXPECT_TRUE(fs::exists(dir_ / "data" / "installers" / "netbird-0.31.0.msi"));

  struct {
    std::string args, input, error;
  } refused[] = {
      {"admin version publish netbird 1 '" + (dir_ / "setup.msi").string() +
           "' --base http://portal.example",
       "", "adresse du portail non HTTPS : http://portal.example"},
      {"admin version publish netbird 1 /nonexistent --base https://p", "",
       "lecture de /nonexistent impossible"},
      {"admin tech add alice@example.fr Autre", "motdepasse-b\n",
       "le compte alice@example.fr existe déjà"},
      {"admin tech add carol@example.fr Carol", "court\n",
       "mot de passe trop court (8 caractères au moins)"},
      {"admin tech add carol@example.fr Carol --role chef", "motdepasse-c\n",
       "rôle inconnu : chef (admin ou technicien)"},
      {"admin machine add 1 'PC 2' --vpn 192.168.1.9", "",
       "adresse VPN hors de 100.64.0.0/10 : 192.168.1.9"},
      {"admin machine add 1 'PC 2' --vpn 100.64.0.1", "", "adresse VPN déjà prise : 100.64.0.1"},
      {"admin machine add 9 'PC 2'", "", "site inconnu : 9"},
      {"admin share add 1 Docs /srv/other", "", "le partage Docs existe déjà"},
      {"admin share add 1 Rel relative/path", "", "chemin non absolu : \"relative/path\""},
      {"admin device add 1 X snmp 192.168.1.5", "", "driver inconnu : snmp (tcp ou pjlink)"},
      {"admin device add 1 X tcp printer.local", "", "adresse d'appareil invalide : printer.local"},
      {"admin version set varlo 1 http://x/v.exe " + std::string(64, 'b') + " 1", "",
       "adresse d'installeur non HTTPS : http://x/v.exe"},
      {"admin tech grant nobody@example.fr 1", "", "compte inconnu : nobody@example.fr"},
      {"totp nobody@example.fr", "", "compte inconnu : nobody@example.fr"},
  };
  for (const auto& c : refused) {
    auto r = run(c.args, c.input);
    EXPECT_EQ(r.exitCode, 1) << c.args;
    // The whole output is compared, with both streams joined, so a refusal may print its one line
    // and nothing more.
    EXPECT_EQ(r.output, "erreur : " + c.error + "\n") << c.args;
  }
  // Nothing of the refused commands was written.
  auto techs = run("admin tech list");
  EXPECT_EQ(techs.exitCode, 0);
  std::vector<TechnicianInfo> list;
  ASSERT_TRUE(json::decode(techs.output, list)) << techs.output;
  // Alice alone: her duplicate and both attempts to add Carol left no row behind.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].totpSecret.empty());  // the secret is shown only when made
  std::vector<MachineInfo> machines;
  ASSERT_TRUE(json::decode(run("admin machine list").output, machines));
  EXPECT_EQ(machines.size(), 1u);
  std::vector<ShareInfo> shares;
  ASSERT_TRUE(json::decode(run("admin share list").output, shares));
  ASSERT_EQ(shares.size(), 1u);
  // The refused second "Docs" pointed to /srv/other, so the old path also shows that a duplicate
  // does not overwrite the share.
  EXPECT_EQ(shares[0].path, "/srv/docs");
  std::vector<SiteInfo> sites;
  ASSERT_TRUE(json::decode(run("admin site list").output, sites));
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_TRUE(sites[0].siteKey.empty());  // the key is shown only when made

  // A missing or unknown command ends with 2, which scripts can tell from the 1 of a known command
  // whose data is refused.
  EXPECT_EQ(run("").exitCode, 2);
  EXPECT_EQ(run("admin frobnicate").exitCode, 2);
}

// A device's password need not be on the command line, where the process list shows
// it: "--secret -" reads it from standard input, else VARLO_DEVICE_SECRET gives it.
TEST_F(PortalProgram, DevicePasswordFromInputOrEnvironment) {
  parse<SiteInfo>(run("admin site add Site"));
  // `prefix` is a variable assignment for the shell. The third row sets both sources and expects
  // standard input to win; the last gives neither and expects an empty password to be stored.
  struct {
    std::string prefix, option, input, want;
  } cases[] = {
      {"", "--secret -", "par-l-entree\n", "par-l-entree"},
      {"VARLO_DEVICE_SECRET=par-l-env ", "", "", "par-l-env"},
      {"VARLO_DEVICE_SECRET=ignore ", "--secret -", "prioritaire\n", "prioritaire"},
      {"", "--secret en-clair", "", "en-clair"},
      {"", "", "", ""},
  };
  // Numbers the devices P1 to P5, giving each a name of its own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + c.option);
    // run() cannot be used here: the assignment must stand right before the program, after the
    // pipe, or it would apply to printf.
    auto r =
        testsupport::runCommand("printf '%s' '" + c.input + "' | " + c.prefix + "'" + exe_.string() +
                            "' --data '" + (dir_ / "data").string() + "' admin device add 1 P" +
                            std::to_string(++n) + " pjlink 192.168.1.50 " + c.option + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // An empty string is found at position 0 of any output, so the check would fail on the last
    // row.
    if (!c.want.empty()) {
      EXPECT_EQ(r.output.find(c.want), std::string::npos) << "the password is never printed";
    }
  }
  // The stored passwords are read straight from the store, once all the commands have ended.
  auto store = Store::open((dir_ / "data").string());
  ASSERT_TRUE(store) << store.error().message();
  auto list = (*store)->deviceList(1);
  ASSERT_TRUE(list) << list.error().message();
  // Fatal, because the loop below indexes the list by case number; it also counts on devices
  // coming back in the order they were added.
  ASSERT_EQ(list->devices.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(list->devices[i].secret, cases[i].want) << i;
  }
}

TEST_F(PortalProgram, ServesUntilAskedToStop) {
  auto port = testsupport::unusedLoopbackPort();
  // The shell puts the server in the background and prints its process number. The server's own
  // output goes to a file, otherwise it would keep the shell's output open long after `echo`.
  auto started = testsupport::runCommand("'" + exe_.string() + "' --data '" + (dir_ / "data").string() +
                                     "' serve --listen 127.0.0.1:" + std::to_string(port) + " >'" +
                                     (dir_ / "out").string() + "' 2>&1 & echo $!");
  pid_t pid = std::stoi(started.output);
  // HTTPS with a certificate of the demonstration authority made at first start.
  int status = 0;
  // A refused or failed request leaves `status` at 0 and is tried again after 100 ms. The
  // authority's file is awaited first because the client needs it to check the server's
  // certificate.
  for (int i = 0; i < 100 && status != 200; ++i) {
    if (fs::exists(dir_ / "data" / kCaFile)) {
      // Proxies are bypassed so that a proxy set in the environment cannot come between the test
      // and the loopback address.
      http::Client client(http::ClientOptions{
          .timeout = 2s, .noProxy = true, .extraCaFile = (dir_ / "data" / kCaFile).string()});
      auto r = client.send(
          Context(),
          http::ClientRequest{.url = "https://127.0.0.1:" + std::to_string(port) + "/healthz"});
      if (r) status = r->status();
    }
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The program is the shell's child that ended; wait for it to go away.
  bool gone = false;
  // Signal 0 delivers nothing and only asks whether the process exists. waitpid would not do,
  // since the server is not a child of this process. The loop allows about 10 seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(fs::exists(dir_ / "data" / kDbFile));
}

}  // namespace
}  // namespace varlo::portal
