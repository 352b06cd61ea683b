// The file-backed registry that stands in for the Windows registry on Linux: one
// folder per key, the key's values in its values.json, written whole to a temporary
// file and renamed over the old one, so a reader never sees half a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace varlo::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Maps each registry key to a folder and its values to entries of one JSON document. FileRegistry
// turns a view and path into a folder with resolve and hands out a FileKey, which keeps only that
// folder's path and the access mode. No file stays open and nothing is cached: each value read
// parses the document again, and each value change reads, edits and rewrites it whole. Changes,
// createKey and deleteKey hold the process-wide writeMu; it is not recursive, so the helpers below
// them must not lock it. Readers take no lock and rely on the rename.
constexpr std::string_view kValuesFile = "values.json";
constexpr std::string_view kTypeString = "REG_SZ";
constexpr std::string_view kTypeDword = "REG_DWORD";
constexpr std::string_view kTypeBinary = "REG_BINARY";

// Serialises read-modify-write cycles of values files within this process. Other
// processes writing the same key at the same moment are not guarded against.
std::mutex writeMu;

// Uses lstat, so a symbolic link to a folder counts as no folder. Any failure, including a missing
// path, gives false.
bool isDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Two digits per byte, high half first: 0xAF gives 10 and 15, hence "af". bytesOf reverses it.
std::string hexOf(const std::vector<std::uint8_t>& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Gives nullopt for an odd length or a character that is not a hexadecimal digit, which getBinary
// reports as a malformed value. "3f" becomes 3 << 4 | 15 = 63; an empty string is valid and gives
// no bytes.
std::optional<std::vector<std::uint8_t>> bytesOf(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigitValue(hex[i]), lo = hexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Takes the error number as an argument because cleanup calls such as close may overwrite errno
// before the message is built.
Error fileError(std::string_view what, const std::string& path, int err) {
  return wrapf(errnoError(err), "{} {} : %w", what, path);
}

// Reads the values of the key in `dir`; a key without values.json has no values.
Result<Json> readValues(const std::string& dir) {
  if (!isDir(dir)) return fail(ErrNotFound);
  std::string path = dir + "/" + std::string(kValuesFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only a missing file means "no values"; other failures are reported. O_NOFOLLOW makes a
    // symbolic link in place of the file one of those failures.
    if (errno == ENOENT) return Json::object();
    return fail(fileError("lecture de", path, errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(fileError("lecture de", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Json doc = Json::parse(text, nullptr, false);
  // An empty file is not valid JSON, so it is an error here, unlike a missing one. Callers can
  // rely on getting an object.
  if (doc.is_discarded() || !doc.is_object()) return fail(errorf("{} : JSON invalide", path));
  return doc;
}

// With the process id it keeps temporary names apart: the third write of process 42 uses
// ".values.json.tmp-42-3". O_EXCL makes the open fail if that name already exists.
std::atomic<unsigned long> tempCounter{0};

// Replaces values.json of the key in `dir` by `doc`: temporary file, flush, rename.
Result<void> writeValues(const std::string& dir, const Json& doc) {
  if (!isDir(dir)) return fail(ErrNotFound);
  // The replace handler turns invalid UTF-8 into the replacement character, where the default
  // handler would throw.
  std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  std::string final = dir + "/" + std::string(kValuesFile);
  // The temporary file sits in the key's own folder, because rename replaces a file atomically
  // only within one file system.
  std::string temp = fmt::format("{}/.{}.tmp-{}-{}", dir, kValuesFile, ::getpid(), ++tempCounter);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    // The folder was there a moment ago, so ENOENT means the key was deleted in between.
    if (errno == ENOENT) return fail(ErrNotFound);
    return fail(fileError("écriture de", temp, errno));
  }
  size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // write may accept only part of the text; the loop resumes at the first unwritten byte.
    done += static_cast<size_t>(n);
  }
  // The flush comes before the rename, so the new name does not point at contents that have not
  // reached the disk. Each later step runs or counts only while err is 0, which keeps the first
  // error.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), final.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(fileError("écriture de", final, err));
  }
  return {};
}

// The member of `doc` named `name`: the exact spelling first, then any letter case.
Json::iterator findValue(Json& doc, std::string_view name) {
  auto it = doc.find(name);
  if (it != doc.end()) return it;
  for (it = doc.begin(); it != doc.end(); ++it) {
    if (sameName(it.key(), name)) return it;
  }
  return doc.end();
}

class FileKey : public RegistryKey {
 public:
  FileKey(std::string dir, RegAccess access) : dir_(std::move(dir)), access_(access) {}

  Result<std::string> getString(std::string_view name) override {
    auto data = get(name, kTypeString);
    if (!data) return fail(data.error());
    if (!data->is_string()) return fail(malformed(name));
    return data->get<std::string>();
  }

  Result<std::uint32_t> getDword(std::string_view name) override {
    auto data = get(name, kTypeDword);
    if (!data) return fail(data.error());
    if (!data->is_number_integer()) return fail(malformed(name));
    // The parser stores non-negative integers as unsigned, so 4294967295 passes here and
    // 4294967296 is malformed. A negative number reaches the signed branch and is refused; 1.0 is
    // a float and fails the check above.
    if (data->is_number_unsigned()) {
      auto v = data->get<std::uint64_t>();
      if (v > 0xFFFFFFFFu) return fail(malformed(name));
      return static_cast<std::uint32_t>(v);
    }
    auto v = data->get<std::int64_t>();
    if (v < 0 || v > 0xFFFFFFFF) return fail(malformed(name));
    return static_cast<std::uint32_t>(v);
  }

  Result<std::vector<std::uint8_t>> getBinary(std::string_view name) override {
    auto data = get(name, kTypeBinary);
    if (!data) return fail(data.error());
    if (!data->is_string()) return fail(malformed(name));
    auto bytes = bytesOf(data->get<std::string>());
    if (!bytes) return fail(malformed(name));
    return *bytes;
  }

  Result<void> setString(std::string_view name, std::string_view value) override {
    return set(name, kTypeString, Json(std::string(value)));
  }
  Result<void> setDword(std::string_view name, std::uint32_t value) override {
    return set(name, kTypeDword, Json(value));
  }
  Result<void> setBinary(std::string_view name, const std::vector<std::uint8_t>& value) override {
    return set(name, kTypeBinary, Json(hexOf(value)));
  }

  Result<void> deleteValue(std::string_view name) override {
    if (access_ != RegAccess::kWrite) return fail(ErrReadOnlyKey);
    // Held from the read to the rename; otherwise another thread's change made in between would be
    // overwritten by this older copy.
    std::lock_guard lock(writeMu);
    auto doc = readValues(dir_);
    if (!doc) return fail(doc.error());
    auto it = findValue(*doc, name);
    if (it == doc->end()) return fail(ErrNotFound);
    doc->erase(it);
    return writeValues(dir_, *doc);
  }

  Result<std::vector<std::string>> subkeyNames() override {
    // Checked first so that a deleted key gives ErrNotFound instead of a general read error.
    if (!isDir(dir_)) return fail(ErrNotFound);
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeEc;
      if (!it->is_symlink(typeEc) && it->is_directory(typeEc)) {
        names.push_back(it->path().filename());
      }
    }
    if (ec) return fail(wrapf(Error(ec.message()), "lecture de {} : %w", dir_));
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<std::vector<std::string>> valueNames() override {
    auto doc = readValues(dir_);
    if (!doc) return fail(doc.error());
    std::vector<std::string> names;
    // Names come in the order of the file, since ordered_json keeps insertion order, and in their
    // stored spelling.
    for (auto it = doc->begin(); it != doc->end(); ++it) names.push_back(it.key());
    return names;
  }

 private:
  Error malformed(std::string_view name) const {
    return errorf("valeur {} mal formée dans {}/{}", name, dir_, kValuesFile);
  }

  // The data of the value `name`, checked to have type `type`.
  Result<Json> get(std::string_view name, std::string_view type) {
    auto doc = readValues(dir_);
    if (!doc) return fail(doc.error());
    auto it = findValue(*doc, name);
    if (it == doc->end()) return fail(ErrNotFound);
    if (!it->is_object()) return fail(malformed(name));
    auto t = it->find("type");
    auto data = it->find("data");
    if (t == it->end() || !t->is_string() || data == it->end()) return fail(malformed(name));
    if (t->get<std::string>() != type) return fail(ErrWrongType);
    return *data;
  }

  Result<void> set(std::string_view name, std::string_view type, Json data) {
    if (access_ != RegAccess::kWrite) return fail(ErrReadOnlyKey);
    Json entry = Json::object();
    entry["type"] = type;
    entry["data"] = std::move(data);
    std::lock_guard lock(writeMu);
    auto doc = readValues(dir_);
    if (!doc) return fail(doc.error());
    auto it = findValue(*doc, name);
    // Replacing through the iterator keeps the stored name: setting "port" when "Port" exists
    // updates "Port" and adds no second member.
    if (it != doc->end()) {
      *it = std::move(entry);
    } else {
      (*doc)[std::string(name)] = std::move(entry);
    }
    return writeValues(dir_, *doc);
  }

  std::string dir_;
  RegAccess access_;
};

class FileRegistry : public Registry {
 public:
  explicit FileRegistry(std::string root) : root_(std::move(root)) {}

  Result<std::unique_ptr<RegistryKey>> openKey(RegView view, std::string_view path,
                                               RegAccess access) override {
    auto dir = resolve(view, path, false);
    if (!dir) return fail(dir.error());
    return std::make_unique<FileKey>(std::move(*dir), access);
  }

  Result<std::unique_ptr<RegistryKey>> createKey(RegView view, std::string_view path) override {
    // Makes the search for an existing spelling and the mkdir one step; without it two threads
    // creating "Foo" and "foo" could end up with two folders for one key.
    std::lock_guard lock(writeMu);
    auto dir = resolve(view, path, true);
    if (!dir) return fail(dir.error());
    return std::make_unique<FileKey>(std::move(*dir), RegAccess::kWrite);
  }

  Result<void> deleteKey(RegView view, std::string_view path) override {
    auto parts = splitKeyPath(path);
    if (!parts) return fail(parts.error());
    // An empty path resolves to the view's HKLM folder, which remove_all would then wipe.
    if (parts->empty()) return fail(wrap("%w : HKLM", ErrBadKeyPath));
    std::lock_guard lock(writeMu);
    auto dir = resolve(view, path, false);
    if (!dir) return fail(dir.error());
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) return fail(wrapf(Error(ec.message()), "suppression de {} : %w", *dir));
    return {};
  }

 private:
  // The folder of HKLM\path in `view`. Each component is matched in any letter case
  // (the exact spelling first); with `create`, missing ones are created (the caller
  // holds writeMu). Symbolic links are never followed.
  Result<std::string> resolve(RegView view, std::string_view path, bool create) {
    auto parts = splitKeyPath(path);
    if (!parts) return fail(parts.error());
    // With root "/r", the 64-bit view and "SOFTWARE\\Foo", the walk starts at "/r/64/HKLM" and
    // ends at "/r/64/HKLM/SOFTWARE/Foo".
    std::string dir = fmt::format("{}/{}/HKLM", root_, view == RegView::k64 ? "64" : "32");
    if (create) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return fail(wrapf(Error(ec.message()), "création de {} : %w", dir));
    }
    if (!isDir(dir)) return fail(wrapf(ErrNotFound, "%w : {}", path));
    for (const auto& part : *parts) {
      // A subkey of this name would take the place of its parent's values file, so it is refused
      // in any letter case.
      if (sameName(part, kValuesFile)) return fail(wrapf(ErrBadKeyPath, "%w : {}", path));
      auto next = child(dir, part);
      if (!next) {
        if (!create) return fail(wrapf(ErrNotFound, "%w : {}", path));
        std::string made = dir + "/" + part;
        // EEXIST is accepted because another process may have just created the folder. The check
        // below then refuses a plain file or a link of that name. Parents made before a failure
        // stay.
        if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
          return fail(fileError("création de", made, errno));
        }
        if (!isDir(made)) return fail(wrapf(ErrBadKeyPath, "%w : {}", path));
        next = made;
      }
      dir = std::move(*next);
    }
    return dir;
  }

  // The sub-folder of `dir` named `name` in any letter case, exact spelling first.
  static std::optional<std::string> child(const std::string& dir, const std::string& name) {
    std::string exact = dir + "/" + name;
    if (isDir(exact)) return exact;
    std::error_code ec;
    std::optional<std::string> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename();
      std::error_code typeEc;
      if (!sameName(n, name) || it->is_symlink(typeEc) || !it->is_directory(typeEc)) continue;
      // Keeps the smallest name in byte order, so the choice does not depend on directory order:
      // for "foo", "FOO" is taken before "Foo".
      if (!found || n < *found) found = n;
    }
    if (!found) return std::nullopt;
    return dir + "/" + *found;
  }

  std::string root_;
};

}  // namespace

// Touches no file; folders appear with the first createKey.
std::unique_ptr<Registry> openFileRegistry(std::string root) {
  return std::make_unique<FileRegistry>(std::move(root));
}

Result<std::unique_ptr<Registry>> systemRegistry() {
  // A variable that is set but empty counts as unset.
  if (auto root = getEnv("VARLO_REGISTRY_ROOT"); root && !root->empty()) {
    return openFileRegistry(*root);
  }
  auto dir = executableDir();
  if (!dir) return fail(wrap("registre : %w", dir.error()));
  return openFileRegistry(*dir + "/registry");
}

}  // namespace varlo::platform
