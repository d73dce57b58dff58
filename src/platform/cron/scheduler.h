// The scheduler: entries registered before launch (or added and removed
// later, on a reload), one thread that sleeps until the earliest firing, a
// change of the entries or a stop request, and a new detached thread for
// every run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/cron/schedule.h"
#include "platform/cron/zone.h"
#include "platform/status/status.h"

namespace sdsync::cron {

class Scheduler {
 public:
  using EntryId = uint64_t;

  // Empty and not running; expressions are evaluated in zone.
  explicit Scheduler(Zone zone = Zone::Local());
  // Stops the thread if it runs; runs in progress are left alone.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds an entry, or reports why the expression is rejected (nothing is
  // added). Only before Launch.
  Error Register(std::string_view expression, std::function<void()> job);
  // Adds an entry at any time; added after the launch, its first firing is
  // counted from now. Rejects what Register rejects.
  Result<EntryId> Add(std::string_view expression, std::function<void()> job);
  // The entry fires no more; a run it started goes on. An unknown id: nothing.
  void Remove(EntryId id);
  // Starts job at once on a thread of its own, with fault catching, unless
  // the scheduler was stopped.
  void RunNow(std::function<void()> job);
  // Starts the scheduler thread unless it runs already.
  void Launch();
  // Hands a stop request to the scheduler thread and returns once the
  // thread has taken it. Nothing when not running.
  void Stop();
  bool running() const { return running_.load(); }
  const Zone& zone() const { return zone_; }

  // Times the scheduler thread's wait has ended (deadline, stop or a
  // spurious wake-up), for checking that an idle scheduler sleeps.
  uint64_t wake_ups() const { return wake_ups_.load(); }

 private:
  struct Entry {
    EntryId id;
    Schedule schedule;
    std::function<void()> job;
    std::optional<Time> next;
  };

  void Run();
  static void StartRun(const std::function<void()>& job);

  Zone zone_;

  std::mutex life_mu_;  // serialises Launch and Stop
  std::thread thread_;
  std::atomic<bool> running_{false};
  bool stopped_ = false;  // once stopped, never launched again (under life_mu_)

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;  // under mu_
  EntryId last_id_ = 0;
  bool launched_ = false;  // the thread has computed the first firings
  bool changed_ = false;   // entries added or removed since the thread last looked
  bool stop_requested_ = false;
  bool stop_taken_ = false;
  std::atomic<uint64_t> wake_ups_{0};
};

}  // namespace sdsync::cron
