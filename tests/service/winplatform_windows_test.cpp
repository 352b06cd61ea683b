// winPlatform's Windows calls on this machine (under Wine in CI): the process list,
// the client started in the console session, Authenticode (unsigned and altered
// files refused, the signer's name read), and the broadcast socket (aimed at
// loopback here; nothing leaves the machine).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <wincrypt.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "service/agent.h"
#include "service/netsh.h"
#include "service/wake.h"
#include "service/winplatform.h"

namespace varlo::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path self() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

struct TempDir {
  fs::path path = fs::temp_directory_path() /
                  ("varlo-winplat-" + std::to_string(::GetCurrentProcessId()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(WinPlatformWindows, FindsARunningProcessByItsFileName) {
  std::string me = self().filename().string();
  std::string upper;
  for (char c : me) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(os::processRunning(me));
  EXPECT_TRUE(os::processRunning(upper));
  EXPECT_FALSE(os::processRunning("varlo-absent-" + me));
  EXPECT_FALSE(os::processRunning(me.substr(0, me.size() - 4)));  // without ".exe"
  EXPECT_EQ(WinPlatformOptions{}.appProcessName, "Varlo.exe");
  EXPECT_EQ(os::appFileName(), "Varlo.exe");
}

TEST(WinPlatformWindows, RefusesAnUnsignedFile) {
  TempDir dir;
  auto file = dir.path / "setup.exe";
  fs::copy_file(self().parent_path() / "service_app_child.exe", file);
  WinPlatformOptions opts;
  auto& runner = platform::systemRunner();
  EXPECT_FALSE(os::verifySignature(runner, opts, file.string()));
  EXPECT_FALSE(os::signerName(runner, opts, file.string()));
  EXPECT_FALSE(os::verifySignature(runner, opts, (dir.path / "absent.exe").string()));
}

// The fixture of tests/service/sign-fixture: the client's stand-in signed for
// "Example Software GmbH" by a throw-away authority (ca.der).
struct Authenticode : ::testing::Test {
  fs::path fixture = self().parent_path() / "authenticode";
  TempDir dir;
  WinPlatformOptions opts;
  platform::ProcessRunner& runner = platform::systemRunner();

  void SetUp() override {
    if (!fs::exists(fixture / "signed.exe")) GTEST_SKIP() << "no fixture (openssl, osslsigncode)";
  }
  // A copy of the signed file with one byte of its code changed.
  fs::path altered() {
    std::ifstream in(fixture / "signed.exe", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes[0x400] = static_cast<char>(bytes[0x400] ^ 0x5a);
    auto p = dir.path / "altered.exe";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST_F(Authenticode, ReadsTheSignersDisplayName) {
  auto name = os::signerName(runner, opts, (fixture / "signed.exe").string());
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "Example Software GmbH");
  // The name is read from the signature, whatever the file's content became.
  EXPECT_EQ(os::signerName(runner, opts, altered().string()).value_or("?"), "Example Software GmbH");
}

// Wine's check does not follow the chain to a trusted root, so an unknown
// authority's refusal is left to a real Windows.
TEST_F(Authenticode, AcceptsOnlyTheUnalteredFile) {
  const auto signedExe = (fixture / "signed.exe").string();
  // The authority trusted by this machine for the test.
  std::ifstream in(fixture / "ca.der", std::ios::binary);
  std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                    CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  ASSERT_NE(root, nullptr);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(::CertAddEncodedCertificateToStore(
      root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added));
  auto trusted = os::verifySignature(runner, opts, signedExe);
  auto tampered = os::verifySignature(runner, opts, altered().string());
  ::CertDeleteCertificateFromStore(added);
  ::CertCloseStore(root, 0);

  EXPECT_TRUE(trusted) << trusted.error().message();
  EXPECT_FALSE(tampered);
}

TEST(WinPlatformWindows, StartsTheClientInTheConsoleSession) {
  TempDir dir;
  auto exe = (self().parent_path() / "service_app_child.exe").string();
  auto r = os::launchApp({}, exe, dir.path.string());
  if (!r && r.error().message() == kMsgNoSession) GTEST_SKIP() << "no console session here";
  ASSERT_TRUE(r) << r.error().message();
  auto out = dir.path / "launched.txt";
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  EXPECT_EQ(text, "--updated\n");
}

TEST(WinPlatformWindows, RunsTheSystemsNetsh) {
  // Wine's netsh.exe takes the firewall commands and ends with code 0.
  auto r = netsh({"advfirewall", "firewall", "delete", "rule", "name=Varlo - partage de fichiers"});
  EXPECT_TRUE(r) << r.error().message();
}

TEST(WinPlatformWindows, HostNameIsTheComputers) {
  wchar_t buf[256];
  DWORD n = 256;
  ASSERT_TRUE(::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n));
  EXPECT_FALSE(hostName().empty());
  EXPECT_EQ(hostName(), win32::narrow(std::wstring_view(buf, n)));
}

TEST(BroadcastSocket, SendsFromTheLocalAddressToTheTarget) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET rx = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(rx, INVALID_SOCKET);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  int len = sizeof at;
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&at), &len), 0);
  DWORD wait = 10000;  // a bound for a lost datagram, not a measure
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);

  const auto lo = net::IpAddr::v4(127, 0, 0, 1);
  auto sock = openBroadcast(lo, lo, ntohs(at.sin_port));
  ASSERT_TRUE(sock) << sock.error().message();
  const std::vector<std::uint8_t> packet{0xff, 0xff, 1, 2, 3};
  ASSERT_TRUE((*sock)->send(packet));
  char buf[64];
  sockaddr_in from{};
  int fromLen = sizeof from;
  int n = ::recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n), packet);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  ::closesocket(rx);

  EXPECT_FALSE(openBroadcast(*net::IpAddr::parse("::1"), lo, 9));
}

}  // namespace
}  // namespace varlo::service
