// The confined folder handle on Windows: every path is opened element by element,
// each element with NtCreateFile relative to its parent's handle
// (OBJECT_ATTRIBUTES.RootDirectory) and FILE_OPEN_REPARSE_POINT, so the system never
// resolves a symbolic link, junction or mount point on the way. An element that is
// such a link (a reparse point whose tag is a name surrogate) is refused wherever
// the walk would have to enter or follow it; operations on a last element (remove,
// rename, set times, lstat) work on the link itself. Other reparse points (files of
// a cloud folder, deduplicated files) are ordinary items: they are opened again
// without FILE_OPEN_REPARSE_POINT and kept only when the second handle is the same
// file as the first, so nothing swapped in between is followed.
//
// Names are UTF-8 here and UTF-16 for the system; an element holding a backslash, a
// colon (a stream) or a NUL is refused, so one element is always one name.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/win32.h"
#include "platform/handle.h"
#include "service/files/shared_folder.h"

namespace varlo::service::files {

namespace {

using platform::Handle;

// NTSTATUS values the kinds are sorted by (ntstatus.h is not included beside
// windows.h).
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS kPrivilegeNotHeld = static_cast<NTSTATUS>(0xC0000061);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kDirectoryNotEmpty = static_cast<NTSTATUS>(0xC0000101);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kCannotDelete = static_cast<NTSTATUS>(0xC0000121);
constexpr NTSTATUS kStoppedOnSymlink = static_cast<NTSTATUS>(0x8000002D);
constexpr NTSTATUS kReparseNotResolved = static_cast<NTSTATUS>(0xC0000280);
constexpr NTSTATUS kSharingViolation = static_cast<NTSTATUS>(0xC0000043);
// What a system or file system without a newer information class answers.
constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BB);

// NtSetInformationFile's classes used here (winternl.h names only a few).
constexpr auto kFileBasicInformation = static_cast<FILE_INFORMATION_CLASS>(4);
constexpr auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto kFileDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
constexpr auto kFileEndOfFileInformation = static_cast<FILE_INFORMATION_CLASS>(20);
constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
// FILE_RENAME_INFORMATION_EX's flags.
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// A replacing rename refused for a moment (another program, or another request,
// holds the target open) is tried again this many times, kRenamePause apart.
constexpr int kRenameTries = 25;
constexpr auto kRenamePause = std::chrono::milliseconds(12);

// 100 ns steps between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDiff = 116444736000000000LL;

std::atomic<Resolver> gResolver{Resolver::automatic};

Error kindError(std::string_view rel, const Error& kind, std::string_view text) {
  return Error(fmt::format("{} : {}", rel, text), kind);
}

// The error of a failed Win32 call on `rel`, its kind in the cause chain.
Error winError(std::string_view rel, DWORD code) {
  const Error* kind = &ErrSystem;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      kind = &ErrNotExist;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      kind = &ErrExist;
      break;
    case ERROR_DIRECTORY:
      kind = &ErrNotDir;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      kind = &ErrPermission;
      break;
    default:
      break;
  }
  return kindError(rel, *kind, win32::lastError(code).message());
}

// The same for an NTSTATUS, its text the system's message for the matching error
// code.
Error ntError(std::string_view rel, NTSTATUS st) {
  const Error* kind = &ErrSystem;
  switch (st) {
    case kNoSuchFile:
    case kNameNotFound:
    case kPathNotFound:
    case kDeletePending:
      kind = &ErrNotExist;
      break;
    case kNameCollision:
    case kDirectoryNotEmpty:
      kind = &ErrExist;
      break;
    case kNotADirectory:
      kind = &ErrNotDir;
      break;
    case kFileIsADirectory:
      kind = &ErrIsDir;
      break;
    case kStoppedOnSymlink:
    case kReparseNotResolved:
      return kindError(rel, ErrEscape, "lien symbolique refusé");
    case kAccessDenied:
    case kPrivilegeNotHeld:
    case kCannotDelete:
      kind = &ErrPermission;
      break;
    default:
      break;
  }
  return kindError(rel, *kind, win32::lastError(::RtlNtStatusToDosError(st)).message());
}

Error escapeError(std::string_view rel) {
  return kindError(rel, ErrEscape, "chemin hors du dossier partagé");
}

Error linkError(std::string_view rel) {
  return kindError(rel, ErrEscape, "lien symbolique refusé");
}

// One name of a folder: no separator of either kind, no stream, no NUL, not "." or
// "..".
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// True for a name that Windows programs can open again: the native calls used here
// would make "name." or "name " and the device names (CON, NUL, COM1.txt, ...) as
// given, and the Win32 calls of every other program strip the final dots and blanks
// or open the device instead. Such items are read and removed, never made.
bool creatableName(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return false;
  }
  return !(upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9');
}

Error uncreatableError(std::string_view rel) {
  return kindError(rel, ErrSystem,
                   "nom refusé par Windows (point ou blanc final, nom de périphérique)");
}

// Splits a share path into its elements; refuses what cleanRel never gives (empty,
// absolute, empty elements, "." or ".." elements, backslashes, colons) so the handle
// stands on its own. "." gives no element.
Result<std::vector<std::string_view>> elements(std::string_view rel) {
  std::vector<std::string_view> out;
  if (rel == ".") return out;
  if (rel.empty() || rel.front() == '/') return fail(escapeError(rel));
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string_view elem =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (!plainName(elem)) return fail(escapeError(rel));
    out.push_back(elem);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// What an open handle is: attributes and reparse tag, size, links, identity, times.
struct Facts {
  DWORD attributes = 0;
  DWORD tag = 0;
  std::int64_t size = 0;
  DWORD links = 1;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  FILETIME written{};

  bool reparse() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  // A link of some kind: a symbolic link, a junction, a mount point.
  bool link() const { return reparse() && IsReparseTagNameSurrogate(tag); }
  bool directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

Result<Facts> factsOf(HANDLE h, std::string_view rel) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!::GetFileInformationByHandle(h, &bi)) return fail(winError(rel, ::GetLastError()));
  Facts f;
  f.attributes = bi.dwFileAttributes;
  f.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) |
                                     bi.nFileSizeLow);
  f.links = bi.nNumberOfLinks;
  f.volume = bi.dwVolumeSerialNumber;
  f.index = (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  f.written = bi.ftLastWriteTime;
  if (f.reparse()) {
    FILE_ATTRIBUTE_TAG_INFO ti{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) {
      return fail(winError(rel, ::GetLastError()));
    }
    f.tag = ti.ReparseTag;
  }
  return f;
}

SysTime timeOf(std::int64_t fileTime) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(fileTime - kEpochDiff)));
}

std::int64_t fileTimeValue(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                   ft.dwLowDateTime);
}

FileInfo infoOf(DWORD attributes, DWORD tag, std::int64_t size, std::int64_t written) {
  FileInfo fi;
  bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
  bool dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (link) {
    fi.type = FileType::symlink;
  } else if (dir) {
    fi.type = FileType::directory;
  } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    fi.type = FileType::other;
  } else {
    fi.type = FileType::regular;
  }
  fi.size = dir ? 0 : size;
  fi.mtime = timeOf(written);
  // What the permission bits can say here: read-only or not.
  std::uint32_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (dir) mode |= 0111;
  fi.mode = mode;
  return fi;
}

FileInfo infoOf(const Facts& f) {
  return infoOf(f.attributes, f.tag, f.size, fileTimeValue(f.written));
}

// How an element is opened: the access wanted, what to do when it exists or not
// (FILE_OPEN, FILE_CREATE, FILE_OPEN_IF) and the create options.
struct How {
  ACCESS_MASK access = 0;
  ULONG disposition = FILE_OPEN;
  ULONG options = 0;
  ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
};

// ntOpen opens `name` (one element, or "" for `parent` itself) relative to `parent`,
// never following a reparse point. Names match without regard to letter case, as
// everywhere on Windows.
NTSTATUS ntOpen(HANDLE parent, const std::wstring& name, const How& how, HANDLE* out) {
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.c_str());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  *out = nullptr;
  NTSTATUS st = ::NtCreateFile(out, how.access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &oa, &io,
                               nullptr, FILE_ATTRIBUTE_NORMAL, how.share, how.disposition,
                               how.options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                               nullptr, 0);
  if (st < 0) *out = nullptr;
  return st;
}

// The longest name the file systems take, in UTF-16 units.
constexpr std::size_t kMaxNameUnits = 255;

Result<std::wstring> wideName(std::string_view name, std::string_view rel) {
  auto w = win32::widen(name);
  if (!w) return fail(kindError(rel, ErrNotExist, w.error().message()));
  if (w->size() > kMaxNameUnits) return fail(ntError(rel, static_cast<NTSTATUS>(0xC0000033)));
  return std::move(*w);
}

// openElem opens one element below `parent`. With `follow`, a link is refused and
// another kind of reparse point is opened as the item it stands for (checked to be
// the same file); without, a link is opened itself.
Result<Handle> openElem(HANDLE parent, std::string_view name, std::string_view rel, const How& how,
                        bool follow) {
  std::wstring w;
  if (!name.empty()) {
    auto wn = wideName(name, rel);
    if (!wn) return fail(wn.error());
    w = std::move(*wn);
  }
  HANDLE raw;
  NTSTATUS st = ntOpen(parent, w, how, &raw);
  if (st < 0) return fail(ntError(rel, st));
  Handle h(raw);
  if (!follow) return h;
  auto facts = factsOf(h.get(), rel);
  if (!facts) return fail(facts.error());
  if (!facts->reparse()) return h;
  if (facts->link()) return fail(linkError(rel));
  // A cloud file or a deduplicated one: opened for what it holds, and kept only if
  // the name still leads to the same file.
  UNICODE_STRING us;
  us.Buffer = w.data();
  us.Length = static_cast<USHORT>(w.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE again = nullptr;
  st = ::NtCreateFile(&again, how.access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &oa, &io, nullptr,
                      FILE_ATTRIBUTE_NORMAL, how.share, FILE_OPEN,
                      how.options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (st < 0) return fail(ntError(rel, st));
  Handle second(again);
  auto facts2 = factsOf(second.get(), rel);
  if (!facts2) return fail(facts2.error());
  if (facts2->volume != facts->volume || facts2->index != facts->index) {
    return fail(linkError(rel));
  }
  return second;
}

// Access for walking through a folder and listing it.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE;

// A folder handle on the way down: owned, or the share's own (not owned).
struct Folder {
  Handle owned;
  HANDLE raw = nullptr;
  HANDLE get() const { return owned ? owned.get() : raw; }
};

// walkTo opens the folders named by the first `count` elements, from `root`, never
// through a link.
Result<Folder> walkTo(HANDLE root, const std::vector<std::string_view>& elems, std::size_t count,
                      std::string_view rel) {
  Folder cur;
  cur.raw = root;
  How how;
  how.access = kFolderAccess;
  how.options = FILE_DIRECTORY_FILE;
  for (std::size_t i = 0; i < count; ++i) {
    auto next = openElem(cur.get(), elems[i], rel, how, /*follow=*/true);
    if (!next) return fail(next.error());
    cur.owned = std::move(*next);
  }
  return cur;
}

// The parent folder of `rel`, opened beneath the root, and the last element.
struct Parent {
  Folder dir;
  std::string_view name;
};

Result<Parent> openParent(HANDLE root, std::string_view rel) {
  auto elems = elements(rel);
  if (!elems) return fail(elems.error());
  if (elems->empty()) {
    return fail(kindError(rel, ErrEscape, "opération impossible sur le dossier partagé lui-même"));
  }
  auto dir = walkTo(root, *elems, elems->size() - 1, rel);
  if (!dir) return fail(dir.error());
  return Parent{std::move(*dir), elems->back()};
}

// openBeneath opens `rel` below `root` the way `how` says; the last element's link
// is refused with `follow`, opened itself without.
Result<Handle> openBeneath(HANDLE root, std::string_view rel, const How& how, bool follow) {
  auto elems = elements(rel);
  if (!elems) return fail(elems.error());
  if (elems->empty()) return openElem(root, "", rel, how, follow);
  auto dir = walkTo(root, *elems, elems->size() - 1, rel);
  if (!dir) return fail(dir.error());
  return openElem(dir->get(), elems->back(), rel, how, follow);
}

// Gives each name of the folder `dir` but "." and ".." to `add` (UTF-8), which
// answers true to go on. The folder is opened again for the listing, so listings of
// one handle from several threads do not share a position.
template <typename Add>
Result<void> readNames(HANDLE dir, std::string_view rel, Add&& add) {
  How how;
  how.access = FILE_LIST_DIRECTORY;
  how.options = FILE_DIRECTORY_FILE;
  auto h = openElem(dir, "", rel, how, /*follow=*/false);
  if (!h) return fail(h.error());
  // Aligned for the records' 64-bit members.
  std::vector<std::uint64_t> buf(64 * 1024 / sizeof(std::uint64_t));
  auto cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(h->get(), cls, buf.data(),
                                        static_cast<DWORD>(buf.size() * sizeof buf[0]))) {
      DWORD e = ::GetLastError();
      if (e == ERROR_NO_MORE_FILES) return {};
      return fail(winError(rel, e));
    }
    cls = FileIdBothDirectoryInfo;
    auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
      std::wstring_view wn(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (wn != L"." && wn != L"..") {
        // A reparse point's tag is in EaSize.
        DWORD tag = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->EaSize : 0;
        if (!add(win32::narrow(wn), infoOf(e->FileAttributes, tag, e->EndOfFile.QuadPart,
                                           e->LastWriteTime.QuadPart))) {
          return {};
        }
      }
      if (e->NextEntryOffset == 0) break;
      p += e->NextEntryOffset;
    }
  }
}

Result<NameList> listNames(HANDLE dir, std::string_view rel) {
  NameList names;
  bool tooLong = false;
  auto r = readNames(dir, rel, [&](std::string n, const FileInfo&) {
    if (names.add(n)) return true;
    tooLong = true;
    return false;
  });
  if (!r) return fail(r.error());
  if (tooLong) return fail(kindError(rel, ErrSystem, "nom trop long"));
  names.sort();
  return names;
}

Result<std::vector<DirEntry>> listEntries(HANDLE dir, std::string_view rel) {
  std::vector<DirEntry> out;
  auto r = readNames(dir, rel, [&](std::string n, const FileInfo& info) {
    out.push_back(DirEntry{std::move(n), info});
    return true;
  });
  if (!r) return fail(r.error());
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<FileInfo> describe(HANDLE h, std::string_view rel) {
  auto f = factsOf(h, rel);
  if (!f) return fail(f.error());
  return infoOf(*f);
}

Result<FileInfo> describeAt(HANDLE dir, std::string_view name, std::string_view rel) {
  How how;  // attributes only: no sharing conflict with anyone
  auto h = openElem(dir, name, rel, how, /*follow=*/false);
  if (!h) return fail(h.error());
  return describe(h->get(), rel);
}

NTSTATUS setInfo(HANDLE h, void* data, ULONG size, FILE_INFORMATION_CLASS cls) {
  IO_STATUS_BLOCK io{};
  return ::NtSetInformationFile(h, &io, data, size, cls);
}

// Marks the open item `h` for deletion (it goes when its last handle closes). A
// read-only file is deleted as on Linux, where only the folder's rights count.
Result<void> deleteOpen(HANDLE h, std::string_view rel) {
  FILE_DISPOSITION_INFO d{TRUE};
  NTSTATUS st = setInfo(h, &d, sizeof d, kFileDispositionInformation);
  if (st == kCannotDelete) {
    FILE_BASIC_INFO bi{};
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &bi, sizeof bi) &&
        (bi.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      FILE_BASIC_INFO clear{};
      clear.FileAttributes = (bi.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
      if (setInfo(h, &clear, sizeof clear, kFileBasicInformation) >= 0) {
        st = setInfo(h, &d, sizeof d, kFileDispositionInformation);
        if (st < 0) (void)setInfo(h, &bi, sizeof bi, kFileBasicInformation);
      }
    }
  }
  if (st < 0) return fail(ntError(rel, st));
  return {};
}

// Opens `name` of `dir` itself (a link is not followed) for deleting.
Result<Handle> openForDelete(HANDLE dir, std::string_view name, std::string_view rel) {
  How how;
  how.access = DELETE | FILE_WRITE_ATTRIBUTES;
  return openElem(dir, name, rel, how, /*follow=*/false);
}

// removeAllAt deletes `name` in the folder `dir` and everything below it, never
// following a link; it goes on after a failure and returns the first one.
Result<void> removeAllAt(HANDLE dir, std::string_view name, const std::string& rel, int depth) {
  auto h = openForDelete(dir, name, rel);
  if (!h) {
    if (isError(h.error(), ErrNotExist)) return {};
    return fail(h.error());
  }
  auto facts = factsOf(h->get(), rel);
  if (!facts) return fail(facts.error());
  std::optional<Error> first;
  if (facts->directory() && !facts->reparse()) {
    // Depth is bounded by the folders' own nesting; this cap keeps the stack safe.
    if (depth > 4096) return fail(linkError(rel));
    auto names = listNames(h->get(), rel);
    if (!names) {
      first = names.error();
    } else {
      for (std::size_t i = 0; i < names->size(); ++i) {
        std::string child((*names)[i]);
        auto r = removeAllAt(h->get(), child, rel + "/" + child, depth + 1);
        if (!r && !first) first = r.error();
      }
    }
  }
  if (!first) {
    if (auto r = deleteOpen(h->get(), rel); !r) first = r.error();
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace

Resolver setResolver(Resolver r) {
  return gResolver.exchange(r);
}

bool kernelResolves() {
  return false;
}

// ---- File ----

File::File(File&& o) noexcept : h_(std::exchange(o.h_, net::kNoFile)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)close();  // the error of a file being replaced has no one to go to
    h_ = std::exchange(o.h_, net::kNoFile);
  }
  return *this;
}

File::~File() {
  (void)close();
}

Result<FileInfo> File::stat() const {
  return describe(h_, "fichier");
}

Result<std::size_t> File::read(std::span<char> buf) {
  DWORD got = 0;
  auto want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(h_, buf.data(), want, &got, nullptr)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail(winError("lecture", e));
  }
  return static_cast<std::size_t>(got);
}

Result<void> File::writeAll(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    auto want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h_, data.data(), want, &put, nullptr)) {
      return fail(winError("écriture", ::GetLastError()));
    }
    data.remove_prefix(put);
  }
  return {};
}

Result<void> File::close() {
  if (h_ == net::kNoFile) return {};
  HANDLE h = std::exchange(h_, net::kNoFile);
  if (!::CloseHandle(h)) return fail(winError("fermeture", ::GetLastError()));
  return {};
}

// ---- Dir ----

Dir::Dir(Dir&& o) noexcept : h_(std::exchange(o.h_, net::kNoFile)) {}

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (h_ != net::kNoFile) ::CloseHandle(h_);
    h_ = std::exchange(o.h_, net::kNoFile);
  }
  return *this;
}

Dir::~Dir() {
  if (h_ != net::kNoFile) ::CloseHandle(h_);
}

Result<FileInfo> Dir::stat() const {
  return describe(h_, ".");
}

Result<std::vector<DirEntry>> Dir::entries() const {
  return listEntries(h_, ".");
}

Result<NameList> Dir::names() const {
  return listNames(h_, ".");
}

Result<FileInfo> Dir::info(std::string_view name) const {
  if (!plainName(name)) return fail(escapeError(name));
  return describeAt(h_, name, name);
}

Result<Dir> Dir::sub(std::string_view name) const {
  if (!plainName(name)) return fail(escapeError(name));
  How how;
  how.access = kFolderAccess;
  how.options = FILE_DIRECTORY_FILE;
  auto h = openElem(h_, name, name, how, /*follow=*/true);
  if (!h) return fail(h.error());
  return Dir(h->release());
}

// ---- SharedFolder ----

SharedFolder::SharedFolder(SharedFolder&& o) noexcept
    : h_(std::exchange(o.h_, net::kNoFile)), path_(std::move(o.path_)) {}

SharedFolder& SharedFolder::operator=(SharedFolder&& o) noexcept {
  if (this != &o) {
    if (h_ != net::kNoFile) ::CloseHandle(h_);
    h_ = std::exchange(o.h_, net::kNoFile);
    path_ = std::move(o.path_);
  }
  return *this;
}

SharedFolder::~SharedFolder() {
  if (h_ != net::kNoFile) ::CloseHandle(h_);
}

Result<SharedFolder> SharedFolder::openRoot(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return fail(winError(path, ERROR_FILE_NOT_FOUND));
  }
  auto wide = win32::widen(path);
  if (!wide) return fail(kindError(path, ErrNotExist, wide.error().message()));
  // The share's own path is the portal's choice: links in it are followed.
  HANDLE h = ::CreateFileW(wide->c_str(), kFolderAccess | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winError(path, ::GetLastError()));
  Handle owned(h);
  auto facts = factsOf(h, path);
  if (!facts) return fail(facts.error());
  if (!facts->directory()) return fail(winError(path, ERROR_DIRECTORY));
  SharedFolder f;
  f.h_ = owned.release();
  f.path_ = path;
  return f;
}

Result<File> SharedFolder::openRead(std::string_view rel) const {
  How how;
  how.access = GENERIC_READ;
  auto h = openBeneath(h_, rel, how, /*follow=*/true);
  if (!h) return fail(h.error());
  return File(h->release());
}

Result<FileInfo> SharedFolder::stat(std::string_view rel) const {
  // Links are never followed here: a final link is refused, as the kernel's
  // resolution on Linux refuses one leading out.
  auto h = openBeneath(h_, rel, How{}, /*follow=*/true);
  if (!h) return fail(h.error());
  return describe(h->get(), rel);
}

Result<FileInfo> SharedFolder::lstat(std::string_view rel) const {
  auto h = openBeneath(h_, rel, How{}, /*follow=*/false);
  if (!h) return fail(h.error());
  return describe(h->get(), rel);
}

Result<Dir> SharedFolder::openDir(std::string_view rel) const {
  How how;
  how.access = kFolderAccess;
  how.options = FILE_DIRECTORY_FILE;
  auto h = openBeneath(h_, rel, how, /*follow=*/true);
  if (!h) return fail(h.error());
  return Dir(h->release());
}

Result<std::vector<DirEntry>> SharedFolder::readDir(std::string_view rel) const {
  auto d = openDir(rel);
  if (!d) return fail(d.error());
  return d->entries();
}

Result<void> SharedFolder::mkdirAll(std::string_view rel, std::uint32_t) const {
  auto elems = elements(rel);
  if (!elems) return fail(elems.error());
  // Each folder is opened from the one above, so a link swapped in on the way is
  // refused like any other.
  Folder cur;
  cur.raw = h_;
  How existing;
  existing.access = kFolderAccess;
  existing.options = FILE_DIRECTORY_FILE;
  How create = existing;
  create.disposition = FILE_OPEN_IF;
  for (std::string_view e : *elems) {
    auto next = openElem(cur.get(), e, rel, existing, /*follow=*/true);
    if (!next && isError(next.error(), ErrNotExist)) {
      if (!creatableName(e)) return fail(uncreatableError(rel));
      next = openElem(cur.get(), e, rel, create, /*follow=*/true);
    }
    if (!next) {
      if (isError(next.error(), ErrNotDir) || isError(next.error(), ErrIsDir)) {
        return fail(kindError(rel, ErrNotDir, next.error().message()));
      }
      return fail(next.error());
    }
    cur.owned = std::move(*next);
  }
  return {};
}

Result<File> SharedFolder::createFile(std::string_view rel, std::uint32_t, bool exclusive) const {
  auto parent = openParent(h_, rel);
  if (!parent) return fail(parent.error());
  if (!creatableName(parent->name)) return fail(uncreatableError(rel));
  How how;
  how.access = GENERIC_WRITE;
  how.disposition = exclusive ? FILE_CREATE : FILE_OPEN_IF;
  how.options = FILE_NON_DIRECTORY_FILE;
  how.share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  auto h = openElem(parent->dir.get(), parent->name, rel, how, /*follow=*/false);
  if (!h) return fail(h.error());
  auto facts = factsOf(h->get(), rel);
  if (!facts) return fail(facts.error());
  // The link itself was opened, not its target: never write through it.
  if (facts->reparse()) return fail(linkError(rel));
  if (facts->directory()) return fail(kindError(rel, ErrIsDir, "est un dossier"));
  // A second name of the same file may lie outside the share: never write through it.
  if (facts->links > 1) {
    return fail(kindError(rel, ErrEscape, "fichier à plusieurs noms refusé"));
  }
  if (facts->size != 0) {
    FILE_END_OF_FILE_INFO eof{};
    if (NTSTATUS st = setInfo(h->get(), &eof, sizeof eof, kFileEndOfFileInformation); st < 0) {
      return fail(ntError(rel, st));
    }
  }
  return File(h->release());
}

Result<void> SharedFolder::rename(std::string_view from, std::string_view to, bool replace) const {
  auto a = openParent(h_, from);
  if (!a) return fail(a.error());
  auto b = openParent(h_, to);
  if (!b) return fail(b.error());
  if (!creatableName(b->name)) return fail(uncreatableError(to));
  How how;
  how.access = DELETE;
  auto h = openElem(a->dir.get(), a->name, from, how, /*follow=*/false);
  if (!h) return fail(h.error());
  auto target = wideName(b->name, to);
  if (!target) return fail(target.error());
  // The new name is relative to the destination's folder handle.
  std::size_t bytes = target->size() * sizeof(wchar_t);
  std::vector<std::uint64_t> buf((sizeof(FILE_RENAME_INFO) + bytes) / sizeof(std::uint64_t) + 1);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->RootDirectory = b->dir.get();
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, target->data(), bytes);
  const auto size = static_cast<ULONG>(buf.size() * sizeof buf[0]);
  // Replacing: with POSIX semantics where the system and the file system have them,
  // so a target that someone holds open (a reader, a moment's look at its
  // attributes) is still replaced; elsewhere the classic rename, tried again while
  // refused.
  bool posix = replace;
  NTSTATUS st = 0;
  for (int i = 0; i < kRenameTries; ++i) {
    if (i > 0) std::this_thread::sleep_for(kRenamePause);
    bool classic = true;
    if (posix) {
      info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
      st = setInfo(h->get(), info, size, kFileRenameInformationEx);
      posix = !(st == kNotImplemented || st == kInvalidInfoClass || st == kInvalidParameter ||
                st == kNotSupported);
      classic = !posix;
    }
    if (classic) {
      info->Flags = 0;
      info->ReplaceIfExists = replace ? TRUE : FALSE;
      st = setInfo(h->get(), info, size, kFileRenameInformation);
    }
    if (st >= 0) return {};
    if (!replace || (st != kAccessDenied && st != kSharingViolation)) break;
  }
  return fail(ntError(from, st));
}

Result<void> SharedFolder::remove(std::string_view rel) const {
  auto p = openParent(h_, rel);
  if (!p) return fail(p.error());
  auto h = openForDelete(p->dir.get(), p->name, rel);
  if (!h) return fail(h.error());
  if (auto r = deleteOpen(h->get(), rel); !r) return r;
  // The item goes when this, its last handle, closes.
  if (!h->close()) return fail(winError(rel, ::GetLastError()));
  return {};
}

Result<void> SharedFolder::removeAll(std::string_view rel) const {
  auto p = openParent(h_, rel);
  if (!p) {
    if (isError(p.error(), ErrNotExist)) return {};
    return fail(p.error());
  }
  return removeAllAt(p->dir.get(), p->name, std::string(rel), 0);
}

Result<void> SharedFolder::setTimes(std::string_view rel, std::int64_t ms) const {
  How how;
  how.access = FILE_WRITE_ATTRIBUTES;
  auto h = openBeneath(h_, rel, how, /*follow=*/false);
  if (!h) return fail(h.error());
  FILE_BASIC_INFO bi{};
  // Zero leaves the creation and change times as they are.
  bi.LastWriteTime.QuadPart = ms * 10'000 + kEpochDiff;
  bi.LastAccessTime = bi.LastWriteTime;
  if (NTSTATUS st = setInfo(h->get(), &bi, sizeof bi, kFileBasicInformation); st < 0) {
    return fail(ntError(rel, st));
  }
  return {};
}

}  // namespace varlo::service::files
