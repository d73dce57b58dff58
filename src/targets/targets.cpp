// Address classification and the writing of target files: one lock per path
// in arrival order, the shutdown gate held while the file is open, and the
// file rewritten in place with a single write.
#include "targets/targets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "targets/target_groups.h"
#include "targets/target_lock.h"
#include "platform/log/log.h"
#include "platform/shutdown/gate.h"
#include "platform/status/status.h"

namespace sdsync {
namespace {

Error WriteWhole(const std::string& path, std::string_view content) {
  // open() would stop at the NUL and write some other file.
  if (path.find('\0') != std::string::npos) return PathError("open", path, EINVAL);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", path, errno);
  Error err;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A regular file never takes zero bytes of a non-empty write unless
      // something is wrong with it; do not spin.
      err = PathError("write", path, n < 0 ? errno : EIO);
      break;
    }
  }
  if (::close(fd) != 0 && !err) err = PathError("close", path, errno);
  return err;
}

}  // namespace

int CheckIPAddressType(std::string_view ip) {
  const int family = targets::ClassifyIP(ip);
  if (family == 0) LogError("Invalid IP Address: ", ip);
  return family;
}

std::string TargetFilePath(const TargetFile& file) { return file.Path + "/" + file.Name; }

void LogTargetsKept(const TargetFile& file) { LogError("Targets kept: ", TargetFilePath(file)); }

void CreateTargetFile(const std::vector<Labels>& records, const TargetFile& file) {
  const std::string content = targets::EncodeTargetGroups(records, file.Endpoints);
  const std::string path = TargetFilePath(file);
  targets::PathLock lock(path);
  shutdown::WriteScope scope;
  if (!scope.admitted()) return;  // the process is ending; a write begun now could be cut short
  const Error err = WriteWhole(path, content);
  if (err) {
    LogError("Failed to create: ", path, " ", err);
  } else {
    LogInfo("Targets created: ", path);
  }
}

}  // namespace sdsync
