// winPlatform's Windows calls on this machine (under Wine in CI): the process list,
// the client started in the console session, Authenticode refusing unsigned files,
// and the broadcast socket (aimed at loopback here; nothing leaves the machine).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "service/agent.h"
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
