/*
 * Checks the metrics registry mostly through the text it exposes: exact output, number formats,
 * consistency while threads write, and the process figures. Sample picks single values back out of
 * that text, so most checks see what a scraper would see. A last test hands the text to promtool,
 * where it is installed, as an independent judge of the format.
 */
#include "platform/metrics/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace sdsync::metrics {
namespace {

// The value of the sample written exactly as line_prefix (name and labels);
// NaN when absent.
double Sample(const std::string& text, const std::string& line_prefix) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The blank after the prefix makes the name and labels match whole: "c_total" finds neither
    // "c_total_x 1" nor a line that goes on with labels.
    if (line.rfind(line_prefix + " ", 0) == 0) return std::strtod(line.c_str() + line_prefix.size() + 1, nullptr);
  }
  return std::nan("");
}

// promtool's own check of the exposition format.
std::string Promtool(const std::string& text, int* status) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("m.txt"), text);
  testing::ProcessOptions o;
  // The shell is needed only for the redirection, as promtool reads the metrics from standard
  // input. The path goes into the command unquoted, so it must hold no blanks or shell characters.
  o.args = {"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < " + dir.File("m.txt")};
  const testing::ProcessResult r = testing::RunProcess(o);
  *status = r.exit_status;
  return r.out + r.err;
}

// Families appear in the order they were added, but series within one are sorted by label values:
// netbox comes before s3 although s3 was counted first. Help text escapes backslash and newline;
// label values escape the double quote as well.
TEST(Exposition, ExactText) {
  Registry r;
  auto& runs = r.AddCounter("x_runs_total", "Runs.\nSecond line \\ here.", {"source", "outcome"});
  runs.With({"s3", "written"}).Inc(2);
  runs.With({"netbox", "failed"}).Inc();
  r.AddGauge("x_path_info", "Paths.", {"path"}).With({"/a\"b\\c\nd"}).Set(0.5);
  // Buckets are cumulative. The values 1, 2 and 100 against the bounds 1 and 2.5 give 1, then 2,
  // then 3 for +Inf, with a sum of 103.
  auto& h = r.AddHistogram("x_duration_seconds", "Durations.", {"source"}, {1, 2.5});
  h.With({"s3"}).Observe(1);    // le="1" includes its bound
  h.With({"s3"}).Observe(2);
  h.With({"s3"}).Observe(100);  // only +Inf
  r.AddGauge("x_plain", "No labels.").With({}).Set(-3);
  EXPECT_EQ(r.Expose(),
            "# HELP x_runs_total Runs.\\nSecond line \\\\ here.\n"
            "# TYPE x_runs_total counter\n"
            "x_runs_total{source=\"netbox\",outcome=\"failed\"} 1\n"
            "x_runs_total{source=\"s3\",outcome=\"written\"} 2\n"
            "# HELP x_path_info Paths.\n"
            "# TYPE x_path_info gauge\n"
            "x_path_info{path=\"/a\\\"b\\\\c\\nd\"} 0.5\n"
            "# HELP x_duration_seconds Durations.\n"
            "# TYPE x_duration_seconds histogram\n"
            "x_duration_seconds_bucket{source=\"s3\",le=\"1\"} 1\n"
            "x_duration_seconds_bucket{source=\"s3\",le=\"2.5\"} 2\n"
            "x_duration_seconds_bucket{source=\"s3\",le=\"+Inf\"} 3\n"
            "x_duration_seconds_sum{source=\"s3\"} 103\n"
            "x_duration_seconds_count{source=\"s3\"} 3\n"
            "# HELP x_plain No labels.\n"
            "# TYPE x_plain gauge\n"
            "x_plain -3\n");
}

TEST(Exposition, Values) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"}, {42, "42"}, {-7, "-7"}, {0.25, "0.25"}, {1e20, "1e+20"}, {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"},
      {std::nan(""), "NaN"}, {1700000000.5, "1700000000.5"},
  };
  // Compared as text, which also lets NaN be checked; as a number it would not equal itself.
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(Counter, NeverGoesDown) {
  Counter c;
  c.Inc(5);
  c.Inc(-3);
  // NaN compares false with everything, so a check for negative amounts alone would let it
  // through, and the total would stay NaN from then on.
  c.Inc(std::nan(""));
  c.Inc(0);
  EXPECT_EQ(c.Value(), 5);
}

// Writers and a scraper at once: every scrape sees each counter at or above
// the last value it saw, and the histogram's +Inf bucket equals its count.
TEST(Registry, ConcurrentUpdatesAndScrapes) {
  Registry r;
  auto& counters = r.AddCounter("c_total", "c", {"k"});
  auto& hist = r.AddHistogram("h_seconds", "h", {}, {0.5});
  constexpr int kThreads = 4, kPer = 20000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        // Threads 0 and 2 count under even, 1 and 3 under odd, so two threads contend for each
        // series and each must reach 2 * 20000 = 40000.
        counters.With({t % 2 ? "odd" : "even"}).Inc();
        // Each hundredth round observes, by turns 0.1 and 1, so values fall on both sides of the
        // 0.5 bound. In all that makes 80000 / 100 = 800 observations.
        if (i % 100 == 0) hist.With({}).Observe(i % 200 ? 1 : 0.1);
      }
    });
  }
  double last = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string text = r.Expose();
    const double even = Sample(text, "c_total{k=\"even\"}");
    // The series is absent until a writer first uses it, so early scrapes may find nothing to
    // compare.
    if (!std::isnan(even)) {
      EXPECT_GE(even, last);
      last = even;
    }
    const double inf = Sample(text, "h_seconds_bucket{le=\"+Inf\"}");
    if (!std::isnan(inf)) {
      // Both numbers come from the same scrape, so a difference would mean the histogram was read
      // in the middle of an update.
      EXPECT_EQ(inf, Sample(text, "h_seconds_count"));
    }
  }
  for (auto& w : writers) w.join();
  const std::string text = r.Expose();
  EXPECT_EQ(Sample(text, "c_total{k=\"even\"}"), kThreads / 2 * kPer);
  EXPECT_EQ(Sample(text, "c_total{k=\"odd\"}"), kThreads / 2 * kPer);
  EXPECT_EQ(Sample(text, "h_seconds_count"), kThreads * kPer / 100);
}

TEST(ProcessMetrics, ReadFromProc) {
  auto read = [] {
    std::string out;
    AppendProcessMetrics(out);
    return out;
  };
  const std::string before = read();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                           "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_FALSE(std::isnan(Sample(before, name))) << name << "\n" << before;
  }
  // Three more descriptors, 64 MiB more touched memory, some CPU burnt.
  int fds[3];
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY);
  // Filling with ones writes to each page, which makes the memory resident; merely reserving it
  // would not.
  std::vector<char> block(64 << 20, 1);
  // Volatile keeps the compiler from dropping the loop that burns the CPU time.
  volatile uint64_t spin = 0;
  const double cpu_before = Sample(before, "process_cpu_seconds_total");
  // Runs until the reported CPU time has risen by 0.05 s, however fast the machine is; the count
  // is only an upper bound.
  for (uint64_t i = 0; i < 4000000000ull && Sample(read(), "process_cpu_seconds_total") < cpu_before + 0.05; ++i) {
    for (uint64_t j = 0; j < 1000000; ++j) spin = spin + j;
  }
  const std::string after = read();
  EXPECT_EQ(Sample(after, "process_open_fds"), Sample(before, "process_open_fds") + 3) << after;
  // Asks for 48 of the 64 MiB, which leaves room for other memory to be given back between the two
  // readings.
  EXPECT_GE(Sample(after, "process_resident_memory_bytes"), Sample(before, "process_resident_memory_bytes") + (48 << 20));
  EXPECT_GE(Sample(after, "process_cpu_seconds_total"), cpu_before + 0.05);
  const double start = Sample(after, "process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of a second, so a start at 100.7 could be compared with 100; the
  // extra second covers that.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600) << "a test process started over an hour ago?";
  for (int fd : fds) ::close(fd);
  // Reading the block after the measurements keeps it in use until then, so its allocation can't
  // be optimised away.
  EXPECT_EQ(block[12345], 1);
}

TEST(Exposition, AcceptedByPromtool) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool not installed (scripts/setup installs it)";
  Registry r;
  r.AddCounter("x_requests_total", "Requests.", {"code"}).With({"200"}).Inc(3);
  // The label holds a quote, a backslash and a newline, so promtool also judges the escaping.
  r.AddGauge("x_file_groups", "Groups.", {"path"}).With({"/srv/a \"b\"\\c\nd.json"}).Set(4);
  r.AddHistogram("x_run_duration_seconds", "Run time.", {"source"}, {0.1, 1, 10}).With({"s3"}).Observe(0.3);
  // The collector adds the process figures to what Expose returns, so they pass through the same
  // check.
  r.AddCollector(AppendProcessMetrics);
  int status = -1;
  const std::string out = Promtool(r.Expose(), &status);
  EXPECT_EQ(status, 0) << out << "\n" << r.Expose();
}

}  // namespace
}  // namespace sdsync::metrics
