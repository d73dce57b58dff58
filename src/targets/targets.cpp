// Address classification and the writing of target files: one lock per path
// in arrival order, the shutdown gate held while the file is open, and the
// file rewritten in place with a single write once its space is reserved.
#include "targets/targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "targets/target_groups.h"
#include "targets/target_lock.h"
#include "platform/log/log.h"
#include "platform/shutdown/gate.h"
#include "platform/status/status.h"
#include "platform/text/cut.h"

namespace sdsync {

namespace targets {
namespace {
int Fallocate(int fd, off_t len) { return ::fallocate(fd, 0, 0, len); }
}  // namespace
ReserveFn reserve_for_write = Fallocate;

namespace {
std::atomic<const RewriteHooks*> rewrite_hooks{nullptr};
}  // namespace

void SetRewriteHooks(RewriteHooks hooks) { rewrite_hooks.store(new RewriteHooks(std::move(hooks))); }
}  // namespace targets

namespace {

Error WriteAll(int fd, const std::string& path, std::string_view content) {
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
      return PathError("write", path, n < 0 ? errno : EIO);
    }
  }
  return Ok();
}

Error NotARegularFile(const std::string& path) { return Error(ErrorKind::kIo, "open " + path + ": not a regular file"); }

// Rewrites path in place. The space for the new content is reserved before
// the old content is touched, so a full disk leaves the old file whole; a
// file system that cannot reserve gets the plain truncate-and-write.
Error WriteWhole(const std::string& path, std::string_view content) {
  // open() would stop at the NUL and write some other file.
  if (path.find('\0') != std::string::npos) return PathError("open", path, EINVAL);
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader
  // for ever. No O_TRUNC: the old content stays until the space is reserved.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int open_errno = errno;
    struct stat st;
    // A FIFO without a reader and a socket both fail with ENXIO.
    if (open_errno == ENXIO && ::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
      return NotARegularFile(path);
    }
    return PathError("open", path, open_errno);
  }
  Error err;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = PathError("open", path, errno);
  } else if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    err = NotARegularFile(path);
  } else if (const int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    // Regular files ignore O_NONBLOCK, but a device could take part of the
    // write or refuse it with EAGAIN; the write must block as it always did.
    err = PathError("open", path, errno);
  }
  // A device is written as is: it has no size to reserve or cut.
  const bool regular = !err && S_ISREG(st.st_mode);
  bool reserved = false;
  if (regular) {
    if (content.empty() || targets::reserve_for_write(fd, static_cast<off_t>(content.size())) == 0) {
      reserved = true;
    } else if (errno != EOPNOTSUPP) {
      // Reported as the write it stands for; the old content is untouched.
      err = PathError("write", path, errno);
    } else if (::ftruncate(fd, 0) != 0) {
      err = PathError("write", path, errno);
    }
  }
  if (!err) err = WriteAll(fd, path, content);
  // Reserved: the content went over the old one from offset 0; cut what is
  // left of a longer old content.
  if (!err && reserved && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    err = PathError("write", path, errno);
  }
  if (::close(fd) != 0 && !err) err = PathError("close", path, errno);
  return err;
}

}  // namespace

int CheckIPAddressType(std::string_view ip) {
  const int family = targets::ClassifyIP(ip);
  if (family == 0) LogError("Invalid IP Address: ", text::CutForLog(ip));
  return family;
}

std::string TargetFilePath(const TargetFile& file) { return file.Path + "/" + file.Name; }

void LogTargetsKept(const TargetFile& file) { LogError("Targets kept: ", TargetFilePath(file)); }

namespace {
thread_local ContentBuffer* run_buffer = nullptr;
}  // namespace

ContentBuffer::ContentBuffer() : outer_(run_buffer) { run_buffer = this; }
ContentBuffer::~ContentBuffer() { run_buffer = outer_; }
ContentBuffer* ContentBuffer::Current() { return run_buffer; }

FileWrite CreateTargetFile(const std::vector<Labels>& records, const TargetFile& file, const ExtraLabels* extra) {
  targets::EncodeCounts counts;
  std::string own;
  ContentBuffer* const run = ContentBuffer::Current();
  std::string& content = run != nullptr ? run->content_ : own;
  targets::EncodeTargetGroups(records, file.Endpoints, content, &counts, extra);
  FileWrite write;
  write.path = TargetFilePath(file);
  write.groups = counts.groups;
  write.invalid_addresses = counts.invalid_addresses;
  targets::PathLock lock(write.path);
  shutdown::WriteScope scope;
  if (!scope.admitted()) return write;  // the process is ending; a write begun now could be cut short
  const targets::RewriteHooks* hooks = targets::rewrite_hooks.load();
  if (hooks != nullptr) hooks->begin(write.path);
  const Error err = WriteWhole(write.path, content);
  if (hooks != nullptr) hooks->end(write.path, !err, counts.groups == 0);
  if (err) {
    LogError("Failed to create: ", write.path, " ", err);
    write.result = FileWrite::Result::kFailed;
    return write;
  }
  write.result = FileWrite::Result::kWritten;
  write.written_at = std::chrono::system_clock::now();
  LogInfo("Targets created: ", write.path);
  if (DebugLogging()) {
    LogDebug("Target groups written: ", write.path, " ", std::to_string(counts.groups));
    if (run != nullptr && !run->written_.insert(targets::FileKey(write.path)).second) {
      LogDebug("Target file written again in this run, the last content stands: ", write.path);
    }
  }
  return write;
}

}  // namespace sdsync
