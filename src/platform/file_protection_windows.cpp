// The protected access list of secret files: full access for the system account (SY)
// and the Administrators group (BA), nothing inherited from the folder.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "base/win32.h"
#include "platform/file_protection.h"
#include "platform/handle.h"

namespace varlo::platform {

namespace {

constexpr const wchar_t* kSecretFileAccess = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

struct LocalFreeSd {
  void operator()(PSECURITY_DESCRIPTOR p) const { ::LocalFree(p); }
};

Result<void> restrict(const std::string& path) {
  auto wide = win32::widen(path);
  if (!wide) return fail(wide.error());

  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kSecretFileAccess, SDDL_REVISION_1,
                                                              &raw, nullptr)) {
    return fail(win32::lastError());
  }
  std::unique_ptr<void, LocalFreeSd> sd(raw);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) {
    return fail(win32::lastError());
  }
  if (!present || dacl == nullptr) return fail(win32::lastError(ERROR_OBJECT_NOT_FOUND));

  // The list is set through a handle opened on the name itself, never through a
  // link: a link planted in place of the file must not hand its target the access
  // list (nor leave that target readable by everyone while the file is thought safe).
  Handle file(::CreateFileW(wide->c_str(), READ_CONTROL | WRITE_DAC,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return fail(win32::lastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return fail(win32::lastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return fail(Error("lien symbolique refusé"));
  }
  DWORD status = ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  if (status != ERROR_SUCCESS) return fail(win32::lastError(status));
  return {};
}

}  // namespace

Result<void> restrictFile(const std::string& path) {
  if (auto r = restrict(path); !r) return fail(wrapf(r.error(), "protection de {} : %w", path));
  return {};
}

}  // namespace varlo::platform
