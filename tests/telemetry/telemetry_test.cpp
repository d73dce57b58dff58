/*
 * Drives the process-wide run metrics through their free functions and checks the result by
 * parsing the text from Expose and the sentence from NotReadyReason. The usual path is Enable with
 * sources and intervals, RunStarted for a token, recording calls for that source, then RunEnded
 * with the token and an outcome. The state is shared by the whole process, so test order matters:
 * the first test needs nothing enabled, and the later ones call Enable first and expect counts
 * from zero. Reconfigure, by contrast, has to keep the counts.
 */
#include "telemetry/telemetry.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace sdsync::telemetry {
namespace {

using sdsync::testing::Sample;

// Kept first in this file: nothing is enabled yet in this process.
TEST(Telemetry, OffUntilEnabled) {
  ASSERT_FALSE(Enabled());
  // While telemetry is off a token is still handed out, but with recorded false, so callers can
  // pair RunStarted and RunEnded without asking whether telemetry is on.
  const RunToken run = RunStarted(Source::kS3);
  RecordsRead(Source::kS3, 10);
  HttpStatusSeen(Source::kNetbox, 200);
  TargetFileWritten("/x.json", 3, std::chrono::system_clock::now());
  ConfigUnknownKeys(2);
  RunEnded(run, Outcome::kWritten);
  EXPECT_FALSE(run.recorded);
  EXPECT_EQ(Expose(), "");
  // An empty reason means ready: a process without telemetry must not be held back by it.
  EXPECT_EQ(NotReadyReason(), "");
}

TEST(Telemetry, RunsOutcomesAndReadiness) {
  Enable({{Source::kS3, 300}, {Source::kNetbox, 3600}});
  const std::string start = Expose();
  // Every series of an enabled source is there, at zero, before any run.
  for (const char* series :
       {"sdsync_runs_total{source=\"s3\",outcome=\"written\"}", "sdsync_runs_total{source=\"netbox\",outcome=\"kept\"}",
        "sdsync_runs_total{source=\"netbox\",outcome=\"failed\"}", "sdsync_runs_in_progress{source=\"s3\"}",
        "sdsync_last_successful_run_timestamp_seconds{source=\"netbox\"}", "sdsync_records_read_total{source=\"s3\"}",
        "sdsync_received_bytes_total{source=\"netbox\"}", "sdsync_invalid_addresses_total{source=\"s3\"}",
        "sdsync_consecutive_failed_runs{source=\"s3\"}", "sdsync_config_unknown_keys"}) {
    // Zero-valued series must exist from the start, so that a scraper sees the step from 0 to 1 at
    // the first event instead of a series that appears at 1.
    EXPECT_EQ(Sample(start, series), 0) << series << "\n" << start;
  }
  EXPECT_EQ(Sample(start, "sdsync_run_interval_seconds{source=\"s3\"}"), 300);
  EXPECT_EQ(Sample(start, "sdsync_run_interval_seconds{source=\"netbox\"}"), 3600);
  EXPECT_EQ(Sample(start, "sdsync_build_info{version=\"" SDSYNC_TEST_VERSION "\"}"), 1) << start;
  EXPECT_EQ(NotReadyReason(), "no run has written its target files yet: s3, netbox");

  const RunToken s3 = RunStarted(Source::kS3);
  EXPECT_EQ(Sample(Expose(), "sdsync_runs_in_progress{source=\"s3\"}"), 1);
  RecordsRead(Source::kS3, 1200);
  BytesReceived(Source::kS3, 4096);
  BytesReceived(Source::kS3, 4);
  HttpStatusSeen(Source::kS3, 200);
  InvalidAddress(Source::kS3);
  // The quotes in the path are deliberate: they must come out escaped in the label value, which
  // the lookups below check.
  TargetFileWritten("/srv/sd/a \"b\".json", 1199, std::chrono::system_clock::now());
  // Whole seconds, read after the file write was stamped, so that stamp can fall just below it: a
  // write at 99.9 with a reading of 100 is why the check below allows one second less.
  const double before = static_cast<double>(std::time(nullptr));
  RunEnded(s3, Outcome::kWritten);
  // One written run is enough to take s3 off the list, while netbox is still waited for.
  EXPECT_EQ(NotReadyReason(), "no run has written its target files yet: netbox");

  // NetBox: kept, failed, then written; the run of failures is counted and reset.
  std::vector<double> consecutive;
  for (Outcome o : {Outcome::kKept, Outcome::kFailed, Outcome::kWritten}) {
    const RunToken nb = RunStarted(Source::kNetbox);
    HttpStatusSeen(Source::kNetbox, o == Outcome::kWritten ? 200 : 403);
    // Reported in all three rounds, the written one included, so the failure counter ends at 3.
    // Readiness and the failure streak follow the outcome given to RunEnded, not the file events.
    TargetFileWriteFailed("/srv/sd/nb.json");
    RunEnded(nb, o);
    consecutive.push_back(Sample(Expose(), "sdsync_consecutive_failed_runs{source=\"netbox\"}"));
    if (o != Outcome::kWritten) {
      EXPECT_NE(NotReadyReason(), "") << "after a run that did not write";
    }
  }
  // A kept run counts as a failure here just as a failed one does: kept gives 1, failed gives 2,
  // and written sets it back to 0.
  EXPECT_EQ(consecutive, (std::vector<double>{1, 2, 0}));
  EXPECT_EQ(NotReadyReason(), "");

  const std::string text = Expose();
  // Totals after one s3 run and three netbox runs. Received bytes add up over calls, 4096 + 4 =
  // 4100, while status 403 was seen in the kept and the failed round, hence 2.
  struct Want {
    const char* series;
    double value;
  } wants[] = {
      {"sdsync_runs_total{source=\"s3\",outcome=\"written\"}", 1},
      {"sdsync_runs_total{source=\"s3\",outcome=\"failed\"}", 0},
      {"sdsync_runs_total{source=\"netbox\",outcome=\"kept\"}", 1},
      {"sdsync_runs_total{source=\"netbox\",outcome=\"failed\"}", 1},
      {"sdsync_runs_total{source=\"netbox\",outcome=\"written\"}", 1},
      {"sdsync_run_duration_seconds_count{source=\"netbox\"}", 3},
      {"sdsync_run_duration_seconds_bucket{source=\"s3\",le=\"+Inf\"}", 1},
      {"sdsync_runs_in_progress{source=\"s3\"}", 0},
      {"sdsync_records_read_total{source=\"s3\"}", 1200},
      {"sdsync_received_bytes_total{source=\"s3\"}", 4100},
      {"sdsync_http_responses_total{source=\"s3\",code=\"200\"}", 1},
      {"sdsync_http_responses_total{source=\"netbox\",code=\"403\"}", 2},
      {"sdsync_http_responses_total{source=\"netbox\",code=\"200\"}", 1},
      {"sdsync_invalid_addresses_total{source=\"s3\"}", 1},
      {"sdsync_target_file_groups{path=\"/srv/sd/a \\\"b\\\".json\"}", 1199},
      {"sdsync_target_file_write_failures_total{path=\"/srv/sd/nb.json\"}", 3},
  };
  for (const Want& w : wants) EXPECT_EQ(Sample(text, w.series), w.value) << w.series << "\n" << text;
  const double written = Sample(text, "sdsync_target_file_last_write_timestamp_seconds{path=\"/srv/sd/a \\\"b\\\".json\"}");
  const double success = Sample(text, "sdsync_last_successful_run_timestamp_seconds{source=\"s3\"}");
  for (double t : {written, success}) {
    EXPECT_GE(t, before - 1);
    EXPECT_LE(t, before + 60);
  }
  // Relies on Sample giving NaN for a series that is not in the text.
  EXPECT_FALSE(std::isnan(Sample(text, "process_open_fds"))) << "process metrics missing";

  // The format check runs only where promtool is installed; elsewhere it is skipped without
  // failing the test.
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    testing::TempDir dir;
    testing::WriteFile(dir.File("m.txt"), text);
    testing::ProcessOptions o;
    // The shell is there for the input redirection, as promtool reads the metrics from standard
    // input; exec makes the exit status promtool's own.
    o.args = {"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < " + dir.File("m.txt")};
    const testing::ProcessResult r = testing::RunProcess(o);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err << "\n" << text;
  }
}

// A source that is not enabled records nothing and is not waited for.
TEST(Telemetry, OnlyEnabledSources) {
  Enable({{Source::kNetbox, 60}});
  const RunToken s3 = RunStarted(Source::kS3);
  RecordsRead(Source::kS3, 5);
  RunEnded(s3, Outcome::kWritten);
  const std::string text = Expose();
  // Not even zero-valued s3 series may appear, including those left by the test before if it ran
  // in the same process.
  EXPECT_EQ(text.find("source=\"s3\""), std::string::npos) << text;
  EXPECT_EQ(NotReadyReason(), "no run has written its target files yet: netbox");
}

// A reload: the counters go on, a source switched on gets its series and
// holds readiness back, one switched off records nothing more but its run
// in progress still ends; the reload gauges tell the last reading.
TEST(Telemetry, ReconfiguredByAReload) {
  Enable({{Source::kS3, 60}});
  ConfigLoaded(true);
  const double taken = Sample(Expose(), "sdsync_config_last_reload_success_timestamp_seconds");
  // Large enough to be wall-clock seconds since the epoch, which rules out zero or a time counted
  // from boot.
  EXPECT_GT(taken, 1.7e9);
  EXPECT_EQ(Sample(Expose(), "sdsync_config_last_reload_successful"), 1);
  // Started before the reload and ended after it, so the token has to stay valid across
  // Reconfigure.
  const RunToken s3 = RunStarted(Source::kS3);
  RecordsRead(Source::kS3, 5);

  // A failed reading turns the success gauge to 0 but must leave the time of the last good one
  // alone.
  ConfigLoaded(false);
  Reconfigure({{Source::kNetbox, 3600}});
  RecordsRead(Source::kS3, 7);  // switched off: not counted
  RunEnded(s3, Outcome::kWritten);
  RecordsRead(Source::kNetbox, 2);
  std::string text = Expose();
  EXPECT_EQ(Sample(text, "sdsync_config_last_reload_successful"), 0);
  EXPECT_EQ(Sample(text, "sdsync_config_last_reload_success_timestamp_seconds"), taken);
  // 5 and not 12: the 7 records read after the switch-off are dropped, yet the series itself stays
  // in the text.
  EXPECT_EQ(Sample(text, "sdsync_records_read_total{source=\"s3\"}"), 5) << text;
  EXPECT_EQ(Sample(text, "sdsync_runs_in_progress{source=\"s3\"}"), 0) << text;
  EXPECT_EQ(Sample(text, "sdsync_runs_total{source=\"s3\",outcome=\"written\"}"), 1) << text;
  EXPECT_EQ(Sample(text, "sdsync_records_read_total{source=\"netbox\"}"), 2) << text;
  EXPECT_EQ(Sample(text, "sdsync_run_interval_seconds{source=\"netbox\"}"), 3600) << text;
  EXPECT_EQ(NotReadyReason(), "no run has written its target files yet: netbox");

  // Switched on again: the same series, counting on, with the new interval.
  Reconfigure({{Source::kS3, 30}, {Source::kNetbox, 3600}});
  RecordsRead(Source::kS3, 1);
  text = Expose();
  // Counting goes on from the 5 kept through the switch-off: 5 + 1 = 6.
  EXPECT_EQ(Sample(text, "sdsync_records_read_total{source=\"s3\"}"), 6) << text;
  EXPECT_EQ(Sample(text, "sdsync_run_interval_seconds{source=\"s3\"}"), 30) << text;
  // s3 is not waited for again after coming back; only netbox, which has yet to write, holds
  // readiness.
  EXPECT_EQ(NotReadyReason(), "no run has written its target files yet: netbox");
}

// A run scope ends once, at its first End, and a run whose job throws ends
// as failed instead of staying in progress.
TEST(Telemetry, RunScope) {
  Enable({{Source::kS3, 1}, {Source::kNetbox, 1}});
  {
    telemetry::Run s3(Source::kS3);
    // The scope closes right after this, and the destructor must not add a second outcome: written
    // stays at 1 and failed at 0.
    s3.End(Outcome::kWritten);
  }
  try {
    telemetry::Run nb(Source::kNetbox);
    // Unwinding destroys the run before the handler is entered, and with no End called it is
    // recorded as failed.
    throw std::runtime_error("job fault");
  } catch (const std::runtime_error&) {
  }
  const std::string text = Expose();
  struct Want {
    const char* series;
    double value;
  } wants[] = {
      {"sdsync_runs_total{source=\"s3\",outcome=\"written\"}", 1},
      {"sdsync_runs_total{source=\"s3\",outcome=\"failed\"}", 0},
      {"sdsync_runs_total{source=\"netbox\",outcome=\"failed\"}", 1},
      {"sdsync_runs_in_progress{source=\"netbox\"}", 0},
  };
  for (const Want& w : wants) EXPECT_EQ(Sample(text, w.series), w.value) << w.series << "\n" << text;
}

// Runs on several threads while scrapes go on: no counter ever goes down,
// and the totals add up.
TEST(Telemetry, ConcurrentRunsAndScrapes) {
  Enable({{Source::kS3, 1}, {Source::kNetbox, 1}});
  constexpr int kThreads = 4, kRuns = 500;
  std::vector<std::thread> runs;
  for (int t = 0; t < kThreads; ++t) {
    runs.emplace_back([t] {
      // Threads 0 and 2 work for s3, 1 and 3 for netbox, so two threads compete for each source's
      // counters.
      const Source source = t % 2 ? Source::kNetbox : Source::kS3;
      for (int i = 0; i < kRuns; ++i) {
        const RunToken run = RunStarted(source);
        RecordsRead(source, 2);
        HttpStatusSeen(source, 200 + i % 3);
        // Only seven paths, shared by the threads of both sources, so the same file series are
        // created and updated concurrently.
        TargetFileWritten("/f" + std::to_string(i % 7), static_cast<uint64_t>(i), std::chrono::system_clock::now());
        // Even rounds fail and odd ones write, which gives 250 of each per thread.
        RunEnded(run, i % 2 ? Outcome::kWritten : Outcome::kFailed);
      }
    });
  }
  double last_records = 0, last_runs = 0;
  // Scrapes from the main thread while the workers run. Values between two scrapes are
  // unpredictable, so only their direction is checked here.
  for (int i = 0; i < 100; ++i) {
    const std::string text = Expose();
    const double records = Sample(text, "sdsync_records_read_total{source=\"s3\"}");
    const double failed = Sample(text, "sdsync_runs_total{source=\"netbox\",outcome=\"failed\"}");
    EXPECT_GE(records, last_records);
    EXPECT_GE(failed, last_runs);
    last_records = records;
    last_runs = failed;
  }
  // Exact totals hold only once every worker has finished.
  for (auto& t : runs) t.join();
  const std::string text = Expose();
  // Two s3 threads, 500 runs each, 2 records per run: 2000.
  EXPECT_EQ(Sample(text, "sdsync_records_read_total{source=\"s3\"}"), kThreads / 2 * kRuns * 2);
  // Two netbox threads with 250 failed runs each: 500.
  EXPECT_EQ(Sample(text, "sdsync_runs_total{source=\"netbox\",outcome=\"failed\"}"), kThreads / 2 * kRuns / 2);
  // The duration count takes in failed and written runs alike, so 2 times 500 gives 1000.
  EXPECT_EQ(Sample(text, "sdsync_run_duration_seconds_count{source=\"s3\"}"), kThreads / 2 * kRuns);
  EXPECT_EQ(Sample(text, "sdsync_runs_in_progress{source=\"netbox\"}"), 0);
}

}  // namespace
}  // namespace sdsync::telemetry
