// Counts writes in progress under one mutex; exit closes the gate and waits.
#include "platform/shutdown/gate.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace sdsync::shutdown {
namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
  bool closed = false;
};

Gate& TheGate() {
  static Gate* g = new Gate;  // never destroyed: used until _exit
  return *g;
}

constexpr std::chrono::seconds kExitDrainLimit{5};

}  // namespace

WriteScope::WriteScope() {
  Gate& g = TheGate();
  std::lock_guard lock(g.mu);
  admitted_ = !g.closed;
  if (admitted_) ++g.active;
}

WriteScope::~WriteScope() {
  if (!admitted_) return;
  Gate& g = TheGate();
  std::lock_guard lock(g.mu);
  if (--g.active == 0) g.idle.notify_all();
}

bool CloseAndDrain(std::chrono::milliseconds limit) {
  Gate& g = TheGate();
  std::unique_lock lock(g.mu);
  g.closed = true;
  return g.idle.wait_for(lock, limit, [&] { return g.active == 0; });
}

void Exit(int status) {
  CloseAndDrain(kExitDrainLimit);
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace sdsync::shutdown
