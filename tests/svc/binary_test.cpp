// The built service under SIGTERM and SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "tests/support/support.h"

namespace sdsync {
namespace {

using testing::Count;

using namespace std::chrono_literals;

// Keeps the S3 source (if switched on) away from any real cloud settings.
std::map<std::string, std::string> QuietEnv(const testing::TempDir& dir) {
  // The two AWS file settings name a file that no test here creates, so profiles are looked for
  // and not found. The values are added to the child's inherited environment, so a region set on
  // the host is overridden too.
  return {{"HOME", dir.path()},
          {"AWS_CONFIG_FILE", dir.File("none")},
          {"AWS_SHARED_CREDENTIALS_FILE", dir.File("none")},
          {"AWS_EC2_METADATA_DISABLED", "true"},
          {"AWS_REGION", "us-east-1"},
          {"TZ", "UTC"}};
}

// The configuration names no bucket and no NetBox host, so both sources are off and the process
// just waits for its signal.
TEST(Binary, ShutsDownOnSignal) {
  struct Case {
    const char* name;
    int sig;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::WriteFile(dir.File("config.yml"), "s3:\n  cron: \"@every 1s\"\nnetbox:\n  cron: \"@every 1s\"\n");
    testing::ProcessOptions o;
    o.args = {testing::BinaryPath(), "-config", dir.File("config.yml")};
    o.env = QuietEnv(dir);
    o.signal = c.sig;
    // Waiting for this entry matters: a signal sent during start-up could meet the default action,
    // which kills the process and gives exit_status -1 instead of 0.
    o.signal_when_err_contains = "\"msg\":\"Application started\"";
    o.timeout = 15s;
    const auto begin = std::chrono::steady_clock::now();
    const testing::ProcessResult r = testing::RunProcess(o);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(r.exit_status, 0) << c.name << "\n" << r.err;
    // The span covers start-up and shutdown together. A process that quit at once on the signal
    // would fall below the lower bound, and the upper one lies under the 15 s timeout, so a slow
    // shutdown shows up as such.
    EXPECT_GE(elapsed, 1900ms) << c.name;
    EXPECT_LT(elapsed, 10s) << c.name;
    // Nothing enabled: exactly the two entries, in order.
    const std::string want_first = "{\"level\":\"info\",\"msg\":\"Application started\",\"time\":\"";
    const std::string want_second = "{\"level\":\"info\",\"msg\":\"Application gracefully shutdown\",\"time\":\"";
    // Two line ends mean two entries. A search from rfind at position 0 is a prefix test, and the
    // newline put before the second text ties it to the start of a line.
    ASSERT_EQ(Count(r.err, "\n"), 2u) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.rfind(want_first, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n" + want_second), std::string::npos) << r.err;
  }
}

using testing::Service;

// The soft limit on open files is raised to the hard one at start.
TEST(Binary, RaisesOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With a hard limit of 256 or less, the lowered soft limit below would leave nothing to raise.
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit " << saved.rlim_max;
  testing::TempDir dir;
  testing::WriteFile(dir.File("config.yml"), "netbox:\n  cron: \"@every 1h\"\n");
  // Optional, so that the child can be started between the two setrlimit calls and still live
  // until the end of the test.
  std::optional<Service> svc;
  {
    rlimit low = saved;
    // Lowering just the soft limit can be undone; an unprivileged process could not raise its hard
    // limit again.
    low.rlim_cur = 256;  // inherited by the child
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    svc.emplace(std::vector<std::string>{testing::BinaryPath(), "-config", dir.File("config.yml")}, QuietEnv(dir),
                dir.File("err"));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  ASSERT_TRUE(svc->WaitForErr("\"msg\":\"Application started\"", 10s)) << testing::ReadFile(dir.File("err"));
  const std::string limits = testing::ReadFile("/proc/" + std::to_string(svc->pid()) + "/limits");
  std::smatch m;
  // The line in /proc gives the soft limit first and the hard one second, so m[1] must have risen
  // from 256 to m[2].
  ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\d+)\s+(\d+))"))) << limits;
  EXPECT_EQ(m[1].str(), m[2].str()) << limits;
  EXPECT_EQ(m[2].str(), std::to_string(saved.rlim_max));
}

TEST(Binary, SecondSignalChangesNothingAndBadCronIsLogged) {
  testing::TempDir dir;
  // The S3 source is on (no keys, so its runs read nothing) with a
  // day of week past 6.
  testing::WriteFile(dir.File("config.yml"), "s3:\n  bucket: inventory\n  cron: \"0 0 0 * * 7\"\n");
  Service svc({testing::BinaryPath(), "-config", dir.File("config.yml")}, QuietEnv(dir), dir.File("err"));
  ASSERT_TRUE(svc.WaitForErr("\"msg\":\"Application started\"", 10s)) << testing::ReadFile(dir.File("err"));
  const auto signalled = std::chrono::steady_clock::now();
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitForErr("Application gracefully shutdown", 5s));
  // These repeats arrive once shutdown is under way, one at once and one 300 ms later, with both
  // kinds of signal used.
  svc.Signal(SIGINT);
  std::this_thread::sleep_for(300ms);
  svc.Signal(SIGTERM);
  const int status = svc.Wait(10s);
  const auto elapsed = std::chrono::steady_clock::now() - signalled;
  const std::string err = testing::ReadFile(dir.File("err"));
  EXPECT_EQ(status, 0) << err;
  // Measured from the first signal: the repeats must neither cut the shutdown short nor, by the
  // next check, drag it out.
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 7s);
  EXPECT_EQ(Count(err, "Application gracefully shutdown"), 1u) << err;
  EXPECT_NE(err.find("{\"level\":\"error\",\"msg\":\"S3 schedule: Invalid cron expression: 0 0 0 * * 7 "
                     "day of week range \\\"7\\\" ends above 6\",\"time\":\""),
            std::string::npos)
      << err;
  // The rejection comes before the service reports itself started.
  EXPECT_LT(err.find("S3 schedule: Invalid cron expression"), err.find("Application started")) << err;
}

}  // namespace
}  // namespace sdsync
