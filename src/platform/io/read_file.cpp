// One bounded whole-file read for every file the service loads.
#include "platform/io/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace sdsync::io {
namespace {

Error TooLarge(const std::string& path, size_t max_bytes) {
  return Error(ErrorKind::kRefused, "read " + path + ": file is larger than " + std::to_string(max_bytes) + " bytes");
}

// Closes the descriptor when the scope ends.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t max_bytes, IfMissing missing, NotRegular not_regular) {
  // O_NONBLOCK: opening a FIFO without a writer would wait for one; on the
  // regular file read below the flag changes nothing.
  const bool refuse = not_regular == NotRegular::kRefuse;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (refuse ? O_NONBLOCK : 0));
  if (fd < 0) {
    if (missing == IfMissing::kEmpty && (errno == ENOENT || errno == ENOTDIR)) return std::string();
    return PathError("open", path, errno);
  }
  Fd closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  // A FIFO, socket or device (/dev/zero) may never end or never answer;
  // /dev/null, the usual way to name no file, reads as empty.
  const bool regular = S_ISREG(st.st_mode);
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return std::string();
  if (!regular && refuse) return Error(ErrorKind::kRefused, "read " + path + ": not a regular file");
  const auto size = regular ? static_cast<unsigned long long>(st.st_size) : 0;
  if (size > max_bytes) return TooLarge(path, max_bytes);
  // The file may still grow while it is read: at most one byte past the
  // limit, enough to know it is too large.
  std::string text;
  text.reserve(static_cast<size_t>(size));
  char buf[65536];
  while (text.size() <= max_bytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > max_bytes) return TooLarge(path, max_bytes);
  return text;
}

}  // namespace sdsync::io
