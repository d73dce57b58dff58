// Device records and target files: address classification, target groups,
// their exact JSON form, and the in-place write of each file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/text/compact.h"

namespace sdsync {

// The device record every inventory source produces. A large inventory
// keeps hundreds of thousands of them until its files are written, so each
// field is a 16-byte text (short values stay inside the record).
struct Labels {
  text::CompactText IP;
  text::CompactText Name;
  text::CompactText Zone;
  text::CompactText NotificationType;
};
static_assert(sizeof(Labels) == 64);

// 4, 6, or 0 for an invalid address (then logged).
int CheckIPAddressType(std::string_view ip);

// Builds the groups of records for file, encodes and writes them. Every
// failure is logged; never throws, never ends the process. True when the
// file was written (a job needs it to tell a run that wrote everything).
bool CreateTargetFile(const std::vector<Labels>& records, const TargetFile& file);

// One buffer for the contents of all target files a run writes on this
// thread, while it is in scope: fresh memory is faulted in page by page on
// first touch, which costs more than encoding, so only the run's first file
// pays for it. Without one in scope, each file gets a buffer of its own.
class ContentBuffer {
 public:
  ContentBuffer();
  ~ContentBuffer();
  ContentBuffer(const ContentBuffer&) = delete;
  ContentBuffer& operator=(const ContentBuffer&) = delete;

 private:
  friend bool CreateTargetFile(const std::vector<Labels>& records, const TargetFile& file);
  static std::string* Current();
  std::string content_;
  std::string* outer_;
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
}  // namespace targets

}  // namespace sdsync
