// Whole small files (settings, tokens, caches) read into memory, bounded so
// that a file that grew by mistake, or a device that never ends, cannot take
// the service's memory.
#pragma once

#include <cstddef>
#include <string>

#include "platform/status/status.h"

namespace sdsync::io {

enum class IfMissing {
  kFail,   // a path that does not exist is an error like any other
  kEmpty,  // ENOENT or ENOTDIR at open reads as an empty file
};

enum class NotRegular {
  kRefuse,  // a FIFO, socket or device but /dev/null is refused at once, never waited on
  kRead,    // read as a stream up to the bound (a pipe given on purpose)
};

// The whole file at path, of at most max_bytes. Errors are "open <path>:
// <why>" and "read <path>: <why>" (kIo, "is a directory" among them), or
// (kRefused) "read <path>: not a regular file" and "read <path>: file is
// larger than <max_bytes> bytes", the latter told before a byte is read
// when the file's size shows it.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes, IfMissing missing = IfMissing::kFail,
                             NotRegular not_regular = NotRegular::kRefuse);

}  // namespace sdsync::io
