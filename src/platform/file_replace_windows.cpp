#include "platform/file_replace.h"

#include <windows.h>

#include <array>
#include <mutex>

#include "base/win32.h"
#include "crypto/bytes.h"
#include "crypto/random.h"
#include "platform/handle.h"

namespace varlo::platform {

const Error ErrFileMissing("fichier introuvable");

namespace {

// Temporary names tried before giving up (each one random, so a clash is rare).
constexpr int kTempTries = 8;
// Renames refused for a moment tried again (1 + 2 + ... ms between them: 0.3 s in all).
constexpr int kRenameTries = 25;

Error writeError(const std::string& path, DWORD code) {
  return wrap("écriture impossible : " + path + " : %w", win32::lastError(code));
}

Result<void> writeAllTo(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return fail(win32::lastError());
    data.remove_prefix(written);
  }
  return {};
}

// Renames `from` over `to`, replacing it. Two renames over one file at the same
// moment can fail on Windows (access denied while the other one is under way), as
// can a rename over a file that another program holds open for a moment (a virus
// scanner, an indexer): renames of this process are made one at a time, and a
// refused one is tried again a bounded number of times, a little later each time.
DWORD renameOver(const std::wstring& from, const std::wstring& to) {
  static std::mutex mu;
  DWORD code = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kRenameTries; ++attempt) {
    if (attempt > 0) ::Sleep(static_cast<DWORD>(attempt));
    std::lock_guard lock(mu);
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ERROR_SUCCESS;
    }
    code = ::GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION &&
        code != ERROR_LOCK_VIOLATION) {
      return code;
    }
    // A folder of that name is not going away: no use waiting.
    DWORD attributes = ::GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return code;
  }
  return code;
}

}  // namespace

Result<void> replaceFile(const std::string& path, std::string_view data, ReplaceOptions options) {
  auto wide = win32::widen(path);
  if (!wide) return fail(wrap("écriture impossible : " + path + " : %w", wide.error()));
  auto slash = path.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  Handle file;
  std::string tmp;
  std::wstring wideTmp;
  for (int i = 0; i < kTempTries && !file; ++i) {
    std::array<std::uint8_t, 6> r{};
    if (auto ok = crypto::randomBytes(r); !ok) {
      return fail(wrap("écriture impossible : " + path + " : %w", ok.error()));
    }
    tmp = dir + "." + name + "." + crypto::toHex(r) + ".tmp";
    wideTmp = *win32::widen(tmp);  // made of the path's UTF-8 and ASCII
    // CREATE_NEW: a file of that name already there is never opened, whatever it is.
    file = Handle(::CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) {
      return fail(writeError(path, ::GetLastError()));
    }
  }
  if (!file) return fail(writeError(path, ERROR_FILE_EXISTS));

  // From here on, every failure removes the temporary file.
  auto failWith = [&](DWORD code) -> Result<void> {
    file.reset();
    ::DeleteFileW(wideTmp.c_str());
    return fail(writeError(path, code));
  };
  if (options.prepare) {
    if (auto r = options.prepare(tmp); !r) {
      file.reset();
      ::DeleteFileW(wideTmp.c_str());
      return r;
    }
  }
  if (auto w = writeAllTo(file.get(), data); !w) return failWith(::GetLastError());
  if (options.sync && !::FlushFileBuffers(file.get())) return failWith(::GetLastError());
  if (!file.close()) return failWith(::GetLastError());
  if (auto code = renameOver(wideTmp, *wide); code != ERROR_SUCCESS) return failWith(code);
  return {};
}

Result<std::string> readWholeFile(const std::string& path) {
  auto failWith = [&](const Error& cause) -> Result<std::string> {
    return fail(wrap("lecture impossible : " + path + " : %w", cause));
  };
  auto wide = win32::widen(path);
  if (!wide) return failWith(wide.error());
  // Shared for everything, so a reader never stops a writer's rename over the file.
  Handle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return failWith(ErrFileMissing);
    return failWith(win32::lastError(code));
  }
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return failWith(win32::lastError());
    }
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

}  // namespace varlo::platform
