// The systemd stand-in's unit file, written into a folder of the test's own.
#include "platform/services.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/text_files.h"

namespace varlo::platform {
namespace {

namespace fs = std::filesystem;

TEST(ServiceUnit, StartsTheCommandUnderNotifyWithARaisedFileLimit) {
  fs::path dir = fs::temp_directory_path() / ("varlo-unit-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ServiceConfig c{"VarloService", "Varlo", "Service Varlo", "/opt/varlo/varlo-service", true};
  ASSERT_TRUE(writeUnitFile(dir.string(), c));
  EXPECT_EQ(testsupport::readText(dir / "VarloService.service"),
            "[Unit]\nDescription=Varlo - Service Varlo\nAfter=network-online.target\n"
            "Wants=network-online.target\n\n[Service]\nType=notify\nNotifyAccess=main\n"
            "ExecStart=/opt/varlo/varlo-service\nKillMode=mixed\nTimeoutStopSec=10\n"
            "LimitNOFILE=8192\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varlo::platform
