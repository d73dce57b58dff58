// stop ends the process, so each case runs in a forked child.
#include "cmd/svc/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/svc/start.h"
#include "platform/log/log.h"
#include "tests/support/support.h"

namespace sdsync {
namespace {

using testing::Count;

using namespace std::chrono_literals;

// Waits for the child to end, at most limit; -1 when it did not.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// A signal while the runs at start are in progress (scheduler not yet
// launched) still ends the process with status 0 two seconds later; a
// second signal changes nothing.
TEST(Stop, SignalDuringRunsAtStart) {
  testing::TempDir dir;
  const std::string log_path = dir.File("log");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SetLogOutputForTest(fd);
    cron::Scheduler scheduler{cron::Zone()};
    stop(scheduler);
    Config config;
    config.S3.Bucket = "inventory";
    config.S3.Cron = "@every 1h";
    std::vector<InventorySource> sources = {
        {"slow", [](const Config& c) -> const std::string& { return c.S3.Bucket; },
         [](const Config& c) -> const std::string& { return c.S3.Cron; },
         [&](Config) {
           (void)!::write(ready[1], "r", 1);
           std::this_thread::sleep_for(1200ms);
           LogInfo("run at start done");
           return RunOutcome();
         },
         telemetry::Source::kS3},
    };
    start(scheduler, false, config, sources);
    LogInfo("Application started");
    scheduler.Launch();
    for (;;) pause();
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ::close(ready[0]);
  const auto signalled = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  std::this_thread::sleep_for(300ms);
  kill(pid, SIGINT);
  kill(pid, SIGTERM);
  const int status = WaitExit(pid, 10s);
  const auto elapsed = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0);
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 7s);
  const std::string log = testing::ReadFile(log_path);
  EXPECT_EQ(Count(log, "\"msg\":\"Application gracefully shutdown\""), 1u) << log;
  // The run at start was not cut short by the signal.
  EXPECT_NE(log.find("run at start done"), std::string::npos) << log;
}

}  // namespace
}  // namespace sdsync
