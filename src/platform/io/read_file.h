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

// The whole file at path, of at most max_bytes. Errors are "open <path>:
// <why>" and "read <path>: <why>" (kIo), or "read <path>: file is larger
// than <max_bytes> bytes" (kRefused).
Result<std::string> ReadFile(const std::string& path, size_t max_bytes, IfMissing missing = IfMissing::kFail);

}  // namespace sdsync::io
