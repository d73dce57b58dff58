// A process-wide lock per target file path, granted in arrival order, so
// that one write of a file completes before the next one begins.
#pragma once

#include <cstdint>
#include <string>

namespace sdsync::targets {

// Blocks until every earlier holder or waiter for the same path text has
// released it. Paths are compared as texts: two spellings of one file are
// not ordered against each other.
class PathLock {
 public:
  explicit PathLock(const std::string& path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  struct Entry;

 private:
  std::string path_;
  Entry* entry_;
};

// How many threads hold or wait for path's lock (tests use it to order
// their threads).
int PathLockUsersForTest(const std::string& path);

}  // namespace sdsync::targets
