// The process-wide gate between file writes and the end of the process:
// a write that has begun is let finish before the process exits, and once
// the end has begun no new write starts.
#pragma once

#include <chrono>

namespace sdsync::shutdown {

// Held for the duration of one write. admitted() is false once the process
// is ending; the write must then not start.
class WriteScope {
 public:
  WriteScope();
  ~WriteScope();
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_;
};

// Admits no new writes and waits up to limit for those in progress.
// Returns true when none is left.
bool CloseAndDrain(std::chrono::milliseconds limit);

// CloseAndDrain with a few seconds' bound, then ends the process at once
// (no destructors, no other thread waited for) with status.
[[noreturn]] void Exit(int status);

}  // namespace sdsync::shutdown
