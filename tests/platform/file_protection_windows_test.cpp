// Secret files' access list on this machine (under Wine in CI): the list read back
// from the file is exactly the protected one, whatever the file had or inherited.
#include "platform/file_protection.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/win32.h"

namespace varlo::platform {
namespace {

namespace fs = std::filesystem;

// The file's access list in the security descriptor language, with its flags.
std::wstring daclOf(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  DWORD status = ::GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                         nullptr, &sd);
  if (status != ERROR_SUCCESS) return L"?" + std::to_wstring(status);
  wchar_t* text = nullptr;
  std::wstring out = L"?";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                            DACL_SECURITY_INFORMATION, &text,
                                                            nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

void setDacl(const fs::path& p, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                                     nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  DWORD status = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(p.wstring().c_str()),
                                         SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
  ::LocalFree(sd);
  ASSERT_EQ(status, ERROR_SUCCESS);
}

class FileProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("varlo-protect-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path file(const std::string& name) {
    auto p = dir_ / name;
    std::ofstream(p) << "secret";
    return p;
  }
  // Whether this system keeps the access list set on a file (Wine 8 derives it from
  // the file's mode bits instead): the lists are compared only where it does.
  bool keepsAccessLists() {
    auto probe = file("probe.json");
    setDacl(probe, L"D:P(A;;FR;;;WD)");
    return daclOf(probe) == L"D:P(A;;FR;;;WD)";
  }
  fs::path dir_;
};

TEST_F(FileProtection, LeavesOnlySystemAndAdministrators) {
  const wchar_t* before[] = {
      nullptr,                                    // what the folder gave it
      L"D:(A;;FA;;;WD)",                          // everyone, explicitly
      L"D:AI(A;ID;FR;;;BU)(A;ID;FA;;;SY)",        // users' read, inherited
  };
  const bool compare = keepsAccessLists();
  if (!compare) std::printf("[   NOTE   ] access lists not kept here: only the calls are checked\n");
  for (const wchar_t* sddl : before) {
    SCOPED_TRACE(sddl ? win32::narrow(sddl) : "inherited");
    auto p = file("agent.json");
    if (sddl) setDacl(p, sddl);
    auto r = restrictFile(p.string());
    ASSERT_TRUE(r) << r.error().message();
    if (compare) {
      EXPECT_EQ(daclOf(p), L"D:P(A;;FA;;;SY)(A;;FA;;;BA)");
    }
    // Applying it again changes nothing.
    ASSERT_TRUE(restrictFile(p.string()));
    if (compare) {
      EXPECT_EQ(daclOf(p), L"D:P(A;;FA;;;SY)(A;;FA;;;BA)");
    }
  }
}

TEST_F(FileProtection, NamesTheFileWhenItIsMissing) {
  auto p = (dir_ / "absent.json").string();
  auto r = restrictFile(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("protection de " + p + " : ", 0), 0u) << r.error().message();
}

TEST_F(FileProtection, RefusesALinkAndLeavesItsTarget) {
  const bool compare = keepsAccessLists();
  auto target = file("target.json");
  setDacl(target, L"D:(A;;FA;;;WD)");
  const std::wstring before = daclOf(target);
  auto link = dir_ / "link.json";
  if (!::CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), 0)) {
    GTEST_SKIP() << "no symbolic links here";
  }
  auto r = restrictFile(link.string());
  EXPECT_FALSE(r);
  EXPECT_EQ(daclOf(target), before);
  if (compare) {
    EXPECT_EQ(before, L"D:(A;;FA;;;WD)");
  }
}

}  // namespace
}  // namespace varlo::platform
