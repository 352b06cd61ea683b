#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_protection.h"

namespace varlo::platform {

Result<void> restrictFile(const std::string& path) {
  // Opened without following a link, so the mode lands on the file itself and not
  // on whatever a link points to; O_NONBLOCK keeps a FIFO from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(wrapf(errnoError(errno), "protection de {} : %w", path));
  int err = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return fail(wrapf(errnoError(err), "protection de {} : %w", path));
  return {};
}

}  // namespace varlo::platform
