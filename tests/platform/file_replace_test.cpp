// Replacing and reading whole files: unique temporary names, nothing left behind on
// failure, whole content under concurrent writers.
#include "platform/file_replace.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/text_files.h"

namespace varlo::platform {
namespace {

namespace fs = std::filesystem;

struct FileReplace : ::testing::Test {
  testsupport::TempDir tmp{"varlo-replace"};
  fs::path dir = tmp.path();
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FileReplace, WritesReplacesAndReadsBack) {
  auto path = (dir / "record.json").string();
  ASSERT_TRUE(replaceFile(path, "first"));
  ASSERT_TRUE(replaceFile(path, "second", {.mode = 0600}));
  auto text = readWholeFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "second");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
}

TEST_F(FileReplace, FailuresLeaveTheTargetAndNoTemporaryFile) {
  // The target is a folder that is not empty: the rename fails.
  fs::create_directories(dir / "busy" / "inside");
  auto r = replaceFile((dir / "busy").string(), "data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("écriture impossible : " + (dir / "busy").string()))
      << r.error().message();
  EXPECT_EQ(names(), std::vector<std::string>{"busy"});
  // No folder to write in.
  EXPECT_FALSE(replaceFile((dir / "missing" / "x").string(), "data"));

  auto missing = readWholeFile((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isError(missing.error(), ErrFileMissing));
  EXPECT_EQ(missing.error().message(),
            "lecture impossible : " + (dir / "none").string() + " : fichier introuvable");
}

// Writers of one file at the same time never mix their contents.
TEST_F(FileReplace, ConcurrentWritersEachReplaceWhole) {
  auto path = (dir / "cache.json").string();
  std::vector<std::thread> writers;
  for (char c : {'a', 'b', 'c', 'd'}) {
    writers.emplace_back([&, c] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(replaceFile(path, std::string(100'000, c)));
    });
  }
  for (auto& t : writers) t.join();
  auto text = readWholeFile(path);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->size(), 100'000u);
  EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos);
  EXPECT_EQ(names(), std::vector<std::string>{"cache.json"});
}

}  // namespace
}  // namespace varlo::platform
