// A process-wide lock per target file, granted in arrival order, so
// that one write of a file completes before the next one begins.
#pragma once

#include <cstdint>
#include <string>

namespace sdsync::targets {

// One text for every spelling of the file path names ("t/o.json",
// "t//o.json", "t/../t/o.json", a symlink to it): the canonical path when
// the file exists, else its directory's canonical path and the name, so the
// first writer of a new file and a later one agree. The path as written when
// the directory does not resolve either (its write fails anyway).
std::string FileKey(const std::string& path);

// Blocks until every earlier holder or waiter for the same file (FileKey)
// has released it.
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
