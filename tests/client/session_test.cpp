// The stored session: sealed on disk, read back by the same user only, removed on
// sign-out; damaged or foreign files sign out with a log line.
#include "client/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::client {
namespace {

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

// The tests call saveToken and loadToken on a temporary folder and inspect the two files behind
// them: session.bin holds the sealed token and session.key the 32 bytes needed to open it. A save
// creates the key if there is none and reuses it afterwards. A load gives an empty string both
// when no session is stored and when one cannot be opened; the log line tells the two apart, so
// LogCapture has to exist before the loads it is meant to observe.
struct ClientSession : ::testing::Test {
  testsupport::TempDir tmp{"client-session"};
  fs::path root = tmp.path();
  fs::path dir = root / "a";
  void SetUp() override { fs::create_directories(dir); }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask keeps the set-id and sticky bits, so a match with 0600 also shows that those are
    // clear.
    return st.st_mode & 07777;
  }
};

TEST_F(ClientSession, ASavedTokenComesBackAndIsNeverOnDiskInClear) {
  testsupport::LogCapture log;
  const std::string token = "tok-ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789";
  ASSERT_TRUE(saveToken(dir, token));
  EXPECT_EQ(loadToken(dir), token);
  auto sealed = readText(dir / "session.bin");
  EXPECT_EQ(sealed.find("tok-ABC"), std::string::npos);
  EXPECT_EQ(mode(dir / "session.bin"), 0600u);
  EXPECT_EQ(mode(dir / "session.key"), 0600u);
  EXPECT_EQ(readText(dir / "session.key").size(), 32u);
  EXPECT_EQ(sealed.find(readText(dir / "session.key")), std::string::npos);

  // A second save replaces the first and keeps the key; no temporary file is left.
  ASSERT_TRUE(saveToken(dir, "second"));
  EXPECT_EQ(loadToken(dir), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST_F(ClientSession, AnEmptyTokenRemovesTheFileAndNoFileIsFine) {
  ASSERT_TRUE(saveToken(dir, ""));  // nothing to remove
  ASSERT_TRUE(saveToken(dir, "t"));
  ASSERT_TRUE(saveToken(dir, ""));
  EXPECT_FALSE(fs::exists(dir / "session.bin"));
  EXPECT_EQ(loadToken(dir), "");
}

TEST_F(ClientSession, UnreadableFilesSignOutWithALogLineAndStayInPlace) {
  testsupport::LogCapture log;
  ASSERT_TRUE(saveToken(dir, "secret-token"));
  auto sealed = readText(dir / "session.bin");

  // Made under another key (another account, another PC).
  fs::create_directories(root / "b");
  // This folder gets a key of its own, so its session.bin is well formed but cannot be opened with
  // the key in dir.
  ASSERT_TRUE(saveToken((root / "b").string(), "other"));
  writeText(dir / "session.bin", readText(root / "b" / "session.bin"));
  EXPECT_EQ(loadToken(dir), "");

  // Damaged: one byte changed, or cut short.
  auto flipped = sealed;
  // Flips a single bit in the middle; the load must refuse the file and not return an altered
  // token.
  flipped[flipped.size() / 2] ^= 0x01;
  writeText(dir / "session.bin", flipped);
  EXPECT_EQ(loadToken(dir), "");
  writeText(dir / "session.bin", sealed.substr(0, 10));
  EXPECT_EQ(loadToken(dir), "");

  // The key gone.
  writeText(dir / "session.bin", sealed);
  // The intact sealed file was put back first, so the missing key is the one cause of this
  // failure.
  fs::remove(dir / "session.key");
  EXPECT_EQ(loadToken(dir), "");

  auto lines = log.matching("stored session unreadable: ");
  // One line per failed load: foreign key, changed byte, short file, missing key.
  EXPECT_EQ(lines.size(), 4u) << log.all();
  EXPECT_TRUE(fs::exists(dir / "session.bin"));

  // The next sign-in makes a new key and works again.
  ASSERT_TRUE(saveToken(dir, "fresh"));
  EXPECT_EQ(loadToken(dir), "fresh");
}

TEST_F(ClientSession, AnEmptyFileIsSignedOutWithoutALogLine) {
  testsupport::LogCapture log;
  // A file of zero bytes is treated like no session: no log line, and no key is created for it.
  writeText(dir / "session.bin", "");
  EXPECT_EQ(loadToken(dir), "");
  EXPECT_TRUE(log.lines().empty()) << log.all();
  EXPECT_FALSE(fs::exists(dir / "session.key"));
}

TEST_F(ClientSession, AKeyFileOfAnotherUserIsNeitherUsedNorReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the key to another user";
  ASSERT_TRUE(saveToken(dir, "mine"));
  // The test runs as uid 0, so owner 65534 differs from the user loading the key. Root can still
  // read the file, so the refusal has to come from an ownership check, not from the file system.
  ASSERT_EQ(::chown((dir / "session.key").c_str(), 65534, 65534), 0);
  testsupport::LogCapture log;
  EXPECT_EQ(loadToken(dir), "");
  EXPECT_EQ(log.matching("stored session unreadable: ").size(), 1u) << log.all();
  EXPECT_FALSE(saveToken(dir, "again"));
  struct stat st {};
  ::stat((dir / "session.key").c_str(), &st);
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(ClientSession, ALooseKeyFileIsNotTrusted) {
  ASSERT_TRUE(saveToken(dir, "mine"));
  // Turns 0600 into 0640 with the owner and content unchanged, so the mode alone must make the
  // load fail.
  fs::permissions(dir / "session.key", fs::perms::group_read, fs::perm_options::add);
  testsupport::LogCapture log;
  EXPECT_EQ(loadToken(dir), "");
  EXPECT_EQ(log.matching("stored session unreadable: ").size(), 1u) << log.all();
}

}  // namespace
}  // namespace varlo::client
