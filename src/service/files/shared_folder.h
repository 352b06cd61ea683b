// Shared folders of the file server: the path rules (cleanRel, validName), the
// confined folder handle every file operation of a request goes through, `open`
// (a token's share name and a request path to a handle), and the folder entry
// record shared with the client.
//
// Confinement: a SharedFolder holds an open handle on the share's folder, and every
// operation takes a path relative to it. No path resolves outside the folder: not
// through "..", not through an absolute path, not through a symbolic link inside the
// share pointing out, not through a link swapped in between a check and its use. On
// Linux the kernel resolves each path beneath the handle (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); on kernels without openat2 each element
// is opened from its parent with O_NOFOLLOW, so no symbolic link is followed at all.
// On Windows each element is opened from its parent's handle (NtCreateFile relative
// to it, FILE_OPEN_REPARSE_POINT), and no symbolic link, junction or mount point is
// ever followed. Operations on the last element (remove, rename, set times, lstat)
// never follow it: a link is removed or renamed itself, not its target.
//
// Thread-safety: a SharedFolder and its Files and Dirs may be used from several
// threads; each call is independent (the handle is only read). Moving one while
// another thread uses it is not allowed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "filetoken/filetoken.h"
#include "net/native_file.h"

namespace varlo::service::files {

// Texts of `open` and `cleanRel` failures, sent back by the endpoints with 400.
inline constexpr const char* kMsgBadPath = "chemin invalide";
inline constexpr const char* kMsgUnknownShare = "dossier partagé inconnu";
inline constexpr const char* kMsgReadOnly =
    "ce dossier est en lecture seule (à changer dans la fiche de la machine sur le portail)";
// "dossier « NAME » inaccessible sur ce PC": see shareUnreachable.
std::string shareUnreachable(std::string_view name);

// The longest name validName accepts, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// Kinds of file-system failure, found in the cause chain of the errors of
// SharedFolder, File and Dir (isError(err, ErrNotExist)). The error's own text is
// "<relative path> : <the system's text>".
extern const Error ErrNotExist;    // no such file or folder
extern const Error ErrExist;       // something is already there (also: folder not empty)
extern const Error ErrNotDir;      // an element of the path is not a folder
extern const Error ErrIsDir;       // a folder where a file is needed
extern const Error ErrEscape;      // the path would leave the share (link, "..", absolute)
extern const Error ErrPermission;  // access denied
// Every other system failure (I/O error, disk full, ...).
extern const Error ErrSystem;
// The error of cleanRel, whose text is kMsgBadPath.
extern const Error ErrBadPath;

// cleanRel gives the clean share path of `path`: backslashes become "/", a ":" or a
// NUL byte fails, an element that is exactly ".." fails (all with kMsgBadPath), then
// the path is cleaned as if absolute (repeated "/" collapsed, "." elements dropped)
// and stripped of leading and trailing "/". The empty result is ".": the share itself.
//   "" and "/" -> "."; "a\b\" -> "a/b"; "./a//b/." -> "a/b"; "a/../b", "C:x" -> error.
[[nodiscard]] Result<std::string> cleanRel(std::string_view path);

// validName tells whether `name` may be given to a new file or folder: not empty,
// ".", or ".."; at most 255 bytes; no backslash, NUL, / : * ? " < > |; not ending in
// a blank or a dot.
bool validName(std::string_view name);

enum class FileType { regular, directory, symlink, other };

// What the system says about one item.
struct FileInfo {
  FileType type = FileType::other;
  std::int64_t size = 0;   // bytes (for a link: the length of its target text)
  SysTime mtime{};         // modification time, nanosecond precision where the system has it
  std::uint32_t mode = 0;  // permission bits

  bool isDir() const { return type == FileType::directory; }
  bool isRegular() const { return type == FileType::regular; }
  bool isSymlink() const { return type == FileType::symlink; }
  // The modification time in milliseconds since 1970-01-01 UTC.
  std::int64_t mtimeMillis() const;
};

// One folder entry on the wire (the client has the same record).
struct fileEntry {
  std::string Name;        // "name"; in a tree, the path below the walked folder
  bool Dir = false;        // "dir", left out when false
  std::int64_t Size = 0;   // "size"; 0 for a folder
  std::int64_t MTime = 0;  // "mtime": milliseconds since 1970-01-01 UTC
  bool operator==(const fileEntry&) const = default;
};
void describe(fileEntry& e, json::Fields& f);

// entryOf makes the entry of `name` from its information: Dir from the type, Size 0
// for folders, MTime in milliseconds.
fileEntry entryOf(std::string name, const FileInfo& info);

// An open file of a share. Move-only; closed when destroyed.
class File {
 public:
  File() = default;
  explicit File(net::NativeFile h) : h_(h) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The system's descriptor or handle (for http::serveFile); net::kNoFile when closed.
  net::NativeFile native() const { return h_; }
  bool isOpen() const { return h_ != net::kNoFile; }

  Result<FileInfo> stat() const;
  // read fills `buf` from the current position; 0 at the end of the file.
  Result<std::size_t> read(std::span<char> buf);
  // writeAll writes all of `data` at the current position.
  Result<void> writeAll(std::string_view data);
  // close closes the file and reports the system's verdict (a delayed write error);
  // calling it again does nothing.
  Result<void> close();

 private:
  net::NativeFile h_ = net::kNoFile;
};

// One item of a folder listing.
struct DirEntry {
  std::string name;
  // The item itself (a link is described, not followed), or why it could not be read.
  Result<FileInfo> info;
};

// The names of one folder, held compactly: their bytes, each after its length, in
// blocks of 64 KiB, and a 4-byte position per name, so that a folder of 200,000
// items costs little more than its names' bytes. Move-only.
class NameList {
 public:
  NameList() = default;
  NameList(NameList&&) noexcept = default;
  NameList& operator=(NameList&&) noexcept = default;
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;

  // Adds a copy of `name`; false for a name of more than 65,534 bytes (longer than
  // any file system allows) or past 4 GiB of names in all.
  [[nodiscard]] bool add(std::string_view name);
  // Sorts the names in byte order.
  void sort();
  std::size_t size() const { return names_.size(); }
  std::string_view operator[](std::size_t i) const { return at(names_[i]); }

 private:
  std::string_view at(std::uint32_t pos) const;

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;              // bytes used in the last block
  std::vector<std::uint32_t> names_;  // block number * block size + offset
};

// An open folder of a share, for listing and for walking a tree without resolving
// the path from the share's root again at each level. Move-only.
class Dir {
 public:
  Dir() = default;
  explicit Dir(net::NativeFile h) : h_(h) {}
  Dir(Dir&& o) noexcept;
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  Result<FileInfo> stat() const;
  // entries lists the folder ("." and ".." left out), sorted by name in byte order,
  // each with its own information.
  Result<std::vector<DirEntry>> entries() const;
  // names lists the folder's names only ("." and ".." left out), sorted as entries
  // are; info then describes one of them (a link is described, not followed).
  Result<NameList> names() const;
  Result<FileInfo> info(std::string_view name) const;
  // sub opens the subfolder `name` (one element; a link is not followed).
  Result<Dir> sub(std::string_view name) const;

 private:
  net::NativeFile h_ = net::kNoFile;
};

// A handle on a shared folder; every path is relative to it, "/"-separated, as
// cleanRel gives it ("." for the folder itself). Paths with "..", empty elements or a
// leading "/" are refused (ErrEscape) even though cleanRel never gives them.
class SharedFolder {
 public:
  SharedFolder() = default;
  SharedFolder(SharedFolder&& o) noexcept;
  SharedFolder& operator=(SharedFolder&& o) noexcept;
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;
  ~SharedFolder();

  // openRoot opens the folder at the absolute `path` (the portal chose it; links in
  // it are followed). Fails when it is missing, not a folder or unreadable.
  [[nodiscard]] static Result<SharedFolder> openRoot(const std::string& path);

  bool isOpen() const { return h_ != net::kNoFile; }
  // The folder's path as given to openRoot.
  const std::string& path() const { return path_; }

  // openRead opens `rel` for reading (a link inside the share pointing inside it is
  // followed where the kernel resolves beneath the handle).
  Result<File> openRead(std::string_view rel) const;
  // stat describes `rel`, following links that stay inside the share (where the
  // kernel resolves beneath the handle; the element walk describes a final link
  // itself, as lstat does; Windows refuses a final link with ErrEscape).
  Result<FileInfo> stat(std::string_view rel) const;
  // lstat describes `rel` itself: a final link is described, not followed.
  Result<FileInfo> lstat(std::string_view rel) const;
  // openDir opens the folder `rel` for listing and walking.
  Result<Dir> openDir(std::string_view rel) const;
  // readDir is openDir(rel).entries().
  Result<std::vector<DirEntry>> readDir(std::string_view rel) const;
  // mkdirAll creates `rel` and its missing parents with `mode` (Linux; on Windows
  // folders take their access list from their parent, as files do); a folder already
  // there is success, anything else in the way fails (ErrExist or ErrNotDir).
  Result<void> mkdirAll(std::string_view rel, std::uint32_t mode = 0755) const;
  // createFile opens `rel` for writing, creating it with `mode`. An existing regular
  // file is emptied (unless `exclusive`, which fails with ErrExist); a final link, a
  // folder or a file with other hard links is refused rather than written through.
  // The parent must exist.
  Result<File> createFile(std::string_view rel, std::uint32_t mode = 0644,
                          bool exclusive = false) const;
  // rename moves `from` to `to` (both in this share), replacing a file or an empty
  // folder at `to` as the system does; links are moved, not followed. With
  // `replace` false, anything at `to` (even one that appeared a moment ago) makes
  // it fail with ErrExist instead.
  Result<void> rename(std::string_view from, std::string_view to, bool replace = true) const;
  // remove deletes a file, a link (not its target) or an empty folder.
  Result<void> remove(std::string_view rel) const;
  // removeAll deletes `rel` and everything in it, never following a link; a missing
  // item is success. What was deleted before a failure stays deleted.
  Result<void> removeAll(std::string_view rel) const;
  // setTimes sets the access and modification times of `rel` (a final link itself)
  // to `ms` milliseconds since 1970-01-01 UTC.
  Result<void> setTimes(std::string_view rel, std::int64_t ms) const;

 private:
  net::NativeFile h_ = net::kNoFile;
  std::string path_;
};

// How paths are resolved beneath a share's handle. `automatic` uses the kernel's
// confined resolution where it exists and the element-by-element walk elsewhere;
// `walk` forces the walk (tests of both ways on one machine). Windows always walks.
enum class Resolver { automatic, walk };
// setResolver changes the way for the whole process and returns the previous one.
// For tests.
Resolver setResolver(Resolver r);
// True when the kernel's confined resolution (openat2) is available and used.
bool kernelResolves();

// What `open` gives: the confined handle on the share and the cleaned path in it.
struct Opened {
  SharedFolder folder;
  std::string rel;       // cleaned; "." for the share's folder itself
  filetoken::Root root;  // the token's entry for the share
};

// open finds the share `root` among the claims' roots (first exact match), checks
// write access when `write` is set, cleans `rel` and opens the share's folder.
// Errors carry the text to send back with 400: kMsgUnknownShare, kMsgReadOnly,
// kMsgBadPath, or shareUnreachable(root).
[[nodiscard]] Result<Opened> open(const filetoken::Claims& claims, std::string_view root,
                                  std::string_view rel, bool write);

}  // namespace varlo::service::files
