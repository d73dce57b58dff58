/*
 * Pins down the log's text formats, then its behaviour as a running log: entries held back on a
 * thread, the debug switch, the exit on a fatal entry and a failing output. The format tests pass
 * a fixed time and set the zone through ZoneGuard, so whole lines can be compared. The others go
 * through the process-wide log, so a test that changes its settings puts them back before it ends.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/support/support.h"

namespace sdsync {
namespace {

// Sets TZ for one scope and puts back the former value, or its absence, at the end. TZ belongs to
// the whole process, so no other thread may use the environment or local time meanwhile. tzset
// makes the C library take up each change.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

constexpr std::time_t kT = 1700000000;  // 2023-11-14T22:13:20Z

// The suffix follows the offset, not the zone's name: a zone called X at offset zero still prints
// Z. Kolkata also crosses midnight: 22:13:20 plus 5:30 is 03:43:20 on the 15th.
TEST(LogLine, TimeAndZones) {
  struct Case {
    const char* tz;
    const char* want_time;
  } cases[] = {
      {"UTC", "2023-11-14T22:13:20Z"},
      {"America/New_York", "2023-11-14T17:13:20-05:00"},
      {"Asia/Kolkata", "2023-11-15T03:43:20+05:30"},
      {"<X>+00:00", "2023-11-14T22:13:20Z"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatLogLine(LogLevel::kInfo, "Application started", kT),
              std::string("{\"level\":\"info\",\"msg\":\"Application started\",\"time\":\"") + c.want_time + "\"}\n")
        << c.tz;
  }
}

TEST(LogLine, LevelsAndEscaping) {
  ZoneGuard zone("UTC");
  EXPECT_EQ(FormatLogLine(LogLevel::kError, "a<b>&\nc", kT),
            "{\"level\":\"error\",\"msg\":\"a\\u003cb\\u003e\\u0026\\nc\",\"time\":\"2023-11-14T22:13:20Z\"}\n");
  EXPECT_EQ(FormatLogLine(LogLevel::kFatal, "x", kT),
            "{\"level\":\"fatal\",\"msg\":\"x\",\"time\":\"2023-11-14T22:13:20Z\"}\n");
}

// Entries made on another thread under a hold reach the log only when
// written, in the order made, with their levels.
TEST(HeldLog, WrittenInOrderWhenAsked) {
  testing::LogCapture logs;
  HeldLog held;
  std::thread([&] {
    HoldLog hold(held);
    LogError("first");
    LogInfo("second");
  }).join();
  // The hold covers only the thread that made it, so this entry goes straight out and comes before
  // the two made earlier.
  LogInfo("before");
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"before"});
  held.Write();
  held.Write();  // nothing twice
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{"before", "first", "second"}));
  EXPECT_NE(logs.Text().find("{\"level\":\"error\",\"msg\":\"first\""), std::string::npos);
}

TEST(PlainLine, Format) {
  ZoneGuard zone("Europe/Berlin");
  EXPECT_EQ(FormatPlainLine("open ./config.yml: no such file or directory", kT),
            "2023/11/14 23:13:20 open ./config.yml: no such file or directory\n");
  // A message that already ends in a newline gets no second one.
  EXPECT_EQ(FormatPlainLine("ends\n", kT), "2023/11/14 23:13:20 ends\n");
}

// In the third case x and boom touch because one of them is text, boom and bang are both errors
// and get a blank, and bang and y touch again: "xboom bangy".
TEST(JoinOperands, BlankOnlyBetweenNonTexts) {
  Error e1(ErrorKind::kOther, "boom"), e2(ErrorKind::kIo, "bang"), none;
  EXPECT_EQ(JoinOperands({"Failed to create: ", "/a/b", " ", e1}), "Failed to create: /a/b boom");
  EXPECT_EQ(JoinOperands({e1, e2}), "boom bang");
  EXPECT_EQ(JoinOperands({"x", e1, e2, "y"}), "xboom bangy");
  EXPECT_EQ(JoinOperands({none}), "<nil>");
}

TEST(Log, WritesOneLinePerEntry) {
  testing::LogCapture cap;
  LogInfo("Targets created: ", std::string("/tmp/x"));
  LogError(Error(ErrorKind::kOther, "bad"));
  auto msgs = cap.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "Targets created: /tmp/x");
  EXPECT_EQ(msgs[1], "bad");
}

TEST(Log, DebugOnlyWhenSwitchedOn) {
  testing::LogCapture cap;
  LogDebug("hidden");
  SetDebugLogging(true);
  LogDebug("Source enabled: ", std::string("S3"));
  SetDebugLogging(false);
  LogDebug("hidden again");
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Source enabled: S3"});
  // rfind with position 0 matches only at the start of the text. The comparison stops before the
  // time, which is the current one.
  EXPECT_EQ(cap.Text().rfind("{\"level\":\"debug\",\"msg\":\"Source enabled: S3\",\"time\":\"", 0), 0u)
      << cap.Text();
}

// The statement runs in a child process, so the exit ends that child and not the test program; the
// pattern is searched for in its stderr.
TEST(Log, FatalExitsWithOne) {
  EXPECT_EXIT(LogFatal("gone"), ::testing::ExitedWithCode(1), "\"level\":\"fatal\",\"msg\":\"gone\"");
}

TEST(Log, WriteFailureIsReportedOnStderr) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SetLogOutputForTest(fds[0]);  // a read end: every write fails with EBADF
  ::testing::internal::CaptureStderr();
  LogInfo("lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Put back before the pipe is closed, so the log never points at a closed descriptor.
  SetLogOutputForTest(2);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(err, "Failed to write to log, write /dev/stderr: bad file descriptor\n");
}

}  // namespace
}  // namespace sdsync
