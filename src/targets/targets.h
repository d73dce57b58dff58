// Device records and target files: address classification, target groups,
// their exact JSON form, and the in-place write of each file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "platform/status/status.h"
#include "platform/text/compact.h"

namespace sdsync {

// One device record (not a label set, despite the name): what every
// inventory source produces. A large inventory
// keeps hundreds of thousands of them until its files are written, so each
// field is a 16-byte text (short values stay inside the record).
struct Labels {
  text::CompactText IP;
  text::CompactText Name;
  text::CompactText Zone;
  text::CompactText NotificationType;
};
static_assert(sizeof(Labels) == 64);

// Labels of a source's own configuration beyond the four fields, kept
// beside the records so that records without them stay 64 bytes: the same
// names for every record, and names.size() values per record, in record
// order. Empty names: none (values then unused).
struct ExtraLabels {
  std::vector<std::string> names;
  std::vector<text::CompactText> values;
};

// 4, 6, or 0 for an invalid address (then logged).
int CheckIPAddressType(std::string_view ip);

// What one CreateTargetFile call did, for the code that runs the job to
// record.
struct FileWrite {
  std::string path;  // as logged in "Targets created: "
  enum class Result { kWritten, kFailed, kNotStarted } result = Result::kNotStarted;
  uint64_t groups = 0;             // in the content written
  uint64_t invalid_addresses = 0;  // "Invalid IP Address: " entries logged
  std::chrono::system_clock::time_point written_at{};
  bool written() const { return result == Result::kWritten; }
};

// Builds the groups of records for file, encodes and writes them. Every
// failure is logged; never throws, never ends the process. kNotStarted: the
// process is ending, so no write was begun.
// extra, when it has names, adds those labels to each record's groups; the
// four fields and the endpoint's labels win over one of the same name.
FileWrite CreateTargetFile(const std::vector<Labels>& records, const TargetFile& file,
                           const ExtraLabels* extra = nullptr);

// What one run of a source did. The job decides and logs every entry but
// the fatal one; the code that runs it logs that, ends the process and
// records the metrics.
struct RunOutcome {
  // written: every target file was written from a whole inventory; kept: an
  // inventory could not be read whole and its files were left as they were
  // (or a write failed); failed: the run must end the process.
  enum class Kind { kWritten, kKept, kFailed } kind = Kind::kWritten;
  Error fatal;  // the fatal entry's text, with kFailed
  std::vector<FileWrite> files;  // in the order written

  // Adds a file's write; a file not written makes the run kept.
  void Add(FileWrite write) {
    if (!write.written() && kind == Kind::kWritten) kind = Kind::kKept;
    files.push_back(std::move(write));
  }
  void Keep() {
    if (kind == Kind::kWritten) kind = Kind::kKept;
  }
  static RunOutcome Fatal(Error e) {
    RunOutcome o;
    o.kind = Kind::kFailed;
    o.fatal = std::move(e);
    return o;
  }
};

// One buffer for the contents of all target files a run writes on this
// thread, while it is in scope: fresh memory is faulted in page by page on
// first touch, which costs more than encoding, so only the run's first file
// pays for it. Without one in scope, each file gets a buffer of its own.
// With -debug it also holds the files the run wrote, so that a file written
// again by a later key of the run (the last write stands) is said.
class ContentBuffer {
 public:
  ContentBuffer();
  ~ContentBuffer();
  ContentBuffer(const ContentBuffer&) = delete;
  ContentBuffer& operator=(const ContentBuffer&) = delete;

 private:
  friend FileWrite CreateTargetFile(const std::vector<Labels>& records, const TargetFile& file,
                                    const ExtraLabels* extra);
  static ContentBuffer* Current();
  std::string content_;
  std::unordered_set<std::string> written_;  // FileKey of each file written, with -debug
  ContentBuffer* outer_;
};

// Path + "/" + Name, unnormalised.
std::string TargetFilePath(const TargetFile& file);

// Logs "Targets kept: " and the path, for a file deliberately left as it
// is because its inventory could not be read completely.
void LogTargetsKept(const TargetFile& file);

namespace targets {
// Reserves bytes [0, len) of fd before a rewrite, as fallocate(fd, 0, 0,
// len): 0, or -1 with errno (EOPNOTSUPP where the file system cannot).
// Tests replace it to fail the reservation.
using ReserveFn = int (*)(int fd, off_t len);
extern ReserveFn reserve_for_write;

// Told about each in-place rewrite of a file, inside its path's lock, with
// the path as logged: begin before the first byte changes, end once the file
// is closed (written: the whole content is in place; empty: it holds no
// group). By default nobody is told.
struct RewriteHooks {
  std::function<void(const std::string& path)> begin;
  std::function<void(const std::string& path, bool written, bool empty)> end;
};
// REQUIRES: called before any file is written; the hooks stay for good.
void SetRewriteHooks(RewriteHooks hooks);
}  // namespace targets

}  // namespace sdsync
