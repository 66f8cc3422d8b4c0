#include "linux/identity/root_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::linux_os {
namespace {

// A descriptor closed with its owner.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// An O_PATH descriptor of `name` under `root`, resolved inside it; nothing
// is opened for reading yet. -1 when it cannot be had.
int findInRoot(int root, const std::string& name) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root, name.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);  // a rename raced the look-up
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
#endif
  // Without openat2, only a name of one component: then nothing lies
  // between the root and the file, and O_NOFOLLOW keeps the file itself
  // from being a link.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  return ::openat(root, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::optional<std::string> readFileInRoot(const std::string& procRoot, int32_t pid,
                                          const std::string& name, size_t limit) {
  if (pid <= 0) return std::nullopt;
  std::string rootPath = procRoot + "/" + std::to_string(pid) + "/root";
  Fd root(::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return std::nullopt;
  Fd found(findInRoot(root.fd, name));
  if (found.fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(found.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) > limit) return std::nullopt;
  // Opened for reading through our own descriptor: the very file checked,
  // whatever has been put at its name since.
  std::string self = "/proc/self/fd/" + std::to_string(found.fd);
  Fd file(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;  // it grew since
  }
}

}  // namespace vesk::linux_os
