/*
 * Exercises starting, running and reloading inventory sources inside the test process, with jobs
 * that record their calls instead of fetching anything. A source joins the getters for its
 * enabling setting and cron text to a job that receives a Config by value. start registers the
 * schedules and makes the first runs on the calling thread; tests that need firings then call
 * Launch, and Stop before they judge the results. Record and Runs collect what the jobs saw under
 * a mutex, while SlowJob and the hold in Runs keep a run open so that overlaps can be forced. The
 * reload tests pass what start or StartMetrics returned on to ReloadSources or ReloadMetrics, so
 * that object has to stay alive.
 */
#include "cmd/svc/start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/cron/fault.h"
#include "platform/log/log.h"
#include "tests/support/support.h"
#include "tests/support/tls.h"

namespace sdsync {
namespace {

using namespace std::chrono_literals;

// These getters return references into the Config they are given, so a result is good for as long
// as that record lives. A source counts as enabled when its first getter, Bucket or Fqdn, gives a
// non-empty text.
const std::string& Bucket(const Config& c) { return c.S3.Bucket; }
const std::string& S3Cron(const Config& c) { return c.S3.Cron; }
const std::string& Fqdn(const Config& c) { return c.Netbox.Fqdn; }
const std::string& NetboxCron(const Config& c) { return c.Netbox.Cron; }

// Both vectors grow under the one lock, so runs[i] and threads[i] describe the same run even when
// scheduled runs come from other threads.
struct Record {
  std::mutex mu;
  std::vector<std::string> runs;  // "<source> <region seen>"
  std::vector<std::thread::id> threads;
  void Add(const std::string& what) {
    std::lock_guard lock(mu);
    runs.push_back(what);
    threads.push_back(std::this_thread::get_id());
  }
};

// The jobs hold rec by reference, so it must outlive the scheduler and any run still going.
std::vector<InventorySource> Sources(Record& rec) {
  return {
      {"S3", Bucket, S3Cron, [&rec](Config c) {
         // Recorded before the change below. If the jobs shared one Config, the NetBox entry would
         // read "NetBox changed by S3".
         rec.Add("S3 " + c.S3.Region);
         c.S3.Region = "changed by S3";  // the job's own copy
         return RunOutcome();
       }, telemetry::Source::kS3},
      {"NetBox", Fqdn, NetboxCron, [&rec](Config c) { rec.Add("NetBox " + c.S3.Region); return RunOutcome(); },
       telemetry::Source::kNetbox},
  };
}

// Expects the order of the source list, on the calling thread, with the caller's record left as it
// was.
TEST(Start, RunsEnabledSourcesInOrderOnCopies) {
  struct Case {
    const char* name;
    const char* bucket;
    const char* fqdn;
    std::vector<std::string> want;
  } cases[] = {
      {"both", "inventory", "netbox.test", {"S3 eu-west-1", "NetBox eu-west-1"}},
      // Enabled by the text as written, even when it names an unset variable.
      {"reference", "$SDSYNC_TEST_SURELY_UNSET", "", {"S3 eu-west-1"}},
      {"netbox only", "", "netbox.test", {"NetBox eu-west-1"}},
      {"neither", "", "", {}},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    Record rec;
    Config config;
    config.S3.Bucket = c.bucket;
    config.S3.Region = "eu-west-1";
    config.S3.Cron = "@every 1h";
    config.Netbox.Fqdn = c.fqdn;
    config.Netbox.Cron = "0 0 3 * * *";
    // The scheduler is not launched, so the recorded runs come from start itself.
    cron::Scheduler scheduler{cron::Zone()};
    // The true is the debug argument. Debug logging is off here, so the log must stay empty all
    // the same.
    start(scheduler, true, config, Sources(rec));
    EXPECT_EQ(rec.runs, c.want) << c.name;
    for (auto id : rec.threads) EXPECT_EQ(id, std::this_thread::get_id()) << c.name;
    EXPECT_EQ(config.S3.Region, "eu-west-1") << c.name;
    EXPECT_TRUE(log.Messages().empty()) << c.name << ": " << log.Text();
  }
}

// A bad expression costs a source its schedule but not its run at start, and the other source is
// not affected.
TEST(Start, RejectedExpressionIsLoggedAndRunsOnce) {
  struct Case {
    const char* s3_cron;
    const char* netbox_cron;
    const char* want;
  } cases[] = {
      {"0 0 0 * * 7", "@every 1h",
       "S3 schedule: Invalid cron expression: 0 0 0 * * 7 day of week range \"7\" ends above 6"},
      {"", "@every 1h", "S3 schedule: Invalid cron expression:  empty expression"},
      {" @daily", "@every 1h", "S3 schedule: Invalid cron expression:  @daily expected 5 or 6 fields, found 1"},
      {"@Daily", "@every 1h", "S3 schedule: Invalid cron expression: @Daily unrecognized descriptor \"@Daily\""},
      {"@every 1h", "* * * *", "NetBox schedule: Invalid cron expression: * * * * expected 5 or 6 fields, found 4"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    Record rec;
    Config config;
    config.S3.Bucket = "inventory";
    config.S3.Cron = c.s3_cron;
    config.Netbox.Fqdn = "netbox.test";
    config.Netbox.Cron = c.netbox_cron;
    cron::Scheduler scheduler{cron::Zone()};
    start(scheduler, false, config, Sources(rec));
    // Region is left empty, so the entries end in the space that follows the source name.
    EXPECT_EQ(rec.runs, (std::vector<std::string>{"S3 ", "NetBox "})) << c.want;
    // One message in total, so the valid schedule beside it draws no complaint. The expression is
    // quoted as written: an empty one leaves two spaces in a row.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.want}) << c.want;
    EXPECT_NE(log.Text().find("{\"level\":\"error\",\"msg\":"), std::string::npos) << log.Text();
  }
}

// With -debug, after the runs at start: a plain step as its interval (five
// fields read seconds first), anything else as its next three firings.
TEST(Start, DebugSaysWhatEachScheduleMeans) {
  // Built up as regular expressions because the dates depend on when the test runs and the offset
  // on the machine's zone. The pattern named three fixes the hour at 03:00:00, which "0 0 3 * * *"
  // means when seconds come first.
  const std::string t = "20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T";
  const std::string any = t + "[0-9][0-9]:[0-9][0-9]:[0-9][0-9](Z|[+-][0-9][0-9]:[0-9][0-9])";
  const std::string three = t + "03:00:00(Z|[+-][0-9][0-9]:[0-9][0-9])";
  // February 30 is a valid expression without a date to match, and day of week 7 is a rejected
  // one; both are described as never firing.
  struct Case {
    const char* cron;
    std::string meaning;  // regex
  } cases[] = {
      {"*/5 * * * *", "every 5 seconds, next " + any},
      {"@every 90s", "every 90 seconds, next " + any},
      {"* * * * * *", "every second, next " + any},
      {"0 0 3 * * *", "next " + three + ", " + three + ", " + three},
      {"0 0 0 30 2 *", "never fires"},
      {"0 0 0 * * 7", "never fires"},
  };
  // Switched off again after the loop, because other tests expect an empty log.
  SetDebugLogging(true);
  for (const Case& c : cases) {
    testing::LogCapture log;
    Record rec;
    Config config;
    config.Netbox.Fqdn = "netbox.test";
    config.Netbox.Cron = c.cron;
    cron::Scheduler scheduler{cron::Zone::Local()};
    start(scheduler, true, config, Sources(rec));
    const std::vector<std::string> messages = log.Messages();
    ASSERT_FALSE(messages.empty()) << c.cron;
    // The explanation is the last entry; for the rejected expression an error entry comes before
    // it.
    std::string meaning = messages.back();
    const std::string head = "NetBox schedule " + std::string(c.cron) + ": ";
    // The head is compared as plain text and cut off, since the stars in a cron text would act as
    // operators in a regular expression.
    ASSERT_EQ(meaning.rfind(head, 0), 0u) << meaning;
    meaning.erase(0, head.size());
    EXPECT_TRUE(std::regex_match(meaning, std::regex(c.meaning))) << c.cron << ": " << meaning;
  }
  SetDebugLogging(false);
}

TEST(Start, FaultAtStartIsCaughtAndNextSourceRuns) {
  testing::LogCapture log;
  std::vector<std::string> ran;
  Config config;
  config.S3.Bucket = "inventory";
  config.S3.Cron = "@every 1h";
  config.Netbox.Fqdn = "netbox.test";
  config.Netbox.Cron = "@every 1h";
  // The S3 job spells out its return type: a lambda that just throws would be deduced to return
  // void.
  std::vector<InventorySource> sources = {
      {"S3", Bucket, S3Cron, [&](Config) -> RunOutcome {
         ran.push_back("S3");
         throw std::runtime_error("no inventory");
       }, telemetry::Source::kS3},
      {"NetBox", Fqdn, NetboxCron, [&](Config) { ran.push_back("NetBox"); return RunOutcome(); },
       telemetry::Source::kNetbox},
  };
  cron::Scheduler scheduler{cron::Zone()};
  start(scheduler, false, config, sources);
  // The exception from the S3 job must not leave start, or NetBox would be missing here. No lock
  // is needed, as both runs happen on this thread.
  EXPECT_EQ(ran, (std::vector<std::string>{"S3", "NetBox"}));
  EXPECT_NE(log.Text().find(" cron: panic running job: no inventory\n"), std::string::npos) << log.Text();
}

// A firing runs the source on a thread of its own, on a copy of the record
// read at start-up, even once the caller's record is gone.
TEST(Start, ScheduledRunUsesCopyOnItsOwnThread) {
  // Declared before the scheduler and so destroyed after it, because the jobs refer to it.
  Record rec;
  cron::Scheduler scheduler{cron::Zone()};
  {
    // Gone at the end of this block, before Launch, so a job that kept a reference to it would
    // read a dead object.
    Config config;
    config.S3.Bucket = "inventory";
    config.S3.Region = "us-east-2";
    config.S3.Cron = "@every 1s";
    start(scheduler, false, config, Sources(rec));
  }
  scheduler.Launch();
  // Polls for up to 60 x 50 ms = 3 s and stops early at three runs: the one at start and two
  // firings.
  for (int i = 0; i < 60; ++i) {
    {
      std::lock_guard lock(rec.mu);
      if (rec.runs.size() >= 3) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  scheduler.Stop();
  std::this_thread::sleep_for(100ms);  // let a run that was just started finish
  // Held while reading, in case a late run is still adding its entry.
  std::lock_guard lock(rec.mu);
  ASSERT_GE(rec.runs.size(), 2u);
  // Each run sees the original value, not what an earlier run did to its copy.
  for (const auto& r : rec.runs) EXPECT_EQ(r, "S3 us-east-2");
  // The first entry is the run at start, made on this thread; the later ones are firings.
  EXPECT_EQ(rec.threads[0], std::this_thread::get_id());
  for (size_t i = 1; i < rec.threads.size(); ++i) EXPECT_NE(rec.threads[i], std::this_thread::get_id());
}

const std::string kS3Skipped = "S3 run skipped: the previous run is still in progress";

// The run's outcome and what it wrote are recorded where the run is made;
// the job only tells. Outside a run nothing is counted.
TEST(RunSource, RecordsTheOutcomeAndItsFiles) {
  // Both sources are enabled so that the s3 series is exposed as well, at 0, and can be seen to
  // stay untouched by a NetBox run.
  telemetry::Enable({{telemetry::Source::kS3, 0}, {telemetry::Source::kNetbox, 0}});
  // The two numbers are groups and invalid addresses. The latter add up over the three files to 6
  // + 6 + 1 = 13, whatever became of the write, while the group count is exposed for the written
  // file.
  FileWrite written{"/srv/sd/a.json", FileWrite::Result::kWritten, 3, 6, std::chrono::system_clock::from_time_t(1700000000)};
  FileWrite failed{"/srv/sd/b.json", FileWrite::Result::kFailed, 3, 6, {}};
  FileWrite not_started{"/srv/sd/c.json", FileWrite::Result::kNotStarted, 1, 1, {}};
  const InventorySource source{"NetBox", Fqdn, NetboxCron, [&](Config) {
                                 RunOutcome outcome;
                                 outcome.Add(written);
                                 outcome.Add(failed);
                                 outcome.Add(not_started);
                                 return outcome;
                               },
                               telemetry::Source::kNetbox};
  // Called with an empty Config: RunSource does not ask whether the source is enabled. With one
  // file written, one failed and one not started, the run counts as "kept", not "written".
  RunSource(source, Config{});
  const std::string text = telemetry::Expose();
  for (const char* line : {
           "sdsync_runs_total{source=\"netbox\",outcome=\"kept\"} 1\n",
           "sdsync_runs_total{source=\"netbox\",outcome=\"written\"} 0\n",
           "sdsync_runs_in_progress{source=\"netbox\"} 0\n",
           "sdsync_invalid_addresses_total{source=\"netbox\"} 13\n",
           "sdsync_invalid_addresses_total{source=\"s3\"} 0\n",
           "sdsync_target_file_groups{path=\"/srv/sd/a.json\"} 3\n",
           "sdsync_target_file_last_write_timestamp_seconds{path=\"/srv/sd/a.json\"} 1700000000\n",
           "sdsync_target_file_write_failures_total{path=\"/srv/sd/b.json\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // A write that was not started leaves no series for its path. The failed one shows up as a
  // failure, but without a group count.
  EXPECT_EQ(text.find("/srv/sd/c.json"), std::string::npos) << text;
  EXPECT_EQ(text.find("sdsync_target_file_groups{path=\"/srv/sd/b.json\"}"), std::string::npos) << text;
}

// A failed run ends the process with its fatal entry, after it was counted.
TEST(RunSource, FailedRunIsFatal) {
  const InventorySource source{"S3", Bucket, S3Cron,
                               [](Config) { return RunOutcome::Fatal(Error(ErrorKind::kConfig, "no region")); },
                               telemetry::Source::kS3};
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
  // The entry is matched as a regular expression on the child's stderr, hence the escaped braces.
  EXPECT_EXIT(RunSource(source, Config{}), ::testing::ExitedWithCode(1),
              "\\{\"level\":\"fatal\",\"msg\":\"no region\",\"time\":\"[^\"]+\"\\}");
}

// A slow job that holds its first run until released.
struct SlowJob {
  // The test waits on first_started and sets release. The member released is initialised from
  // release, so it has to stay declared after it.
  std::atomic<int> runs{0};
  std::promise<void> first_started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  void Run() {
    // The result of the atomic increment picks one first run even if two threads enter together.
    // Later runs pass straight through; a second set_value on the promise would throw.
    if (++runs == 1) {
      first_started.set_value();
      released.wait();
    }
  }
};

// One thread is held inside the S3 job while this thread calls the same wrapper, a copy of it and
// the NetBox wrapper.
TEST(OneRunAtATime, SkipsWhileItsSourceRunsOnly) {
  testing::LogCapture log;
  const Config config;
  SlowJob slow;
  std::atomic<int> netbox_runs{0};
  auto s3 = OneRunAtATime("S3", [&](Config) { slow.Run(); });
  auto netbox = OneRunAtATime("NetBox", [&](Config) { ++netbox_runs; });
  std::thread first([&] { s3(config); });
  // Without this wait the call below could get in first, become the blocked run and hang the test.
  slow.first_started.get_future().wait();
  s3(config);
  auto copy = s3;  // what the scheduler keeps: a copy shares the guard
  copy(config);
  netbox(config);
  // Still the held run alone: the direct call and the call through the copy were both turned away.
  EXPECT_EQ(slow.runs, 1);
  EXPECT_EQ(netbox_runs, 1) << "the other source waited";
  slow.release.set_value();
  // Joined before the next call, so that the first run has given the guard back.
  first.join();
  s3(config);
  EXPECT_EQ(slow.runs, 2) << "the guard outlived the run";
  // One entry for each refused call, two in all; the NetBox call adds none.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{kS3Skipped, kS3Skipped}));
  EXPECT_EQ(testing::Count(log.Text(), "{\"level\":\"error\",\"msg\":\"" + kS3Skipped), 2u) << log.Text();
}

// The job throws each time. A guard that was not released during unwinding would turn the second
// call into a skip, leaving runs at 1.
TEST(OneRunAtATime, RunEndedByAFaultFreesItsSource) {
  testing::LogCapture log;
  int runs = 0;
  auto job = OneRunAtATime("NetBox", [&](Config) {
    ++runs;
    throw std::runtime_error("bad page");
  });
  cron::RunCatchingFaults([&] { job(Config{}); });
  cron::RunCatchingFaults([&] { job(Config{}); });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(log.Text().find("run skipped"), std::string::npos) << log.Text();
}

// The run at start counts: a firing while it is still going is skipped.
TEST(Start, FiringDuringTheRunAtStartIsSkipped) {
  testing::LogCapture log;
  Config config;
  config.S3.Bucket = "inventory";
  config.S3.Cron = "@every 1s";
  // Shared with the job, which a late firing may still run after the test.
  auto slow = std::make_shared<SlowJob>();
  const std::vector<InventorySource> sources = {{"S3", Bucket, S3Cron, [slow](Config) { slow->Run(); return RunOutcome(); }, telemetry::Source::kS3}};
  cron::Scheduler scheduler{cron::Zone()};
  // start does not return until its run ends, so it needs a thread of its own while this one
  // launches the scheduler.
  std::thread main_thread([&] { start(scheduler, false, config, sources); });
  slow->first_started.get_future().wait();
  // Registration came before the run at start; the first firing is a second away.
  scheduler.Launch();
  bool skipped = false;
  // Waits up to 300 x 10 ms = 3 s, enough for the firing due after one second.
  for (int i = 0; i < 300 && !skipped; ++i) {
    skipped = log.Text().find(kS3Skipped) != std::string::npos;
    if (!skipped) std::this_thread::sleep_for(10ms);
  }
  // Read before the release, since a firing after it may run for real and raise the count.
  const int runs_while_blocked = slow->runs;
  slow->release.set_value();
  main_thread.join();
  scheduler.Stop();
  EXPECT_TRUE(skipped) << log.Text();
  EXPECT_EQ(runs_while_blocked, 1);
  // Further firings may also have been skipped while the run was held, so the number of entries is
  // left open.
  for (const std::string& m : log.Messages()) EXPECT_EQ(m, kS3Skipped);
}

// Runs recorded with the settings they saw: "<source> <region> <cron>".
// The first run from a reload may be held until released.
struct Runs {
  // All the fields are guarded by mu. A test sets hold to catch the next run; holding is true
  // while that run is caught, and the test clears it to let the run go.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  int active = 0, most_active = 0;
  bool hold = false;
  bool holding = false;
  void Run(const std::string& what) {
    std::unique_lock lock(mu);
    // Counts this run in before taking the maximum, so most_active reaches 2 as soon as two runs
    // overlap.
    most_active = std::max(most_active, ++active);
    seen.push_back(what);
    if (hold) {
      // Cleared at once so that one run is caught, not those after it.
      hold = false;
      holding = true;
      cv.notify_all();
      // The wait gives up mu, so another run can enter meanwhile; that is what makes an overlap
      // visible in most_active.
      cv.wait(lock, [&] { return !holding; });
    }
    --active;
    cv.notify_all();
  }
  // Waits (bounded) until pred holds.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    // pred is evaluated with mu held, so it may read the fields directly but must not lock mu
    // itself. The result is false if pred does not hold within 10 s.
    return cv.wait_for(lock, 10s, pred);
  }
};

// The jobs share ownership of runs, so one that ends late still has a valid object. The last
// function of each source compares the settings that matter to it; when they are equal, a reload
// does not run that source again.
std::vector<InventorySource> RecordingSources(const std::shared_ptr<Runs>& runs) {
  return {
      {"S3", Bucket, S3Cron, [runs](Config c) { runs->Run("S3 " + c.S3.Region + " " + c.S3.Cron); return RunOutcome(); },
       telemetry::Source::kS3, [](const Config& a, const Config& b) { return a.S3 == b.S3; }},
      {"NetBox", Fqdn, NetboxCron,
       [runs](Config c) { runs->Run("NetBox " + c.Netbox.Region + " " + c.Netbox.Cron); return RunOutcome(); },
       telemetry::Source::kNetbox, [](const Config& a, const Config& b) { return a.Netbox == b.Netbox; }},
  };
}

// Both sources are enabled, with hourly schedules that do not fire within a test. The regions
// serve as markers that tell which record a run saw.
Config Both(const std::string& s3_region, const std::string& netbox_region) {
  Config c;
  c.S3.Bucket = "inventory";
  c.S3.Region = s3_region;
  c.S3.Cron = "@every 1h";
  c.Netbox.Fqdn = "netbox.test";
  c.Netbox.Region = netbox_region;
  c.Netbox.Cron = "@every 1h";
  return c;
}

// What one reload runs at once: only the sources switched on or changed,
// each with the new record.
TEST(ReloadSources, RunsTheChangedSourcesAtOnce) {
  const Config s3_only = [] { Config c = Both("r1", "n1"); c.Netbox.Fqdn.clear(); return c; }();
  struct Case {
    const char* name;
    Config first;
    Config next;
    std::vector<std::string> want;  // after the runs at start, sorted
  } cases[] = {
      {"S3 changed", Both("r1", "n1"), Both("r2", "n1"), {"S3 r2 @every 1h"}},
      {"schedule changed", Both("r1", "n1"), [] { Config c = Both("r1", "n1"); c.Netbox.Cron = "0 0 3 * * *"; return c; }(),
       {"NetBox n1 0 0 3 * * *"}},
      {"metrics only", Both("r1", "n1"), [] { Config c = Both("r1", "n1"); c.Metrics.Listen = ":1"; return c; }(), {}},
      {"NetBox off", Both("r1", "n1"), s3_only, {}},
      {"NetBox on", s3_only, Both("r1", "n1"), {"NetBox n1 @every 1h"}},
      {"both changed", Both("r1", "n1"), Both("r3", "n3"), {"NetBox n3 @every 1h", "S3 r3 @every 1h"}},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    auto runs = std::make_shared<Runs>();
    cron::Scheduler scheduler{cron::Zone()};
    // The result holds what ReloadSources needs to know about the running schedules and must be
    // kept until the reload is done.
    auto scheduled = start(scheduler, false, c.first, RecordingSources(runs));
    // Read without the lock: start has returned and the scheduler is not launched, so no run is
    // adding entries. It is 2 with both sources on and 1 with S3 alone.
    const size_t at_start = runs->seen.size();
    ReloadSources(*scheduled, scheduler, c.next);
    // For "S3 changed" this is 2 + 1 = 3. Where no run is wanted the wait below succeeds at once,
    // and the pause after it is what would reveal a stray run.
    const size_t want = at_start + c.want.size();
    EXPECT_TRUE(runs->WaitFor([&] { return runs->seen.size() >= want; })) << c.name;
    // A run that should not have come would come as quickly as those that should.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(runs->mu);
    ASSERT_EQ(runs->seen.size(), want) << c.name;
    std::vector<std::string> after(runs->seen.begin() + static_cast<std::ptrdiff_t>(at_start), runs->seen.end());
    // Two runs from one reload may finish in either order, so they are compared sorted, which puts
    // NetBox before S3.
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, c.want) << c.name;
    EXPECT_TRUE(log.Messages().empty()) << c.name << ": " << log.Text();
  }
}

// After the reload the new schedules fire and the removed source's does not.
TEST(ReloadSources, NewSchedulesFireAndRemovedOnesStop) {
  auto runs = std::make_shared<Runs>();
  cron::Scheduler scheduler{cron::Zone()};
  Config first = Both("r1", "n1");
  first.Netbox.Cron = "@every 1s";
  auto scheduled = start(scheduler, false, first, RecordingSources(runs));
  scheduler.Launch();
  // Two runs come from start, so the third shows that the old schedule is really firing before it
  // is replaced.
  ASSERT_TRUE(runs->WaitFor([&] { return runs->seen.size() >= 3; }));  // a NetBox firing
  // Region stays r1 and the S3 schedule changes, so "S3 r1 @every 1s" can come only from the
  // reloaded record.
  Config next = Both("r1", "n1");
  next.S3.Cron = "@every 1s";
  next.Netbox.Fqdn.clear();
  ReloadSources(*scheduled, scheduler, next);
  // The run at once, then two firings.
  EXPECT_TRUE(runs->WaitFor([&] {
    return std::count(runs->seen.begin(), runs->seen.end(), "S3 r1 @every 1s") >= 3;
  }));
  scheduler.Stop();
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(runs->mu);
  // Marks where the new record first shows. NetBox entries before it belong to the old schedule
  // and are not counted.
  const auto reloaded = std::find(runs->seen.begin(), runs->seen.end(), "S3 r1 @every 1s");
  // At most one NetBox firing started as the reload came.
  EXPECT_LE(std::count(reloaded, runs->seen.end(), "NetBox n1 @every 1s"), 1);
}

// A run in progress finishes with the record it started with; the reload's
// run waits for it instead of being skipped or overlapping it, and of two
// reloads that come meanwhile only the newer one's run follows.
TEST(ReloadSources, RunInProgressKeepsItsSettings) {
  testing::LogCapture log;
  auto runs = std::make_shared<Runs>();
  cron::Scheduler scheduler{cron::Zone()};
  auto scheduled = start(scheduler, false, Both("r1", "n1"), RecordingSources(runs));
  {
    std::lock_guard lock(runs->mu);
    // Set after the runs at start, which would otherwise be caught and block start.
    runs->hold = true;
  }
  ReloadSources(*scheduled, scheduler, Both("r2", "n1"));
  // The r2 run has to be inside the job before the next reloads, or they would not meet a run in
  // progress.
  ASSERT_TRUE(runs->WaitFor([&] { return runs->holding; }));
  ReloadSources(*scheduled, scheduler, Both("r3", "n1"));
  ReloadSources(*scheduled, scheduler, Both("r4", "n1"));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(runs->mu);
    // Two runs at start and the held r2: neither r3 nor r4 may have begun.
    EXPECT_EQ(runs->seen.size(), 3u);
    // Changed under the lock, so that the waiting run cannot miss the notification that follows.
    runs->holding = false;
  }
  runs->cv.notify_all();
  // Waiting for active to reach 0 makes sure the fourth run has finished; the pause after it gives
  // an unwanted r3 run time to appear.
  EXPECT_TRUE(runs->WaitFor([&] { return runs->seen.size() >= 4 && runs->active == 0; }));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(runs->mu);
  // r3 is missing because r4 replaced it while both waited for the held run.
  EXPECT_EQ(runs->seen, (std::vector<std::string>{"S3 r1 @every 1h", "NetBox n1 @every 1h", "S3 r2 @every 1h",
                                                  "S3 r4 @every 1h"}));
  // The held run gave up the mutex while waiting, so an overlapping run would have brought this to
  // 2.
  EXPECT_EQ(runs->most_active, 1);
  EXPECT_EQ(log.Text().find("run skipped"), std::string::npos) << log.Text();
}

// A reload reads the web configuration again: a good one takes over on the
// same port, a bad one is refused and the old one stays, none drops auth.
TEST(ReloadMetrics, WebConfigurationReadAgainOnTheSamePort) {
  testing::TempDir dir;
  Record rec;
  const std::vector<InventorySource> sources = Sources(rec);
  const std::string web = dir.File("web.yml");
  testing::WriteFile(web, "basic_auth_users:\n  prom: '" + testing::Bcrypt("one") + "'\n");
  Config config;
  // Port 0 lets the system choose a free port; the real one is asked of the endpoint below.
  config.Metrics.Listen = "127.0.0.1:0";
  config.Metrics.WebConfig = web;
  auto endpoint = StartMetrics(config, sources, cron::Zone());
  ASSERT_TRUE(endpoint.ok()) << endpoint.error.message();
  const int port = endpoint.value->port();
  // Opens a new connection on the original port for each call, so a success after a reload also
  // shows that the port was kept. Empty credentials leave the header out.
  auto status = [port](const std::string& credentials) {
    const std::string auth = credentials.empty() ? "" : "Authorization: Basic " + credentials + "\r\n";
    return testing::Send(port, "GET /readyz HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n").status;
  };
  const std::string one = "cHJvbTpvbmU=", two = "cHJvbTp0d28=";  // prom:one, prom:two
  EXPECT_EQ(status(one), 200);
  EXPECT_EQ(status(two), 401);

  testing::WriteFile(web, "basic_auth_users:\n  prom: '" + testing::Bcrypt("two") + "'\n");
  // An Error that tests as false means success. Rewriting the file has no effect by itself; the
  // reload reads it.
  ASSERT_FALSE(ReloadMetrics(config, sources, *endpoint.value));
  EXPECT_EQ(status(two), 200);
  EXPECT_EQ(status(one), 401);

  // The password stands here in plain text where a hash is required, so the reload has to fail and
  // name the file, line and user.
  testing::WriteFile(web, "basic_auth_users:\n  prom: two\n");
  const Error refused = ReloadMetrics(config, sources, *endpoint.value);
  EXPECT_EQ(refused.message(),
            "Failed to load web configuration: " + web + ": line 2: basic_auth_users.prom: not a bcrypt hash");
  EXPECT_EQ(status(two), 200) << "the old configuration goes on";

  // An empty path switches authentication off, and a request without credentials is then answered.
  config.Metrics.WebConfig.clear();
  ASSERT_FALSE(ReloadMetrics(config, sources, *endpoint.value));
  EXPECT_EQ(status(""), 200);
}

}  // namespace
}  // namespace sdsync
