/*
 * Checks a registry of keys and typed values at two levels. A parameterized suite holds a
 * file-backed and an in-memory implementation to the same expectations, and a second suite covers
 * what only files bring: folder layout, JSON values, symbolic links and concurrent writers. Tests
 * often write through one key handle and read back through another opened earlier, which shows
 * that handles hold no stale copy. Failures are compared with named errors, because callers must
 * tell a missing value from a mistyped or damaged one.
 */
#include "platform/registry.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace varlo::platform {
namespace {

namespace fs = std::filesystem;

// Paths start below HKLM and do not name it; the empty path stands for HKLM itself.
constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The error of a result that must have failed.
template <typename T>
Error errorOf(const Result<T>& r) {
  // A call that wrongly succeeds yields an ordinary error matching none of the named ones, so the
  // isError check fails instead of asking a good result for its error.
  return r ? Error("unexpected success") : r.error();
}

// The behaviour every registry shares, run against the file-backed stand-in and the
// in-memory registry.
struct Impl {
  std::string name;
  std::function<std::unique_ptr<Registry>(const fs::path& dir)> make;
  // GoogleTest finds this by argument-dependent lookup and prints the name in place of the
  // object's raw bytes.
  friend void PrintTo(const Impl& impl, std::ostream* os) { *os << impl.name; }
};

class RegistryContract : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override { reg_ = GetParam().make(dir_); }

  // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and null is
  // returned. Callers must test the pointer before using it.
  std::unique_ptr<RegistryKey> create(const std::string& path, RegView view = RegView::k64) {
    auto k = reg_->createKey(view, path);
    EXPECT_TRUE(k) << k.error().message();
    return k ? std::move(*k) : nullptr;
  }

  // Declaration order matters: dir_ is initialised from tmp_, and since members are destroyed in
  // reverse, reg_ goes before the folder it may be using.
  testsupport::TempDir tmp_{"varlo-reg"};
  fs::path dir_ = tmp_.path();
  std::unique_ptr<Registry> reg_;
};

TEST_P(RegistryContract, ValuesRoundTripByType) {
  auto k = create("SOFTWARE\\Varlo");
  ASSERT_TRUE(k);
  // The leading zero byte would empty the value if it were handled as zero-terminated text.
  std::vector<std::uint8_t> blob{0x00, 0xff, 0x10, 0xab};
  ASSERT_TRUE(k->setString("Name", "Varlo é"));
  // The largest DWORD, which would turn into -1 if it passed through a signed 32-bit integer.
  ASSERT_TRUE(k->setDword("Count", 0xFFFFFFFFu));
  ASSERT_TRUE(k->setBinary("Blob", blob));
  ASSERT_TRUE(k->setString("", "default value"));

  auto r = reg_->openKey(RegView::k64, "SOFTWARE\\Varlo");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->getString("Name"), "Varlo é");
  EXPECT_EQ((*r)->getDword("Count"), 0xFFFFFFFFu);
  EXPECT_EQ((*r)->getBinary("Blob"), blob);
  EXPECT_EQ((*r)->getString(""), "default value");
  // Names come back in the order they were first set, and the default value is listed under its
  // empty name.
  EXPECT_EQ((*r)->valueNames(), (std::vector<std::string>{"Name", "Count", "Blob", ""}));

  // Asking with the wrong type, or for a missing value.
  struct Miss {
    // Held by value because errorOf returns a temporary; the wanted errors are named objects that
    // outlive the table, so a pointer is enough.
    Error got;
    const Error* want;
  } misses[] = {
      {errorOf((*r)->getString("Count")), &ErrWrongType},
      {errorOf((*r)->getDword("Name")), &ErrWrongType},
      {errorOf((*r)->getBinary("Name")), &ErrWrongType},
      {errorOf((*r)->getString("Absent")), &ErrNotFound},
  };
  for (const auto& m : misses) {
    EXPECT_TRUE(isError(m.got, *m.want)) << m.got.message();
  }

  // A value set again with another type takes that type.
  ASSERT_TRUE(k->setDword("Name", 7));
  // `r` was opened before this change, so a read must look at the current value and not at a copy
  // taken on opening.
  EXPECT_EQ((*r)->getDword("Name"), 7u);
  ASSERT_TRUE(k->deleteValue("Name"));
  EXPECT_TRUE(isError(errorOf((*r)->getDword("Name")), ErrNotFound));
  EXPECT_TRUE(isError(errorOf(k->deleteValue("Name")), ErrNotFound));
}

TEST_P(RegistryContract, NamesMatchInAnyLetterCaseAndKeepTheirSpelling) {
  auto k = create("SOFTWARE\\TightVNC\\Server");
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->setString("DisplayName", "TightVNC"));
  ASSERT_TRUE(k->setString("DISPLAYNAME", "TightVNC 2"));
  // The second write replaces the data but keeps the first spelling, and adds no second entry.
  EXPECT_EQ(k->valueNames(), std::vector<std::string>{"DisplayName"});
  EXPECT_EQ(k->getString("displayname"), "TightVNC 2");

  auto other = reg_->openKey(RegView::k64, "software\\tightvnc\\SERVER");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ((*other)->getString("DisplayName"), "TightVNC 2");
  // Creating in another letter case opens the existing key.
  ASSERT_TRUE(create("Software\\TIGHTVNC\\server\\Extra"));
  auto sw = reg_->openKey(RegView::k64, "SOFTWARE");
  ASSERT_TRUE(sw);
  // A case-sensitive lookup in create would have left a second entry, "TIGHTVNC", or a separate
  // "Software" tree.
  EXPECT_EQ((*sw)->subkeyNames(), std::vector<std::string>{"TightVNC"});
}

TEST_P(RegistryContract, KeysCreateListAndDelete) {
  for (const char* name : {"b", "C", "a", "B"}) {
    ASSERT_TRUE(create(std::string(kUninstall) + "\\" + name + "\\Inner"));
  }
  // Two spellings of one name are one key.
  auto u = reg_->openKey(RegView::k64, kUninstall);
  ASSERT_TRUE(u);
  // The list is sorted by byte value, not by creation: "C" (0x43) comes before "a" (0x61) and "b"
  // (0x62). "B", created last, fell on the existing "b".
  EXPECT_EQ((*u)->subkeyNames(), (std::vector<std::string>{"C", "a", "b"}));

  // The 32-bit view is a separate tree.
  EXPECT_TRUE(isError(errorOf(reg_->openKey(RegView::k32, kUninstall)), ErrNotFound));
  ASSERT_TRUE(create(std::string(kUninstall) + "\\RustDesk", RegView::k32));
  auto u32 = reg_->openKey(RegView::k32, kUninstall);
  ASSERT_TRUE(u32);
  EXPECT_EQ((*u32)->subkeyNames(), std::vector<std::string>{"RustDesk"});

  // HKLM itself.
  auto root = reg_->openKey(RegView::k64, "");
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->subkeyNames(), std::vector<std::string>{"SOFTWARE"});

  // Deleting takes the subtree; a key opened before sees it gone.
  auto inner = reg_->openKey(RegView::k64, std::string(kUninstall) + "\\a\\Inner");
  ASSERT_TRUE(inner);
  // The key was created as "a": deletion matches in any letter case too.
  ASSERT_TRUE(reg_->deleteKey(RegView::k64, std::string(kUninstall) + "\\A"));
  EXPECT_EQ((*u)->subkeyNames(), (std::vector<std::string>{"C", "b"}));
  // A handle does not keep its key alive. Once the key is deleted, reads and listings through it
  // give ErrNotFound, not an empty result.
  EXPECT_TRUE(isError(errorOf((*inner)->getString("x")), ErrNotFound));
  EXPECT_TRUE(isError(errorOf((*inner)->subkeyNames()), ErrNotFound));
  EXPECT_TRUE(isError(errorOf(reg_->deleteKey(RegView::k64, std::string(kUninstall) + "\\a")),
                      ErrNotFound));
  // The empty path can be opened but not deleted, which would wipe the whole view.
  EXPECT_TRUE(isError(errorOf(reg_->deleteKey(RegView::k64, "")), ErrBadKeyPath));
  EXPECT_TRUE(isError(errorOf(reg_->openKey(RegView::k64, "SOFTWARE\\Nope")), ErrNotFound));
}

TEST_P(RegistryContract, ReadOnlyKeysRefuseWrites) {
  auto k = create("SOFTWARE\\Varlo");
  ASSERT_TRUE(k && k->setString("v", "1"));
  auto r = reg_->openKey(RegView::k64, "SOFTWARE\\Varlo");
  ASSERT_TRUE(r);
  // Access is fixed when the key is opened: openKey without RegAccess::kWrite gives a read-only
  // handle, while the one from createKey can write.
  EXPECT_TRUE(isError(errorOf((*r)->setString("v", "2")), ErrReadOnlyKey));
  EXPECT_TRUE(isError(errorOf((*r)->setDword("v", 2)), ErrReadOnlyKey));
  EXPECT_TRUE(isError(errorOf((*r)->deleteValue("v")), ErrReadOnlyKey));
  auto w = reg_->openKey(RegView::k64, "SOFTWARE\\Varlo", RegAccess::kWrite);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->setString("v", "3"));
  EXPECT_EQ((*r)->getString("v"), "3");
}

TEST_P(RegistryContract, PathsThatCouldEscapeAreRefused) {
  ASSERT_TRUE(create("SOFTWARE"));
  // Another program may have made these; what counts is that the registry did not.
  const bool outsideBefore = fs::exists(dir_.parent_path() / "x");
  // These break the path rules in different ways: "." or ".." as a part, a forward slash, an empty
  // part from a leading, trailing or doubled backslash, and a zero byte. The last needs its
  // explicit length, since a plain literal would stop at "a", which is a valid path.
  const std::string bad[] = {
      "..",     "SOFTWARE\\..", "SOFTWARE\\..\\..\\etc",
      ".",      "a\\.\\b",      "a/b",
      "/etc",   "\\SOFTWARE",   "SOFTWARE\\",
      "a\\\\b", "..\\..\\x",    std::string("a\0b", 3),
  };
  for (const auto& path : bad) {
    SCOPED_TRACE(path);
    // The path is judged before anything is looked up, so a malformed one gives ErrBadKeyPath and
    // never ErrNotFound. The in-memory registry must agree, though it has no folders to escape
    // from.
    EXPECT_TRUE(isError(errorOf(reg_->openKey(RegView::k64, path)), ErrBadKeyPath));
    EXPECT_TRUE(isError(errorOf(reg_->createKey(RegView::k64, path)), ErrBadKeyPath));
    EXPECT_TRUE(isError(errorOf(reg_->deleteKey(RegView::k64, path)), ErrBadKeyPath));
  }
  // Nothing was created outside the registry's own folder.
  EXPECT_EQ(fs::exists(dir_.parent_path() / "x"), outsideBefore);
  EXPECT_FALSE(fs::exists(dir_ / "etc"));
}

// The names "file" and "memory" become suffixes of the test names, where GoogleTest accepts only
// letters, digits and underscores and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(
    All, RegistryContract,
    ::testing::Values(
        Impl{"file", [](const fs::path& dir) { return openFileRegistry((dir / "root").string()); }},
        Impl{"memory", [](const fs::path&) { return std::make_unique<MemoryRegistry>(); }}),
    [](const auto& info) { return info.param.name; });

// The file-backed registry's own layout and failure modes.
class FileRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { reg_ = openFileRegistry(dir_.string()); }

  // Puts a values file in place without going through the registry; the parent folders it makes
  // are themselves the keys. The temporary stream closes at the end of its statement, so the text
  // is written out before the registry reads it.
  void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  testsupport::TempDir tmp_{"varlo-reg"};
  fs::path dir_ = tmp_.path();
  std::unique_ptr<Registry> reg_;
};

TEST_F(FileRegistryTest, KeysAreFoldersAndValuesAreJson) {
  auto k = reg_->createKey(RegView::k64, "SOFTWARE\\TightVNC\\Server");
  ASSERT_TRUE(k);
  ASSERT_TRUE((*k)->setString("Password", "secret"));
  ASSERT_TRUE((*k)->setDword("RfbPort", 5900));
  // Stored as "0ab0ff": lower-case hex, two digits a byte, with the leading zero of 0x0a kept.
  ASSERT_TRUE((*k)->setBinary("ControlPassword", {0x0a, 0xb0, 0xff}));
  // A key with no values still exists, as a bare folder in the tree of its own view.
  ASSERT_TRUE(reg_->createKey(RegView::k32, "SOFTWARE\\Wow"));

  auto file = dir_ / "64" / "HKLM" / "SOFTWARE" / "TightVNC" / "Server" / "values.json";
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  auto doc = nlohmann::json::parse(in);
  // Parsed documents are compared, so member order and spacing in the file are free to change.
  EXPECT_EQ(doc, nlohmann::json::parse(R"({
    "Password": {"type": "REG_SZ", "data": "secret"},
    "RfbPort": {"type": "REG_DWORD", "data": 5900},
    "ControlPassword": {"type": "REG_BINARY", "data": "0ab0ff"}
  })"));
  EXPECT_TRUE(fs::is_directory(dir_ / "32" / "HKLM" / "SOFTWARE" / "Wow"));
  // Written through a temporary file that does not stay behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"values.json"});
}

TEST_F(FileRegistryTest, ReadsHandWrittenValuesAndRejectsMalformedOnes) {
  writeFile(dir_ / "64" / "HKLM" / "SOFTWARE" / "Microsoft" / "Windows NT" / "CurrentVersion" /
                "values.json",
            R"({"editionid": {"type": "REG_SZ", "data": "Core"},
                "Upper": {"type": "REG_BINARY", "data": "ABCD"},
                "Negative": {"type": "REG_DWORD", "data": -1},
                "TooBig": {"type": "REG_DWORD", "data": 4294967296},
                "Fraction": {"type": "REG_DWORD", "data": 1.5},
                "OddHex": {"type": "REG_BINARY", "data": "abc"},
                "NotHex": {"type": "REG_BINARY", "data": "zz"},
                "NoType": {"data": "x"},
                "Number": {"type": "REG_SZ", "data": 3},
                "Multi": {"type": "REG_MULTI_SZ", "data": ["a"]}})");
  auto k = reg_->openKey(RegView::k64, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ((*k)->getString("EditionID"), "Core");
  // Upper-case hex is accepted on reading, although the registry itself writes lower case.
  EXPECT_EQ((*k)->getBinary("Upper"), (std::vector<std::uint8_t>{0xab, 0xcd}));
  // A DWORD must be a whole number from 0 to 4294967295: -1 is just below, 4294967296 just above,
  // and 1.5 is not whole. The error must differ from ErrNotFound, or a caller would take a damaged
  // value for an absent one and might fall back on a default.
  for (const char* name : {"Negative", "TooBig", "Fraction"}) {
    auto v = (*k)->getDword(name);
    ASSERT_FALSE(v) << name;
    EXPECT_FALSE(isError(errorOf(v), ErrNotFound)) << name;
  }
  // "abc" has an odd number of digits and so half a byte too few; "zz" has the right length but no
  // hex digits.
  for (const char* name : {"OddHex", "NotHex"}) EXPECT_FALSE((*k)->getBinary(name)) << name;
  EXPECT_FALSE((*k)->getString("NoType"));
  EXPECT_FALSE((*k)->getString("Number"));
  // A well-formed entry of a type without a getter counts as the wrong type, not as damage.
  EXPECT_TRUE(isError(errorOf((*k)->getString("Multi")), ErrWrongType));

  // Writing keeps the values it does not understand.
  auto w = reg_->openKey(RegView::k64, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                         RegAccess::kWrite);
  ASSERT_TRUE(w && (*w)->setString("EDITIONID", "Professional"));
  EXPECT_EQ((*k)->getString("editionid"), "Professional");
  // ErrWrongType rather than ErrNotFound proves that the entry survived the write to its
  // neighbour.
  EXPECT_TRUE(isError(errorOf((*k)->getString("Multi")), ErrWrongType));

  writeFile(dir_ / "64" / "HKLM" / "Broken" / "values.json", "{not json");
  auto b = reg_->openKey(RegView::k64, "Broken");
  // Opening a key does not check its values file; the damage shows on the first read, again as
  // something other than a missing value.
  ASSERT_TRUE(b);
  auto v = (*b)->getString("x");
  ASSERT_FALSE(v);
  EXPECT_FALSE(isError(errorOf(v), ErrNotFound));
}

TEST_F(FileRegistryTest, NeverFollowsLinksOrUsesTheValuesFileAsAKey) {
  testsupport::TempDir outsideDir{"varlo-reg-outside"};
  const fs::path& outside = outsideDir.path();
  fs::create_directories(outside / "Secret");
  fs::create_directories(dir_ / "64" / "HKLM");
  fs::create_symlink(outside, dir_ / "64" / "HKLM" / "Link");
  // "Secret" does exist behind the link, so only a check of each folder on the way makes this
  // fail.
  EXPECT_TRUE(isError(errorOf(reg_->openKey(RegView::k64, "Link\\Secret")), ErrNotFound));
  EXPECT_FALSE(reg_->createKey(RegView::k64, "Link\\New"));
  EXPECT_FALSE(fs::exists(outside / "New"));
  auto root = reg_->openKey(RegView::k64, "");
  ASSERT_TRUE(root);
  // The link is left out of the listing as well, so a caller walking the tree is not led to it.
  EXPECT_EQ((*root)->subkeyNames(), std::vector<std::string>{});

  // As a key this name would need a folder where the parent key keeps its values file.
  EXPECT_TRUE(
      isError(errorOf(reg_->createKey(RegView::k64, "SOFTWARE\\values.json")), ErrBadKeyPath));
}

TEST_F(FileRegistryTest, ConcurrentWritersLoseNoValue) {
  auto k = reg_->createKey(RegView::k64, "SOFTWARE\\Busy");
  ASSERT_TRUE(k);
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens its own handle, so handles cannot rely on state of their own to keep
      // writers apart. All the values share one file, and two unguarded read-change-write rounds
      // would drop one of the two additions.
      auto key = reg_->openKey(RegView::k64, "SOFTWARE\\Busy", RegAccess::kWrite);
      ASSERT_TRUE(key);
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE((*key)->setDword(fmt::format("v{}-{}", t, i), static_cast<std::uint32_t>(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The names differ by thread and index, from v0-0 to v5-14, so 6 x 15 = 90 must remain; a
  // smaller count means a lost update.
  EXPECT_EQ((*k)->valueNames()->size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(FileRegistryTest, SystemRegistryUsesTheConfiguredRoot) {
  ScopedEnvironment env({{"VARLO_REGISTRY_ROOT", dir_.string()}});
  auto reg = systemRegistry();
  ASSERT_TRUE(reg);
  ASSERT_TRUE((*reg)->createKey(RegView::k64, "SOFTWARE\\FromSystem"));
  // The layout below the configured root is that of openFileRegistry, with the view first and then
  // HKLM.
  EXPECT_TRUE(fs::is_directory(dir_ / "64" / "HKLM" / "SOFTWARE" / "FromSystem"));
}

}  // namespace
}  // namespace varlo::platform
