/*
 * Replaces a file by writing a temporary one in the same folder and renaming it over the target,
 * and reads whole files back. The order carries the guarantee: create exclusively, set the mode,
 * prepare, write, flush, close, and only then rename.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "crypto/bytes.h"
#include "crypto/random.h"
#include "platform/fd.h"
#include "platform/file_replace.h"

namespace varlo::platform {

const Error ErrFileMissing("fichier introuvable");

namespace {

// Temporary names tried before giving up (each one random, so a clash is rare).
constexpr int kTempTries = 8;

Error writeError(const std::string& path, int err) {
  return wrap("écriture impossible : " + path + " : %w", errnoError(err));
}

// write may take only part of the data, so it loops. On failure errno is left set, and replaceFile
// reads it for its message.
Result<void> writeAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> replaceFile(const std::string& path, std::string_view data, ReplaceOptions options) {
  auto slash = path.rfind('/');
  // Keeps the slash: "/a/b.json" gives "/a/" and "b.json", and a bare name gives an empty dir, the
  // current folder. Staying in the same folder keeps the rename within one file system.
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  Fd fd;
  std::string tmp;
  for (int i = 0; i < kTempTries && !fd; ++i) {
    std::array<std::uint8_t, 6> r{};
    if (auto ok = crypto::randomBytes(r); !ok) {
      return fail(wrap("écriture impossible : " + path + " : %w", ok.error()));
    }
    tmp = dir + "." + name + "." + crypto::toHex(r) + ".tmp";
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                   static_cast<mode_t>(options.mode)));
    // Only a name clash is worth another try; any other error would come back with a new name too.
    if (!fd && errno != EEXIST) return fail(writeError(path, errno));
  }
  if (!fd) return fail(writeError(path, EEXIST));

  // From here on, every failure removes the temporary file.
  auto failWith = [&](int err) -> Result<void> {
    // err is a copy, so closing and unlinking cannot change the error reported.
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(writeError(path, err));
  };
  // The mode asked for, whatever the process's umask took away.
  if (::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0) return failWith(errno);
  // Runs after fchmod, so access it tightens is not widened again. The descriptor is already open
  // for writing and stays usable.
  if (options.prepare) {
    if (auto r = options.prepare(tmp); !r) {
      fd.reset();
      ::unlink(tmp.c_str());
      return r;
    }
  }
  if (auto w = writeAllTo(fd.get(), data); !w) return failWith(errno ? errno : EIO);
  if (options.sync && ::fdatasync(fd.get()) != 0) return failWith(errno);
  // release hands the descriptor over first, so Fd does not close it twice. close can report a
  // delayed write error, which must stop the rename.
  if (::close(fd.release()) != 0) return failWith(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failWith(errno);
  return {};
}

Result<std::string> readWholeFile(const std::string& path) {
  auto failWith = [&](int err) -> Result<std::string> {
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    Error cause = err == ENOENT || err == ENOTDIR ? Error(ErrFileMissing) : errnoError(err);
    return fail(wrap("lecture impossible : " + path + " : %w", cause));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failWith(errno);
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(errno);
    }
    // End of file; an empty file gives an empty string, not an error.
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace varlo::platform
