// The confined folder handle on Linux: paths resolve beneath the share's descriptor
// with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), or, on kernels without it,
// element by element with O_NOFOLLOW. Operations on a last element go through its
// parent's descriptor with the *at calls that do not follow links.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/fd.h"
#include "service/files/shared_folder.h"

namespace varlo::service::files {

namespace {

std::atomic<Resolver> gResolver{Resolver::automatic};

bool probeOpenat2() {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

bool openat2Available() {
  static const bool available = probeOpenat2();
  return available;
}

bool useKernel() {
  return gResolver.load() == Resolver::automatic && openat2Available();
}

// The error of a failed system call on `rel`, its kind in the cause chain.
Error sysError(std::string_view rel, int e) {
  const Error* kind = &ErrSystem;
  std::string text;
  switch (e) {
    case ENOENT:
      kind = &ErrNotExist;
      break;
    case EEXIST:
    case ENOTEMPTY:
      kind = &ErrExist;
      break;
    case ENOTDIR:
      kind = &ErrNotDir;
      break;
    case EISDIR:
      kind = &ErrIsDir;
      break;
    case EXDEV:
      kind = &ErrEscape;
      text = "chemin hors du dossier partagé";
      break;
    case ELOOP:
      kind = &ErrEscape;
      text = "lien symbolique refusé";
      break;
    case EACCES:
    case EPERM:
      kind = &ErrPermission;
      break;
    default:
      break;
  }
  if (text.empty()) text = errnoError(e).message();
  return Error(fmt::format("{} : {}", rel, text), *kind);
}

Error escapeError(std::string_view rel) {
  return Error(fmt::format("{} : chemin hors du dossier partagé", rel), ErrEscape);
}

using platform::Fd;

// Splits a share path into its elements; refuses what cleanRel never gives (empty,
// absolute, empty elements, "." or ".." elements) so the handle stands on its own.
// "." gives no element.
Result<std::vector<std::string_view>> elements(std::string_view rel) {
  std::vector<std::string_view> out;
  if (rel == ".") return out;
  if (rel.empty() || rel.front() == '/') return fail(escapeError(rel));
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string_view elem =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (elem.empty() || elem == "." || elem == ".." || elem.find('\0') != std::string_view::npos) {
      return fail(escapeError(rel));
    }
    out.push_back(elem);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

int retryEintr(auto fn) {
  int r;
  do {
    r = fn();
  } while (r < 0 && errno == EINTR);
  return r;
}

// openBeneath opens `rel` below `root` with `flags` (O_CLOEXEC added). The last
// element's link is followed only when `followLast` is set and the kernel resolves
// beneath the handle; the walk never follows a link.
Result<Fd> openBeneath(int root, std::string_view rel, int flags, mode_t mode, bool followLast) {
  auto elems = elements(rel);
  if (!elems) return fail(elems.error());
  flags |= O_CLOEXEC;
  if (elems->empty()) {
    int fd = retryEintr([&] { return ::openat(root, ".", flags & ~O_NOFOLLOW, mode); });
    if (fd < 0) return fail(sysError(rel, errno));
    return Fd(fd);
  }
  if (useKernel()) {
    std::string path(rel);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | (followLast ? 0 : O_NOFOLLOW));
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd < 0) return fail(sysError(rel, errno));
    return Fd(static_cast<int>(fd));
  }
  // Element by element: each folder is opened from its parent's descriptor and no
  // link is followed, so nothing swapped in on the way can lead outside.
  Fd cur;
  int at = root;
  for (std::size_t i = 0; i + 1 < elems->size(); ++i) {
    std::string name((*elems)[i]);
    int fd = retryEintr(
        [&] { return ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
      int e = errno;
      // O_DIRECTORY with O_NOFOLLOW reports a link as "not a folder": say what it is.
      struct stat st;
      if (e == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        e = ELOOP;
      }
      return fail(sysError(rel, e));
    }
    cur = Fd(fd);
    at = cur.get();
  }
  std::string last(elems->back());
  int fd = retryEintr([&] { return ::openat(at, last.c_str(), flags | O_NOFOLLOW, mode); });
  if (fd < 0) return fail(sysError(rel, errno));
  return Fd(fd);
}

// The parent folder of `rel`, opened beneath the root, and the last element.
struct Parent {
  Fd dir;
  std::string name;
};

Result<Parent> openParent(int root, std::string_view rel) {
  auto elems = elements(rel);
  if (!elems) return fail(elems.error());
  if (elems->empty()) {
    return fail(Error(fmt::format("{} : opération impossible sur le dossier partagé lui-même", rel),
                      ErrEscape));
  }
  std::string_view parent = ".";
  auto cut = rel.rfind('/');
  if (cut != std::string_view::npos) parent = rel.substr(0, cut);
  auto dir = openBeneath(root, parent, O_PATH | O_DIRECTORY, 0, true);
  if (!dir) return fail(dir.error());
  return Parent{std::move(*dir), std::string(elems->back())};
}

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      fi.type = FileType::regular;
      break;
    case S_IFDIR:
      fi.type = FileType::directory;
      break;
    case S_IFLNK:
      fi.type = FileType::symlink;
      break;
    default:
      fi.type = FileType::other;
      break;
  }
  fi.size = static_cast<std::int64_t>(st.st_size);
  fi.mtime = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return fi;
}

Result<FileInfo> fstatInfo(int fd, std::string_view rel) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(sysError(rel, errno));
  return infoOf(st);
}

// Clears O_NONBLOCK, set while opening so that a FIFO cannot hold the request.
void makeBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// The folder `fd` opened for reading its names from the start, on a descriptor of
// its own (`fd` stays open).
Result<DIR*> openFolder(int fd, std::string_view rel) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(sysError(rel, errno));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int e = errno;
    ::close(copy);
    return fail(sysError(rel, e));
  }
  ::rewinddir(d);
  return d;
}

// Gives each name of `d` but "." and ".." to `add`, which answers 0 to go on or an
// error number to stop; the error number that ended the reading, 0 at the end.
template <typename Add>
int readNames(DIR* d, Add&& add) {
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) return errno;
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    if (int e = add(n); e != 0) return e;
  }
}

// The names in the folder `fd` ("." and ".." left out), sorted in byte order.
Result<NameList> listNames(int fd, std::string_view rel) {
  auto d = openFolder(fd, rel);
  if (!d) return fail(d.error());
  NameList names;
  int err = readNames(*d, [&](std::string_view n) { return names.add(n) ? 0 : ENAMETOOLONG; });
  ::closedir(*d);
  if (err != 0) return fail(sysError(rel, err));
  names.sort();
  return names;
}

Result<std::vector<DirEntry>> listEntries(int fd, std::string_view rel) {
  auto opened = openFolder(fd, rel);
  if (!opened) return fail(opened.error());
  DIR* d = *opened;
  std::vector<std::string> names;
  int err = readNames(d, [&](std::string_view n) {
    names.emplace_back(n);
    return 0;
  });
  if (err != 0) {
    ::closedir(d);
    return fail(sysError(rel, err));
  }
  std::sort(names.begin(), names.end());
  std::vector<DirEntry> out;
  out.reserve(names.size());
  int dfd = ::dirfd(d);
  for (auto& n : names) {
    struct stat st;
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Error e = sysError(n, errno);
      out.push_back(DirEntry{std::move(n), fail(std::move(e))});
    } else {
      out.push_back(DirEntry{std::move(n), infoOf(st)});
    }
  }
  ::closedir(d);
  return out;
}

// removeAllAt deletes `name` in the folder `dir` and everything below it, never
// following a link; it goes on after a failure and returns the first one.
Result<void> removeAllAt(int dir, const std::string& name, std::string_view rel, int depth) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(sysError(rel, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail(sysError(rel, errno));
    return {};
  }
  // Depth is bounded by the folders' own nesting; this cap keeps the stack safe.
  if (depth > 4096) return fail(sysError(rel, ELOOP));
  std::optional<Error> first;
  int fd = retryEintr(
      [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    first = sysError(rel, errno);
  } else {
    Fd sub(fd);
    auto entries = listEntries(sub.get(), rel);
    if (!entries) {
      first = entries.error();
    } else {
      for (const auto& e : *entries) {
        std::string childRel = fmt::format("{}/{}", rel, e.name);
        auto r = removeAllAt(sub.get(), e.name, childRel, depth + 1);
        if (!r && !first) first = r.error();
      }
    }
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = sysError(rel, errno);
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace

Resolver setResolver(Resolver r) {
  return gResolver.exchange(r);
}

bool kernelResolves() {
  return useKernel();
}

// ---- File ----

File::File(File&& o) noexcept : h_(std::exchange(o.h_, -1)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)close();  // the error of a file being replaced has no one to go to
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}

File::~File() {
  (void)close();
}

Result<FileInfo> File::stat() const {
  return fstatInfo(h_, "fichier");
}

Result<std::size_t> File::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(h_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("lecture", errno));
  }
}

Result<void> File::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(h_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("écriture", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> File::close() {
  if (h_ < 0) return {};
  int fd = std::exchange(h_, -1);
  // close is not retried on EINTR: the descriptor is released either way on Linux.
  if (::close(fd) != 0 && errno != EINTR) return fail(sysError("fermeture", errno));
  return {};
}

// ---- Dir ----

Dir::Dir(Dir&& o) noexcept : h_(std::exchange(o.h_, -1)) {}

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(h_);
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}

Dir::~Dir() {
  if (h_ >= 0) ::close(h_);
}

Result<FileInfo> Dir::stat() const {
  return fstatInfo(h_, ".");
}

Result<std::vector<DirEntry>> Dir::entries() const {
  return listEntries(h_, ".");
}

Result<NameList> Dir::names() const {
  return listNames(h_, ".");
}

Result<FileInfo> Dir::info(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail(escapeError(name));
  }
  std::string n(name);
  struct stat st;
  if (::fstatat(h_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysError(name, errno));
  return infoOf(st);
}

Result<Dir> Dir::sub(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail(escapeError(name));
  }
  std::string n(name);
  int fd = retryEintr(
      [&] { return ::openat(h_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return fail(sysError(name, errno));
  return Dir(fd);
}

// ---- SharedFolder ----

SharedFolder::SharedFolder(SharedFolder&& o) noexcept
    : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)) {}

SharedFolder& SharedFolder::operator=(SharedFolder&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(h_);
    h_ = std::exchange(o.h_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

SharedFolder::~SharedFolder() {
  if (h_ >= 0) ::close(h_);
}

Result<SharedFolder> SharedFolder::openRoot(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return fail(sysError(path, ENOENT));
  }
  int fd = retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return fail(sysError(path, errno));
  SharedFolder f;
  f.h_ = fd;
  f.path_ = path;
  return f;
}

Result<File> SharedFolder::openRead(std::string_view rel) const {
  auto fd = openBeneath(h_, rel, O_RDONLY | O_NONBLOCK, 0, true);
  if (!fd) return fail(fd.error());
  makeBlocking(fd->get());
  return File(fd->release());
}

Result<FileInfo> SharedFolder::stat(std::string_view rel) const {
  auto fd = openBeneath(h_, rel, O_PATH, 0, true);
  if (!fd) return fail(fd.error());
  return fstatInfo(fd->get(), rel);
}

Result<FileInfo> SharedFolder::lstat(std::string_view rel) const {
  auto fd = openBeneath(h_, rel, O_PATH, 0, false);
  if (!fd) return fail(fd.error());
  return fstatInfo(fd->get(), rel);
}

Result<Dir> SharedFolder::openDir(std::string_view rel) const {
  auto fd = openBeneath(h_, rel, O_RDONLY | O_DIRECTORY, 0, true);
  if (!fd) return fail(fd.error());
  return Dir(fd->release());
}

Result<std::vector<DirEntry>> SharedFolder::readDir(std::string_view rel) const {
  auto fd = openBeneath(h_, rel, O_RDONLY | O_DIRECTORY, 0, true);
  if (!fd) return fail(fd.error());
  auto list = listEntries(fd->get(), rel);
  if (!list) return fail(list.error());
  return list;
}

Result<void> SharedFolder::mkdirAll(std::string_view rel, std::uint32_t mode) const {
  auto elems = elements(rel);
  if (!elems) return fail(elems.error());
  if (elems->empty()) return {};
  // Each prefix is resolved from the root again, so a folder made by someone else
  // meanwhile, or a link swapped in, is judged by the same confined resolution.
  std::size_t end = 0;
  for (std::size_t i = 0; i < elems->size(); ++i) {
    end = static_cast<std::size_t>((*elems)[i].data() + (*elems)[i].size() - rel.data());
    std::string_view prefix = rel.substr(0, end);
    auto dir = openBeneath(h_, prefix, O_PATH | O_DIRECTORY, 0, true);
    if (dir) continue;
    if (!isError(dir.error(), ErrNotExist)) return fail(dir.error());
    auto parent = openParent(h_, prefix);
    if (!parent) return fail(parent.error());
    if (::mkdirat(parent->dir.get(), parent->name.c_str(), static_cast<mode_t>(mode)) != 0 &&
        errno != EEXIST) {
      return fail(sysError(prefix, errno));
    }
    auto made = openBeneath(h_, prefix, O_PATH | O_DIRECTORY, 0, true);
    if (!made) return fail(made.error());
  }
  return {};
}

Result<File> SharedFolder::createFile(std::string_view rel, std::uint32_t mode,
                                      bool exclusive) const {
  auto parent = openParent(h_, rel);
  if (!parent) return fail(parent.error());
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  int fd = retryEintr([&] {
    return ::openat(parent->dir.get(), parent->name.c_str(), flags, static_cast<mode_t>(mode));
  });
  if (fd < 0) return fail(sysError(rel, errno));
  File f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(sysError(rel, errno));
  if (!S_ISREG(st.st_mode)) return fail(sysError(rel, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // A second name of the same file may lie outside the share: never write through it.
  if (st.st_nlink > 1) {
    return fail(Error(fmt::format("{} : fichier à plusieurs noms refusé", rel), ErrEscape));
  }
  if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) return fail(sysError(rel, errno));
  makeBlocking(fd);
  return f;
}

Result<void> SharedFolder::rename(std::string_view from, std::string_view to,
                                  bool replace) const {
  auto a = openParent(h_, from);
  if (!a) return fail(a.error());
  auto b = openParent(h_, to);
  if (!b) return fail(b.error());
  if (!replace) {
    if (::renameat2(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return {};
    }
    // A file system without the flag gets the plain rename below.
    if (errno != EINVAL && errno != ENOSYS) return fail(sysError(from, errno));
  }
  if (::renameat(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str()) != 0) {
    return fail(sysError(from, errno));
  }
  return {};
}

Result<void> SharedFolder::remove(std::string_view rel) const {
  auto p = openParent(h_, rel);
  if (!p) return fail(p.error());
  if (::unlinkat(p->dir.get(), p->name.c_str(), 0) == 0) return {};
  int e = errno;
  if (e == EISDIR || e == EPERM) {
    if (::unlinkat(p->dir.get(), p->name.c_str(), AT_REMOVEDIR) == 0) return {};
    if (errno != ENOTDIR) e = errno;
  }
  return fail(sysError(rel, e));
}

Result<void> SharedFolder::removeAll(std::string_view rel) const {
  auto p = openParent(h_, rel);
  if (!p) {
    if (isError(p.error(), ErrNotExist)) return {};
    return fail(p.error());
  }
  return removeAllAt(p->dir.get(), p->name, rel, 0);
}

Result<void> SharedFolder::setTimes(std::string_view rel, std::int64_t ms) const {
  auto secs = ms / 1000;
  auto rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(secs);
  ts[0].tv_nsec = static_cast<long>(rest * 1'000'000);
  ts[1] = ts[0];
  if (rel == ".") {
    if (::futimens(h_, ts) != 0) return fail(sysError(rel, errno));
    return {};
  }
  auto p = openParent(h_, rel);
  if (!p) return fail(p.error());
  if (::utimensat(p->dir.get(), p->name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(sysError(rel, errno));
  }
  return {};
}

}  // namespace varlo::service::files
