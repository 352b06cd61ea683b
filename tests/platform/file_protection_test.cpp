/*
 * Runs restrictFile on files in a temporary folder and reads the mode bits back, checking both its
 * result and what it did on disk.
 */
#include "platform/file_protection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace varlo::platform {
namespace {

namespace fs = std::filesystem;

class FileProtection : public ::testing::Test {
 protected:
  std::string file(const std::string& name, mode_t mode) {
    auto p = (dir_ / name).string();
    // The stream closes at the end of this statement; the chmod then sets the exact mode, whatever
    // the umask.
    std::ofstream(p) << "secret";
    ::chmod(p.c_str(), mode);
    return p;
  }

  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  testsupport::TempDir tmp_{"varlo-protect"};
  // Initialised from tmp_, which must stay declared first.
  fs::path dir_ = tmp_.path();
};

TEST_F(FileProtection, LeavesOnlyTheOwnerAccess) {
  // 0000 shows that the owner's access is also given back, not just others' taken away.
  for (mode_t before : {0644, 0666, 0755, 0000}) {
    SCOPED_TRACE(before);
    auto p = file("agent.json", before);
    ASSERT_TRUE(restrictFile(p));
    EXPECT_EQ(modeOf(p), 0600);
  }
}

TEST_F(FileProtection, RefusesMissingFilesAndLinks) {
  EXPECT_FALSE(restrictFile((dir_ / "missing.json").string()));
  auto target = file("target.json", 0644);
  auto link = (dir_ / "link.json").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(restrictFile(link));
  // A chmod that followed the link would have left 0600 here.
  EXPECT_EQ(modeOf(target), 0644);
}

}  // namespace
}  // namespace varlo::platform
