// The registry of this machine (under Wine in CI): values of every type through
// both views, the views kept apart, whole trees deleted, the errors callers test for.
#include "platform/registry.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varlo::platform {
namespace {

// Works on the machine's real registry, so everything created stays under one key named after the
// process id, which keeps simultaneous runs apart.
struct SystemRegistry : ::testing::Test {
  std::unique_ptr<Registry> reg;
  std::string base = "SOFTWARE\\VarloTest-" + std::to_string(::GetCurrentProcessId());

  void SetUp() override {
    auto r = systemRegistry();
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
  }
  void TearDown() override {
    // GoogleTest runs this after a failed assertion too. The results are dropped because a test
    // may have used only one view, and deleting a missing key is an error.
    for (auto view : {RegView::k64, RegView::k32}) (void)reg->deleteKey(view, base);
  }
};

TEST_F(SystemRegistry, ValuesRoundTripInBothViews) {
  for (auto view : {RegView::k64, RegView::k32}) {
    SCOPED_TRACE(view == RegView::k64 ? "64" : "32");
    auto key = reg->createKey(view, base + "\\Réglages");
    ASSERT_TRUE(key) << key.error().message();
    // Zero bytes at the start and in the middle show that the stored length counts, not a
    // terminator.
    const std::vector<std::uint8_t> bytes{0, 1, 0xfe, 0, 0xff};
    ASSERT_TRUE((*key)->setString("Édition", "Professionnel é"));
    ASSERT_TRUE((*key)->setString("Vide", ""));
    ASSERT_TRUE((*key)->setDword("Port", 0xFFFFFFFFu));
    ASSERT_TRUE((*key)->setBinary("Password", bytes));
    // An empty binary value is still a value: reading it must succeed with no bytes, not report it
    // missing.
    ASSERT_TRUE((*key)->setBinary("Rien", {}));

    // The accented letter changes case too, so matching has to go beyond ASCII.
    auto ro = reg->openKey(view, base + "\\RÉGLAGES");
    ASSERT_TRUE(ro) << ro.error().message();
    EXPECT_EQ((*ro)->getString("édition").value_or("?"), "Professionnel é");
    // The fallback is "?" because an empty one would hide a failed read behind the expected empty
    // text.
    EXPECT_EQ((*ro)->getString("Vide").value_or("?"), "");
    EXPECT_EQ((*ro)->getDword("Port").value_or(0), 0xFFFFFFFFu);
    EXPECT_EQ((*ro)->getBinary("Password").value_or(std::vector<std::uint8_t>{}), bytes);
    auto empty = (*ro)->getBinary("Rien");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());

    auto names = (*ro)->valueNames();
    ASSERT_TRUE(names);
    // The five values set above, the two empty ones included.
    EXPECT_EQ(names->size(), 5u);

    // The errors the logic above tells apart.
    EXPECT_TRUE(isError((*ro)->getDword("Édition").error(), ErrWrongType));
    EXPECT_TRUE(isError((*ro)->getString("Port").error(), ErrWrongType));
    EXPECT_TRUE(isError((*ro)->getString("Absent").error(), ErrNotFound));
    EXPECT_TRUE(isError((*ro)->setString("Édition", "x").error(), ErrReadOnlyKey));
    EXPECT_TRUE(isError((*ro)->deleteValue("Port").error(), ErrReadOnlyKey));

    ASSERT_TRUE((*key)->deleteValue("Port"));
    EXPECT_TRUE(isError((*key)->deleteValue("Port").error(), ErrNotFound));
    // `ro` was opened before the deletion and must still see it.
    EXPECT_TRUE(isError((*ro)->getDword("Port").error(), ErrNotFound));
  }
}

TEST_F(SystemRegistry, ViewsAreSeparateTrees) {
  ASSERT_TRUE(reg->createKey(RegView::k32, base + "\\Seulement32"));
  ASSERT_TRUE(reg->createKey(RegView::k64, base + "\\Seulement64"));
  EXPECT_TRUE(reg->openKey(RegView::k32, base + "\\Seulement32"));
  // The same path was just found in the 32-bit view, so a registry that ignored its view argument
  // would fail here.
  EXPECT_TRUE(isError(reg->openKey(RegView::k64, base + "\\Seulement32").error(), ErrNotFound));
  EXPECT_TRUE(isError(reg->openKey(RegView::k32, base + "\\Seulement64").error(), ErrNotFound));

  auto parent = reg->openKey(RegView::k64, base);
  ASSERT_TRUE(parent);
  auto subkeys = (*parent)->subkeyNames();
  ASSERT_TRUE(subkeys);
  // The parent exists in both views under the same name, yet lists only the child made in this
  // one.
  EXPECT_EQ(*subkeys, std::vector<std::string>{"Seulement64"});

  // A key of the system's own (its 32-bit side is empty in a Wine prefix made
  // without 32-bit support, so the 64-bit view only).
  auto k = reg->openKey(RegView::k64, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
  ASSERT_TRUE(k) << k.error().message();
  auto dir = (*k)->getString("ProgramFilesDir");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_NE(*dir, "");
}

TEST_F(SystemRegistry, DeleteKeyRemovesTheTreeAndRefusesBadPaths) {
  {
    // The inner block ends this handle's life before the tree is deleted, so the deletion does not
    // meet a key still held open by the test.
    auto deep = reg->createKey(RegView::k64, base + "\\A\\B\\C");
    ASSERT_TRUE(deep);
    ASSERT_TRUE((*deep)->setString("X", "y"));
  }
  ASSERT_TRUE(reg->deleteKey(RegView::k64, base + "\\A"));
  EXPECT_TRUE(isError(reg->openKey(RegView::k64, base + "\\A").error(), ErrNotFound));
  EXPECT_TRUE(isError(reg->deleteKey(RegView::k64, base + "\\A").error(), ErrNotFound));
  // Only the named branch goes; its parent stays.
  EXPECT_TRUE(reg->openKey(RegView::k64, base));

  // The empty path would mean HKLM itself. As this is the real registry, such paths must be
  // refused before anything is deleted.
  for (const char* bad : {"", "SOFTWARE\\..\\SYSTEM", "SOFTWARE\\\\X", "SOFTWARE/X"}) {
    SCOPED_TRACE(bad);
    auto r = reg->deleteKey(RegView::k64, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isError(r.error(), ErrBadKeyPath)) << r.error().message();
  }
  // Opening follows the same path rules as deleting: a lone "." is malformed, not a key that
  // happens to be missing.
  EXPECT_TRUE(isError(reg->openKey(RegView::k64, "SOFTWARE\\.").error(), ErrBadKeyPath));
}

}  // namespace
}  // namespace varlo::platform
