// The registry of this machine through the Win32 registry calls, in the view asked
// for (KEY_WOW64_64KEY or KEY_WOW64_32KEY with every access).
#include <windows.h>

#include <utility>

#include "base/win32.h"
#include "platform/registry.h"

namespace varlo::platform {

namespace {

// Reaches HKEY_LOCAL_MACHINE through the wide-character Win32 calls. WinRegistry checks and
// converts a path with widePath, opens a handle with the flag from viewFlag and wraps it in a
// WinKey, which owns the handle. Value reads go through query, value writes through set and
// listings through enumerate, and a failing status becomes an Error in regError. The view is
// settled when a key is opened, so WinKey does not pass it again; deleteKey must pass it twice,
// because it also deletes by path.
REGSAM viewFlag(RegView view) {
  return view == RegView::k64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

// A registry call's result as an error: missing keys and values are ErrNotFound.
Error regError(LSTATUS status, std::string_view what) {
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
    return wrapf(ErrNotFound, "%w : {}", what);
  }
  return wrapf(win32::lastError(static_cast<std::uint32_t>(status)), "registre : {} : %w", what);
}

// The key path checked and given as Windows expects it.
Result<std::wstring> widePath(std::string_view path) {
  auto parts = splitKeyPath(path);
  if (!parts) return fail(parts.error());
  std::string joined;
  for (const auto& p : *parts) {
    if (!joined.empty()) joined += '\\';
    joined += p;
  }
  return win32::widen(joined);
}

// Copying is disabled because two copies would close the same handle. `path_` serves only for
// error messages.
class WinKey : public RegistryKey {
 public:
  WinKey(HKEY key, RegAccess access, std::string path)
      : key_(key), access_(access), path_(std::move(path)) {}
  ~WinKey() override { ::RegCloseKey(key_); }
  WinKey(const WinKey&) = delete;
  WinKey& operator=(const WinKey&) = delete;

  Result<std::string> getString(std::string_view name) override {
    auto data = query(name, {REG_SZ});
    if (!data) return fail(data.error());
    // The size is in bytes, the string length in UTF-16 units: "ab" stored with its zero is 6
    // bytes, so 3 units, and the loop below cuts it back to 2.
    std::wstring text(reinterpret_cast<const wchar_t*>(data->data()), data->size() / sizeof(wchar_t));
    // Stored strings end with one zero, or several, or none at all.
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return win32::narrow(text);
  }

  Result<std::uint32_t> getDword(std::string_view name) override {
    auto data = query(name, {REG_DWORD});
    if (!data) return fail(data.error());
    // The registry does not enforce four bytes for a REG_DWORD, so another size is refused before
    // the bytes are indexed.
    if (data->size() != sizeof(std::uint32_t)) return fail(wrapf(ErrWrongType, "%w : {}", name));
    std::uint32_t v = 0;
    // Lowest byte first: 01 02 00 00 gives 1 + (2 << 8) = 513. setDword splits a number in the
    // same order.
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>((*data)[i]) << (8 * i);
    return v;
  }

  Result<std::vector<std::uint8_t>> getBinary(std::string_view name) override {
    return query(name, {REG_BINARY});
  }

  Result<void> setString(std::string_view name, std::string_view value) override {
    auto wide = win32::widen(value);
    if (!wide) return fail(wide.error());
    const auto* bytes = reinterpret_cast<const BYTE*>(wide->c_str());
    // The size must include the terminating zero that c_str provides: "ab" is written as 6 bytes,
    // an empty string as 2.
    return set(name, REG_SZ, bytes, (wide->size() + 1) * sizeof(wchar_t));
  }

  Result<void> setDword(std::string_view name, std::uint32_t value) override {
    BYTE bytes[4];
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
    return set(name, REG_DWORD, bytes, sizeof bytes);
  }

  Result<void> setBinary(std::string_view name, const std::vector<std::uint8_t>& value) override {
    return set(name, REG_BINARY, value.data(), value.size());
  }

  Result<void> deleteValue(std::string_view name) override {
    // Tested before the call so that the caller gets ErrReadOnlyKey rather than a system access
    // error.
    if (access_ != RegAccess::kWrite) return fail(ErrReadOnlyKey);
    auto wide = win32::widen(name);
    if (!wide) return fail(wide.error());
    LSTATUS status = ::RegDeleteValueW(key_, wide->c_str());
    if (status != ERROR_SUCCESS) return fail(regError(status, name));
    return {};
  }

  Result<std::vector<std::string>> subkeyNames() override {
    return enumerate([this](DWORD i, wchar_t* buf, DWORD* len) {
      return ::RegEnumKeyExW(key_, i, buf, len, nullptr, nullptr, nullptr, nullptr);
    });
  }

  Result<std::vector<std::string>> valueNames() override {
    return enumerate([this](DWORD i, wchar_t* buf, DWORD* len) {
      return ::RegEnumValueW(key_, i, buf, len, nullptr, nullptr, nullptr, nullptr);
    });
  }

 private:
  // The value's bytes when its type is one of `types`.
  Result<std::vector<std::uint8_t>> query(std::string_view name, std::initializer_list<DWORD> types) {
    auto wide = win32::widen(name);
    if (!wide) return fail(wide.error());
    std::vector<std::uint8_t> data;
    // The value may grow between the size and the read: a few tries, each with
    // the size the last one gave.
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(data.size());
      // The first pass has no buffer and only asks for the size. A 10-byte value thus takes two
      // passes: one sets size to 10, the next reads into a buffer of 10.
      LSTATUS status = ::RegQueryValueExW(key_, wide->c_str(), nullptr, &type,
                                          data.empty() ? nullptr : data.data(), &size);
      // An empty value succeeds at once with size 0 and must not loop, hence the test on size.
      // After ERROR_MORE_DATA, size holds the length now needed.
      if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && data.empty() && size > 0)) {
        data.resize(size);
        continue;
      }
      if (status != ERROR_SUCCESS) return fail(regError(status, name));
      bool wanted = false;
      for (DWORD t : types) wanted = wanted || t == type;
      if (!wanted) return fail(wrapf(ErrWrongType, "%w : {}", name));
      // The value may have shrunk since its size was asked for; this drops the unused tail.
      data.resize(size);
      return data;
    }
    return fail(errorf("registre : {} : valeur changeant sans cesse", name));
  }

  Result<void> set(std::string_view name, DWORD type, const BYTE* bytes, std::size_t size) {
    if (access_ != RegAccess::kWrite) return fail(ErrReadOnlyKey);
    auto wide = win32::widen(name);
    if (!wide) return fail(wide.error());
    // The call takes a 32-bit size; without this test the cast below would silently cut a larger
    // one.
    if (size > 0xFFFFFFFFu) return fail(errorf("registre : {} : valeur trop grande", name));
    LSTATUS status = ::RegSetValueExW(key_, wide->c_str(), 0, type, bytes, static_cast<DWORD>(size));
    if (status != ERROR_SUCCESS) return fail(regError(status, name));
    return {};
  }

  template <typename EnumFn>
  Result<std::vector<std::string>> enumerate(EnumFn next) {
    std::vector<std::string> names;
    // Key names have at most 255 characters, value names 16,383.
    std::wstring buf(16384, L'\0');
    for (DWORD i = 0;; ++i) {
      // Must be set again on each pass: the call reads it as the buffer's capacity in characters,
      // zero included, and overwrites it with the name's length without the zero. The capacity of
      // 16384 is the longest value name plus that zero.
      DWORD len = static_cast<DWORD>(buf.size());
      LSTATUS status = next(i, buf.data(), &len);
      if (status == ERROR_NO_MORE_ITEMS) return names;
      // A failure midway discards the names gathered so far, so a caller never takes a partial
      // list for a full one.
      if (status != ERROR_SUCCESS) return fail(regError(status, path_));
      names.push_back(win32::narrow(std::wstring_view(buf.data(), len)));
    }
  }

  HKEY key_;
  RegAccess access_;
  std::string path_;
};

class WinRegistry : public Registry {
 public:
  Result<std::unique_ptr<RegistryKey>> openKey(RegView view, std::string_view path,
                                               RegAccess access) override {
    auto wide = widePath(path);
    if (!wide) return fail(wide.error());
    // Write access includes reading, so the getters and listings also work on a key opened for
    // writing.
    REGSAM sam = (access == RegAccess::kWrite ? KEY_READ | KEY_WRITE : KEY_READ) | viewFlag(view);
    HKEY key = nullptr;
    LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide->c_str(), 0, sam, &key);
    if (status != ERROR_SUCCESS) return fail(regError(status, path));
    return std::unique_ptr<RegistryKey>(new WinKey(key, access, std::string(path)));
  }

  Result<std::unique_ptr<RegistryKey>> createKey(RegView view, std::string_view path) override {
    auto wide = widePath(path);
    if (!wide) return fail(wide.error());
    HKEY key = nullptr;
    // An existing key is opened with its contents unchanged, and the caller is not told which case
    // occurred. A new key is non-volatile, so it survives a restart.
    LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide->c_str(), 0, nullptr,
                                       REG_OPTION_NON_VOLATILE,
                                       KEY_READ | KEY_WRITE | viewFlag(view), nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return fail(regError(status, path));
    return std::unique_ptr<RegistryKey>(new WinKey(key, RegAccess::kWrite, std::string(path)));
  }

  Result<void> deleteKey(RegView view, std::string_view path) override {
    auto wide = widePath(path);
    if (!wide) return fail(wide.error());
    // Opening an empty path would give HKLM itself, and the tree deletion below would start on its
    // contents.
    if (wide->empty()) return fail(wrap("%w : HKLM", ErrBadKeyPath));
    // Open the key itself with the view's flag, empty it, then delete it from its parent
    // in the same view.
    HKEY key = nullptr;
    LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide->c_str(), 0,
                                     KEY_READ | KEY_WRITE | DELETE | viewFlag(view), &key);
    if (status != ERROR_SUCCESS) return fail(regError(status, path));
    // With no subkey name this removes the key's values and subkeys but leaves the key. It has to
    // come first, since RegDeleteKeyExW refuses a key that still has subkeys. A failure here or
    // below can leave the key partly or wholly emptied.
    status = ::RegDeleteTreeW(key, nullptr);
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS) return fail(regError(status, path));
    status = ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wide->c_str(), viewFlag(view), 0);
    if (status != ERROR_SUCCESS) return fail(regError(status, path));
    return {};
  }
};

}  // namespace

// Cannot report an error here; the Result type is shared with the Linux version. WinRegistry has
// no state, so keys may outlive it.
Result<std::unique_ptr<Registry>> systemRegistry() {
  return std::unique_ptr<Registry>(new WinRegistry());
}

}  // namespace varlo::platform
