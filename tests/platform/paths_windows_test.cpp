// Program paths on Windows (under Wine in CI): folders joined with "\", the real
// environment read as UTF-8, the service folder found from the running program.
#include "platform/paths.h"

#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace varlo::platform {
namespace {

TEST(WinPaths, ProgramFoldersFromTheirVariables) {
  ScopedEnvironment env(std::map<std::string, std::optional<std::string>>{
      {"ProgramFiles", "C:\\Program Files\\"}});
  EXPECT_EQ(programFilesPath("RustDesk", "rustdesk.exe").value_or("?"),
            "C:\\Program Files\\RustDesk\\rustdesk.exe");
  // The system's own folder, from the real environment.
  auto netsh = systemRootPath("System32", "netsh.exe");
  ASSERT_TRUE(netsh) << netsh.error().message();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(*netsh))) << *netsh;
}

TEST(WinPaths, RealEnvironmentIsReadAsUtf8) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VARLO_PATHS_TEST", L"C:\\Users\\Hélène\\AppData"));
  EXPECT_EQ(getEnv("VARLO_PATHS_TEST"), "C:\\Users\\H\xc3\xa9l\xc3\xa8ne\\AppData");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VARLO_PATHS_TEST", std::wstring(1000, L'x').c_str()));
  EXPECT_EQ(getEnv("VARLO_PATHS_TEST"), std::string(1000, 'x'));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VARLO_PATHS_TEST", nullptr));
  EXPECT_EQ(getEnv("VARLO_PATHS_TEST"), std::nullopt);
}

TEST(WinPaths, ExecutableDirHoldsTheRunningProgram) {
  auto exe = executablePath();
  auto dir = executableDir();
  ASSERT_TRUE(exe && dir);
  EXPECT_EQ(std::filesystem::u8path(*exe).filename(), "platform_paths_windows_test.exe");
  EXPECT_EQ(joinPath(*dir, {"platform_paths_windows_test.exe"}), *exe);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(*dir)));
}

}  // namespace
}  // namespace varlo::platform
