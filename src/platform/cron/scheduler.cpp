// The scheduler thread sleeps in one wait on a condition variable whose
// deadline is the earliest firing (or 100,000 hours when there is none), so
// an idle scheduler never wakes; only a stop request, a change of the
// entries or the deadline ends it.
#include "platform/cron/scheduler.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/cron/fault.h"
#include "platform/log/log.h"

namespace sdsync::cron {
namespace {

constexpr std::chrono::hours kIdleWait{100000};

}  // namespace

Scheduler::Scheduler(Zone zone) : zone_(std::move(zone)) {}

Scheduler::~Scheduler() { Stop(); }

Error Scheduler::Register(std::string_view expression, std::function<void()> job) {
  if (running_.load()) return Error(ErrorKind::kRefused, "scheduler already running");
  return Add(expression, std::move(job)).error;
}

Result<Scheduler::EntryId> Scheduler::Add(std::string_view expression, std::function<void()> job) {
  auto schedule = ParseExpression(expression);
  if (!schedule.ok()) return schedule.error;
  std::lock_guard lock(mu_);
  Entry entry{++last_id_, schedule.value, std::move(job), std::nullopt};
  if (launched_) entry.next = NextTime(entry.schedule, Clock::now(), zone_);
  entries_.push_back(std::move(entry));
  changed_ = true;
  cv_.notify_all();
  return last_id_;
}

void Scheduler::Remove(EntryId id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  changed_ = true;
  cv_.notify_all();
}

void Scheduler::RunNow(std::function<void()> job) {
  std::lock_guard life(life_mu_);
  if (!stopped_) StartRun(job);
}

void Scheduler::Launch() {
  std::lock_guard life(life_mu_);
  // A stop before the launch (a signal during the runs at start) means no
  // run may start any more.
  if (running_.load() || stopped_) return;
  {
    std::lock_guard lock(mu_);
    stop_requested_ = false;
    stop_taken_ = false;
  }
  try {
    thread_ = std::thread(&Scheduler::Run, this);
  } catch (const std::system_error& e) {
    WritePlain(std::string("cron: cannot start the scheduler thread: ") + e.what());
    return;
  }
  running_.store(true);
}

void Scheduler::Stop() {
  std::lock_guard life(life_mu_);
  stopped_ = true;
  if (!running_.load()) return;
  {
    std::unique_lock lock(mu_);
    stop_requested_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stop_taken_; });
  }
  thread_.join();
  running_.store(false);
}

void Scheduler::StartRun(const std::function<void()>& job) {
  try {
    std::thread([job] { RunCatchingFaults(job); }).detach();
  } catch (const std::system_error& e) {
    WritePlain(std::string("cron: cannot start a run: ") + e.what());
  }
}

void Scheduler::Run() {
  std::unique_lock lock(mu_);
  Time now = Clock::now();
  for (Entry& e : entries_) e.next = NextTime(e.schedule, now, zone_);
  launched_ = true;
  for (;;) {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      if (!a.next || !b.next) return a.next.has_value() && !b.next.has_value();
      return *a.next < *b.next;
    });
    std::chrono::steady_clock::duration wait = kIdleWait;
    if (!entries_.empty() && entries_.front().next) {
      wait = std::min<std::chrono::steady_clock::duration>(
          std::max(*entries_.front().next - now, Clock::duration::zero()), kIdleWait);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    changed_ = false;
    while (!stop_requested_ && !changed_) {
      const auto status = cv_.wait_until(lock, deadline);
      wake_ups_.fetch_add(1);
      if (status == std::cv_status::timeout) break;
    }
    if (stop_requested_) {
      stop_taken_ = true;
      cv_.notify_all();
      return;
    }
    // After a change nothing may be due yet: the walk then starts nothing
    // and the next pass waits for the new earliest firing.
    now = Clock::now();
    for (Entry& e : entries_) {
      if (!e.next || *e.next > now) break;
      StartRun(e.job);
      e.next = NextTime(e.schedule, now, zone_);
    }
  }
}

}  // namespace sdsync::cron
