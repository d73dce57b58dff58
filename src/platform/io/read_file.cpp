// One bounded whole-file read for every file the service loads.
#include "platform/io/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sdsync::io {

Result<std::string> ReadFile(const std::string& path, size_t max_bytes, IfMissing missing) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing == IfMissing::kEmpty && (errno == ENOENT || errno == ENOTDIR)) return std::string();
    return PathError("open", path, errno);
  }
  // At most one byte past the limit: enough to know the file is too large.
  std::string text;
  char buf[65536];
  int read_errno = 0;
  while (text.size() <= max_bytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_errno = errno;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (read_errno != 0) return PathError("read", path, read_errno);
  if (text.size() > max_bytes)
    return Error(ErrorKind::kRefused, "read " + path + ": file is larger than " + std::to_string(max_bytes) + " bytes");
  return text;
}

}  // namespace sdsync::io
