/*
 * Checks the paths built from environment variables and the lookup beneath them. ScopedEnvironment
 * is the shared state: while one lives, getEnv and the path functions see its values, and its end
 * brings back what was visible before. The last test uses no override and compares the running
 * program's path with its folder.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace varlo::platform {
namespace {

TEST(Paths, ProgramFoldersFromTheirVariables) {
  // "/pf/" ends with a slash on purpose: the joined path must still have a single one.
  ScopedEnvironment env({{"SystemRoot", "/win"},
                         {"ProgramFiles", "/pf/"},
                         {"ProgramFiles(x86)", "/pf86"},
                         {"LOCALAPPDATA", "/home/u/AppData/Local"}});
  // The path functions run while this array is filled, so the override must already be in place.
  struct Case {
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {systemRootPath("System32", "netsh.exe"), "/win/System32/netsh.exe"},
      {systemRootPath({"System32", "msiexec.exe"}), "/win/System32/msiexec.exe"},
      {programFilesPath("RustDesk", "rustdesk.exe"), "/pf/RustDesk/rustdesk.exe"},
      {programFilesX86Path("TightVNC", "tvnserver.exe"), "/pf86/TightVNC/tvnserver.exe"},
      {localAppDataPath("Netbird"), "/home/u/AppData/Local/Netbird"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(c.got) << c.got.error().message();
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST(Paths, UnsetOrEmptyVariableIsAnError) {
  // No value and an empty value must give the same error, which names the variable.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional(std::string())}) {
    ScopedEnvironment env({{"ProgramFiles", value}});
    auto p = programFilesPath("RustDesk", "rustdesk.exe");
    ASSERT_FALSE(p);
    EXPECT_TRUE(isError(p.error(), ErrEnvUnset));
    EXPECT_NE(p.error().message().find("ProgramFiles"), std::string::npos);
  }
}

TEST(Paths, OverridesNestAndFallBackToTheRealEnvironment) {
  ::setenv("VARLO_PATHS_TEST", "real", 1);
  EXPECT_EQ(getEnv("VARLO_PATHS_TEST"), "real");
  {
    ScopedEnvironment outer({{"VARLO_PATHS_TEST", "outer"}, {"VARLO_PATHS_OTHER", "o"}});
    {
      // nullopt hides the outer value instead of falling through to it; a name that is not listed
      // still comes from the outer override.
      ScopedEnvironment inner({{"VARLO_PATHS_TEST", std::nullopt}});
      EXPECT_EQ(getEnv("VARLO_PATHS_TEST"), std::nullopt);
      EXPECT_EQ(getEnv("VARLO_PATHS_OTHER"), "o");
    }
    EXPECT_EQ(getEnv("VARLO_PATHS_TEST"), "outer");
  }
  EXPECT_EQ(getEnv("VARLO_PATHS_TEST"), "real");
  EXPECT_EQ(getEnv("VARLO_PATHS_OTHER"), std::nullopt);
  ::unsetenv("VARLO_PATHS_TEST");
}

TEST(Paths, ExecutableDirHoldsTheRunningProgram) {
  auto exe = executablePath();
  auto dir = executableDir();
  ASSERT_TRUE(exe && dir);
  // Tied to the name of the test binary: renaming the build target breaks this test.
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_paths_test");
  EXPECT_EQ(joinPath(*dir, {"platform_paths_test"}), *exe);
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
}

}  // namespace
}  // namespace varlo::platform
