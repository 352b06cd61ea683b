// The registry of the local machine (HKEY_LOCAL_MACHINE), as the updater and the
// remote-control tool configuration need it: uninstall entries, the edition, the
// TightVNC settings. Keys are opened in the 64-bit or the 32-bit view; values are
// strings (REG_SZ), DWORDs or binary data.
//
// Registry and RegistryKey are interfaces so the logic above them runs against the
// real registry on Windows, the file-backed stand-in on Linux (systemRegistry), or a
// MemoryRegistry in tests. Key paths are "\\"-separated, relative to HKLM
// ("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"); key and value names are
// matched without regard to ASCII letter case, as Windows does.
//
// Thread-safety: a Registry may be used from several threads at once; one
// RegistryKey object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varlo::platform {

enum class RegView { k64, k32 };

// How a key is opened: for reading only, or for reading and writing.
enum class RegAccess { kRead, kWrite };

// A missing key or value.
extern const Error ErrNotFound;
// A value that exists with another type than the one asked for.
extern const Error ErrWrongType;
// A key path that is empty where a key is needed, or has a component that could
// leave its parent ("", ".", "..", "/", NUL).
extern const Error ErrBadKeyPath;
// A write through a key opened with RegAccess::kRead.
extern const Error ErrReadOnlyKey;

// An open key. Reads and writes act on the key as it is at the moment of the call;
// a key deleted meanwhile gives ErrNotFound.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // The value `name` ("" is the key's default value); ErrNotFound when missing,
  // ErrWrongType when stored with another type.
  virtual Result<std::string> getString(std::string_view name) = 0;
  virtual Result<std::uint32_t> getDword(std::string_view name) = 0;
  virtual Result<std::vector<std::uint8_t>> getBinary(std::string_view name) = 0;

  // Sets the value `name`, replacing any value of that name whatever its type (an
  // existing value keeps its stored spelling).
  virtual Result<void> setString(std::string_view name, std::string_view value) = 0;
  virtual Result<void> setDword(std::string_view name, std::uint32_t value) = 0;
  virtual Result<void> setBinary(std::string_view name, const std::vector<std::uint8_t>& value) = 0;

  // Deletes the value `name`; ErrNotFound when missing.
  virtual Result<void> deleteValue(std::string_view name) = 0;

  // The names of the key's direct subkeys (in byte order in the stand-ins).
  virtual Result<std::vector<std::string>> subkeyNames() = 0;
  // The names of the key's values.
  virtual Result<std::vector<std::string>> valueNames() = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // openKey opens HKLM\path in `view`; "" opens HKLM itself. ErrNotFound when the
  // key does not exist, ErrBadKeyPath for a path with a refused component.
  virtual Result<std::unique_ptr<RegistryKey>> openKey(RegView view, std::string_view path,
                                                       RegAccess access = RegAccess::kRead) = 0;

  // createKey opens HKLM\path in `view` for writing, creating it and any missing
  // parent first.
  virtual Result<std::unique_ptr<RegistryKey>> createKey(RegView view, std::string_view path) = 0;

  // deleteKey deletes HKLM\path in `view` with its values and all its subkeys.
  // ErrNotFound when it does not exist; HKLM itself cannot be deleted (ErrBadKeyPath).
  virtual Result<void> deleteKey(RegView view, std::string_view path) = 0;
};

// splitKeyPath splits a key path on "\\" and checks each component; "" gives no
// component (HKLM itself).
Result<std::vector<std::string>> splitKeyPath(std::string_view path);

// sameName compares key or value names without regard to ASCII letter case.
bool sameName(std::string_view a, std::string_view b);

// A registry held in memory, for tests of the logic above the registry. Both views
// are separate trees, as on 64-bit Windows.
class MemoryRegistry : public Registry {
 public:
  MemoryRegistry();
  ~MemoryRegistry() override;

  Result<std::unique_ptr<RegistryKey>> openKey(RegView view, std::string_view path,
                                               RegAccess access = RegAccess::kRead) override;
  Result<std::unique_ptr<RegistryKey>> createKey(RegView view, std::string_view path) override;
  Result<void> deleteKey(RegView view, std::string_view path) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// openFileRegistry opens the file-backed registry under `root`: a key is the folder
// <root>/<64|32>/HKLM/<path...>, its values in the file values.json of that folder as
// {"Name": {"type": "REG_SZ"|"REG_DWORD"|"REG_BINARY", "data": ...}} (binary data as
// lowercase hexadecimal, a DWORD as a JSON number), its subkeys the sub-folders. The
// root need not exist yet. This is the development stand-in built on Linux.
std::unique_ptr<Registry> openFileRegistry(std::string root);

// systemRegistry opens the registry of this machine: on Linux the file-backed
// stand-in rooted at $VARLO_REGISTRY_ROOT, else at the folder "registry" of the
// service folder (executableDir). Fails only when neither can be determined.
Result<std::unique_ptr<Registry>> systemRegistry();

}  // namespace varlo::platform
