/*
 * Checks the form of a log line, the local-time prefix and the size limit applied when a log file
 * is opened. The tests share one log destination for the whole process, so the fixture puts it
 * back to stderr after each of them.
 */
#include "base/log.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace varlo {
namespace {

using testsupport::readText;

namespace fs = std::filesystem;

struct LogReset : ::testing::Test {
  ~LogReset() override { log::toStderr(); }
};

TEST_F(LogReset, LineFormIsDateTimeMessage) {
  std::string got;
  log::toSink([&](std::string_view l) { got.append(l); });
  log::Logger files("files: ");
  files("up on {}", "100.64.0.1:47812");
  log::printf("check: {}\n", "ok");
  std::regex form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d files: up on 100\.64\.0\.1:47812\n)"
                  R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d check: ok\n)");
  EXPECT_TRUE(std::regex_match(got, form)) << got;
}

TEST_F(LogReset, TimePrefixUsesLocalTime) {
#ifdef _WIN32
  _putenv_s("TZ", "UTC0");
  _tzset();
#else
  setenv("TZ", "UTC", 1);
  tzset();
#endif
  EXPECT_EQ(log::timePrefix(1765691362), "2025/12/14 05:49:22 ");
}

TEST_F(LogReset, FileIsCutAtStartOnlyAboveTheLimit) {
  testsupport::TempDir tmp{"logtest"};
  const fs::path& dir = tmp.path();
  auto path = dir / "service.log";
  // The limit is 100 bytes: a file of exactly 100 keeps its old text, one of 101 loses it, and
  // both end with the new line.
  for (auto [size, kept] : {std::pair{100, true}, std::pair{101, false}}) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    ASSERT_TRUE(log::toFile(path.string(), 100));
    log::line("started");
    // Moves the log off the file before it is read back.
    log::toStderr();
    auto text = readText(path);
    EXPECT_EQ(text.starts_with(std::string(size, 'x')), kept) << size;
    EXPECT_TRUE(text.ends_with(" started\n"));
  }
  EXPECT_FALSE(log::toFile((dir / "missing" / "x.log").string()));
}

}  // namespace
}  // namespace varlo
