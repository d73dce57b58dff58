// Ticket lock per file: one registry mutex guards every entry, each file has
// its own condition variable, and an entry lives while anyone uses it.
#include "targets/target_lock.h"

#include <stdlib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace sdsync::targets {

// Constructing a PathLock takes a ticket from the file's entry and sleeps until that number is
// served; destroying it serves the next one. The counters change only under the registry mutex,
// which the wait releases, so holders of different files do not block each other.
struct PathLock::Entry {
  std::condition_variable turn;
  uint64_t next_ticket = 0;
  uint64_t serving = 0;
  int users = 0;
};

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<PathLock::Entry>> entries;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: writers may run until the process ends
  return *r;
}

std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out(real);
  ::free(real);
  return out;
}

}  // namespace

std::string FileKey(const std::string& path) {
  if (std::string real = RealPath(path); !real.empty()) return real;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string real_dir = RealPath(dir);
  if (real_dir.empty()) return path;
  // The root is a case apart, or "/a.json" would become "//a.json".
  return real_dir == "/" ? "/" + name : real_dir + "/" + name;
}

PathLock::PathLock(const std::string& path) : path_(FileKey(path)) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  auto& slot = r.entries[path_];
  if (!slot) slot = std::make_unique<Entry>();
  // The entry is on the heap, so this pointer survives a rehash of the map.
  entry_ = slot.get();
  ++entry_->users;
  const uint64_t ticket = entry_->next_ticket++;
  entry_->turn.wait(lock, [&] { return entry_->serving == ticket; });
}

PathLock::~PathLock() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  ++entry_->serving;
  if (--entry_->users == 0) {
    // Waiters count as users too, so at zero nobody sleeps on the condition variable destroyed
    // here.
    r.entries.erase(path_);
  } else {
    // Wakes all, since a single wake-up could reach a thread whose ticket is not next and leave
    // the right one asleep.
    entry_->turn.notify_all();
  }
}

int PathLockUsersForTest(const std::string& path) {
  const std::string key = FileKey(path);
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(key);
  return it == r.entries.end() ? 0 : it->second->users;
}

}  // namespace sdsync::targets
