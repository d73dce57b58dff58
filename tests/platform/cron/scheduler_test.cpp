#include "platform/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/cron/fault.h"
#include "platform/log/log.h"
#include "tests/support/support.h"

namespace sdsync::cron {
namespace {

using testing::Count;

using namespace std::chrono_literals;

// The one real-time test: two @every 1s entries watched for 3.5 s, one of
// them throwing on every run; then no run after Stop.
TEST(Scheduler, FiresEverySecondCatchesFaultsAndStops) {
  testing::LogCapture log;
  std::atomic<int> runs{0}, faults{0};
  std::atomic<bool> on_caller_thread{false};
  const auto caller = std::this_thread::get_id();
  {
    Scheduler s{Zone()};
    ASSERT_FALSE(s.Register("@every 1s", [&] {
      if (std::this_thread::get_id() == caller) on_caller_thread = true;
      ++runs;
    }));
    ASSERT_FALSE(s.Register("@every 1s", [&] {
      ++faults;
      throw std::runtime_error("boom <1>");
    }));
    s.Launch();
    s.Launch();  // already running: nothing
    std::this_thread::sleep_for(3500ms);
    s.Stop();
    EXPECT_FALSE(s.running());
    const int at_stop = runs.load();
    // Firings fall on whole seconds from the launch on: three or four in 3.5 s.
    EXPECT_GE(at_stop, 2);
    EXPECT_LE(at_stop, 4);
    EXPECT_GE(faults.load(), 2);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(runs.load(), at_stop);
    s.Stop();  // not running: nothing
  }
  EXPECT_FALSE(on_caller_thread.load());
  const std::string text = log.Text();
  // Taking the log's lock once more orders the runs' writes before the
  // capture closes its file.
  WritePlain("");
  EXPECT_EQ(Count(text, " cron: panic running job: boom <1>\n"), static_cast<size_t>(faults.load())) << text;
  EXPECT_EQ(log.Messages().size(), 0u);  // the plain log only
}

TEST(Scheduler, IdleSchedulerDoesNotWake) {
  Scheduler s{Zone()};
  std::atomic<int> runs{0};
  ASSERT_FALSE(s.Register("@every 1h", [&] { ++runs; }));
  ASSERT_FALSE(s.Register("0 0 0 30 2 *", [&] { ++runs; }));
  s.Launch();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.wake_ups(), 0u);
  s.Stop();
  EXPECT_EQ(s.wake_ups(), 1u);  // the stop request
  EXPECT_EQ(runs.load(), 0);

  Scheduler empty{Zone()};
  empty.Launch();
  std::this_thread::sleep_for(50ms);
  empty.Stop();
  EXPECT_EQ(empty.wake_ups(), 1u);
}

TEST(Scheduler, RegisterRejects) {
  Scheduler s{Zone()};
  Error e = s.Register("0 0 0 * * 7", [] {});
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("ends above 6"), std::string::npos) << e.message();
  EXPECT_TRUE(s.Register("", [] {}));
  s.Launch();
  EXPECT_TRUE(s.Register("@daily", [] {}));
  s.Stop();
}

// A reload's changes while the scheduler runs: an added entry fires counted
// from its addition, a removed one fires no more, and an entry left alone
// keeps the firing times it had from the launch.
TEST(Scheduler, EntriesAddedAndRemovedWhileRunning) {
  using Steady = std::chrono::steady_clock;
  struct Firings {
    std::mutex mu;
    std::vector<Steady::time_point> at;
    void Add() {
      std::lock_guard lock(mu);
      at.push_back(Steady::now());
    }
    std::vector<Steady::time_point> Get() {
      std::lock_guard lock(mu);
      return at;
    }
  };
  // Shared with the jobs, which a late run may still touch after the test.
  auto kept = std::make_shared<Firings>(), removed = std::make_shared<Firings>(), added = std::make_shared<Firings>();
  Scheduler s{Zone()};
  ASSERT_FALSE(s.Register("@every 3s", [kept] { kept->Add(); }));
  Result<Scheduler::EntryId> gone = s.Add("@every 1s", [removed] { removed->Add(); });
  ASSERT_TRUE(gone.ok());
  // Launched just after a whole second, so the kept entry's first firing,
  // 3 s on less the fraction, comes about 2.95 s after the launch.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(Clock::now()) + 50ms);
  const auto launch = Steady::now();
  s.Launch();
  std::this_thread::sleep_for(1500ms);
  s.Remove(gone.value);
  const size_t removed_at = removed->Get().size();
  const auto change = Steady::now();
  ASSERT_TRUE(s.Add("@every 1s", [added] { added->Add(); }).ok());
  EXPECT_FALSE(s.Add("0 0 0 * * 7", [] {}).ok());
  std::this_thread::sleep_for(2500ms);
  s.Stop();
  std::this_thread::sleep_for(100ms);  // runs just started
  EXPECT_EQ(removed_at, 1u);
  EXPECT_EQ(removed->Get().size(), removed_at);
  const auto kept_at = kept->Get();
  ASSERT_EQ(kept_at.size(), 1u);
  // Counted again from the change it would come at about 3.45 s.
  EXPECT_LT(kept_at[0] - launch, 3450ms);
  EXPECT_GT(kept_at[0] - launch, 2500ms);
  const auto added_at = added->Get();
  ASSERT_GE(added_at.size(), 2u);
  EXPECT_LT(added_at[0] - change, 1100ms);
  s.RunNow([added] { added->Add(); });  // stopped: nothing
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(added->Get().size(), added_at.size());
}

TEST(Scheduler, StopBeforeLaunchKeepsItStopped) {
  // A signal during the runs at start stops a scheduler not yet launched;
  // the launch that follows must not start any run.
  Scheduler s{Zone()};
  ASSERT_FALSE(s.Register("@every 1s", [] {}));
  s.Stop();
  s.Launch();
  EXPECT_FALSE(s.running());
}

TEST(Fault, CatchesAndReports) {
  struct Case {
    const char* name;
    std::function<void()> job;
    const char* want;
  } cases[] = {
      {"std exception", [] { throw std::out_of_range("index 7"); }, "cron: panic running job: index 7\n"},
      {"other type", [] { throw 42; }, "cron: panic running job: exception of type int\n"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    RunCatchingFaults(c.job);
    const std::string text = log.Text();
    // "YYYY/MM/DD HH:MM:SS " then the report, then the trace's frames.
    ASSERT_GT(text.size(), 20u) << c.name;
    EXPECT_EQ(text[4], '/') << c.name;
    EXPECT_EQ(text.substr(20, std::string(c.want).size()), c.want) << c.name << ": " << text;
    EXPECT_GT(Count(text, "\n"), 3u) << c.name << ": trace expected";
  }
  testing::LogCapture quiet;
  bool ran = false;
  RunCatchingFaults([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(quiet.Text(), "");
}

TEST(Fault, TraceIsCut) {
  const std::string trace(70000, 'f');
  const std::string report = FaultReport("x", trace);
  EXPECT_EQ(report, "cron: panic running job: x\n" + trace.substr(0, 65536));
}

}  // namespace
}  // namespace sdsync::cron
