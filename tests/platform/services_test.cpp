// The systemd stand-in's unit file, written into a folder of the test's own.
#include "platform/services.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::platform {
namespace {

namespace fs = std::filesystem;

TEST(ServiceUnit, StartsTheCommandUnderNotifyWithARaisedFileLimit) {
  testsupport::TempDir tmp{"varlo-unit"};
  const fs::path& dir = tmp.path();
  ServiceConfig c{"VarloService", "Varlo", "Service Varlo", "/opt/varlo/varlo-service", true};
  ASSERT_TRUE(writeUnitFile(dir.string(), c));
  EXPECT_EQ(testsupport::readText(dir / "VarloService.service"),
            "[Unit]\nDescription=Varlo - Service Varlo\nAfter=network-online.target\n"
            "Wants=network-online.target\n\n[Service]\nType=notify\nNotifyAccess=main\n"
            "ExecStart=/opt/varlo/varlo-service\nKillMode=mixed\nTimeoutStopSec=10\n"
            "LimitNOFILE=8192\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A unit that cannot be put in place (here a folder holds its name) fails and leaves
// no temporary file behind.
TEST(ServiceUnit, FailedWriteLeavesNothingBehind) {
  testsupport::TempDir tmp{"varlo-unit-fail"};
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "VarloService.service" / "inside");
  ServiceConfig c{"VarloService", "Varlo", "Service Varlo", "/opt/varlo/varlo-service", true};
  auto r = writeUnitFile(dir.string(), c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "écriture de " + (dir / "VarloService.service").string() + " impossible : "))
      << r.error().message();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace varlo::platform
