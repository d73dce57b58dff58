/*
 * Checks calendar arithmetic between civil fields and seconds since 1970, then the shift between
 * UTC and local time using zones loaded by name, parsed from a rule text or taken from the
 * environment. The first test pins the arithmetic to fixed values and to gmtime_r; the later ones
 * build their expected instants with that same arithmetic, so a failure there makes theirs
 * meaningless. Some tests change TZ or TZDIR, which belong to the whole process, and restore them
 * before they end, so nothing else may read the environment meanwhile.
 */
#include "platform/cron/zone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/support/support.h"

namespace sdsync::cron {
namespace {

// Leaves the second and weekday as Civil's defaults and checks no ranges, so callers can pass
// month 13 or day 0 on purpose.
Civil At(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi) {
  Civil c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  return c;
}

int64_t Utc(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi) { return CivilToSeconds(At(y, mo, d, h, mi)); }

TEST(Civil, RoundTripAndWeekday) {
  EXPECT_EQ(CivilToSeconds(At(1970, 1, 1, 0, 0)), 0);
  EXPECT_EQ(CivilToSeconds(At(2024, 2, 29, 12, 0)), 1709208000);
  // Out-of-range fields carry over.
  EXPECT_EQ(CivilToSeconds(At(2024, 13, 1, 0, 0)), CivilToSeconds(At(2025, 1, 1, 0, 0)));
  // April has 30 days, so day 31 is 1 May; day 0 below is the day before the 1st, here 29 February
  // of a leap year.
  EXPECT_EQ(CivilToSeconds(At(2024, 4, 31, 0, 0)), CivilToSeconds(At(2024, 5, 1, 0, 0)));
  EXPECT_EQ(CivilToSeconds(At(2024, 3, 0, 0, 0)), CivilToSeconds(At(2024, 2, 29, 0, 0)));
  // One second before the epoch: the division into days has to round down, since rounding toward
  // zero would give day 0 and a negative second.
  Civil c = SecondsToCivil(-1);
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.second, 59);
  EXPECT_EQ(c.weekday, 3);  // Wednesday 31 December 1969
  // The step is 90 days and 1777 seconds, so the time of day drifts as the loop runs from about
  // 1811 to 2128, on both sides of the epoch.
  for (int64_t s = -5000000000; s < 5000000000; s += 7777777) {
    const Civil k = SecondsToCivil(s);
    ASSERT_EQ(CivilToSeconds(k), s);
    const std::time_t tt = s;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    ASSERT_EQ(k.weekday, tm.tm_wday) << s;
    ASSERT_EQ(k.day, tm.tm_mday) << s;
  }
}

// In New York 02:30 on 10 March 2024 does not exist; read with the old offset of -5 h it is 07:30
// UTC, which clocks there show as 03:30. On 3 November 01:30 comes twice, at 05:30 and 06:30 UTC,
// and the earlier one is wanted.
TEST(Zone, FromLocalGapsAndRepeats) {
  struct Case {
    const char* zone;
    Civil local;
    int64_t want;
  } cases[] = {
      // Skipped times are read with the offset before the change.
      {"America/New_York", At(2024, 3, 10, 2, 30), Utc(2024, 3, 10, 7, 30)},
      {"Europe/Berlin", At(2024, 3, 31, 2, 30), Utc(2024, 3, 31, 1, 30)},
      // Repeated times are their first occurrence.
      {"America/New_York", At(2024, 11, 3, 1, 30), Utc(2024, 11, 3, 5, 30)},
      {"Europe/Berlin", At(2024, 10, 27, 2, 30), Utc(2024, 10, 27, 0, 30)},
      {"America/New_York", At(2024, 7, 1, 12, 0), Utc(2024, 7, 1, 16, 0)},
      {"Europe/Berlin", At(2024, 1, 1, 0, 0), Utc(2023, 12, 31, 23, 0)},
      {"Australia/Sydney", At(2024, 10, 6, 2, 30), Utc(2024, 10, 5, 16, 30)},
      {"Australia/Sydney", At(2024, 4, 7, 2, 30), Utc(2024, 4, 6, 15, 30)},
  };
  for (const Case& c : cases) {
    auto z = Zone::Load(c.zone);
    ASSERT_TRUE(z.ok()) << z.error.message();
    EXPECT_EQ(z.value.FromLocal(c.local), c.want) << c.zone << " " << c.local.month << "-" << c.local.day;
  }
}

TEST(Zone, RulesAndFailures) {
  auto rule = Zone::FromRule("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(rule.ok());
  auto file = Zone::Load("America/New_York").value;
  // Half-hour steps land exactly on the change instants (07:00 UTC in March, 06:00 UTC in
  // November), so an offset switching one step early or late is caught.
  for (int64_t t = Utc(2024, 1, 1, 0, 0); t < Utc(2026, 1, 1, 0, 0); t += 1800) {
    ASSERT_EQ(rule.value.OffsetAt(t), file.OffsetAt(t)) << t;
  }
  // Offsets in a rule count westward, so -10 means ten hours ahead of UTC. Summer time here runs
  // over the new year, so January has to come out as inside it although its start month is later
  // than its end month.
  auto south = Zone::FromRule("AEST-10AEDT,M10.1.0,M4.1.0/3");
  ASSERT_TRUE(south.ok());
  EXPECT_EQ(south.value.OffsetAt(Utc(2024, 1, 15, 0, 0)), 11 * 3600);
  EXPECT_EQ(south.value.OffsetAt(Utc(2024, 7, 15, 0, 0)), 10 * 3600);
  auto fixed = Zone::FromRule("<+0530>-5:30");
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed.value.OffsetAt(0), 5 * 3600 + 1800);

  // Among these are a name that is too short, a missing offset, a month out of range and a start
  // of summer time without its end.
  for (const char* bad : {"", "E5", "EST", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.2.0", "EST5x"}) {
    EXPECT_TRUE(Zone::FromRule(bad).error.Is(ErrorKind::kDecode)) << bad;
  }
  EXPECT_TRUE(Zone::Load("No/Such_Zone").error.Is(ErrorKind::kIo));
  // A name climbing out of the zone folder is refused as such, not reported as a missing file. The
  // absolute path below is opened and fails only because its content is no zone data, so that file
  // has to exist on the test machine.
  EXPECT_TRUE(Zone::Load("../etc/passwd").error.Is(ErrorKind::kRefused));
  EXPECT_TRUE(Zone::Load("/etc/hostname").error.Is(ErrorKind::kDecode));
  EXPECT_EQ(Zone().OffsetAt(1700000000), 0);
}

// The tables agree with the C library's reading of the same zone files,
// including instants past the files' listed changes.
TEST(Zone, AgreesWithLibc) {
  const char* old = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer from getenv. Afterwards the
  // pointer only tells whether TZ was set at all.
  const std::string saved = old ? old : "";
  for (const char* name : {"America/New_York", "Europe/Berlin", "Australia/Sydney", "Asia/Kolkata",
                           "America/Sao_Paulo", "Europe/Dublin"}) {
    auto z = Zone::Load(name);
    ASSERT_TRUE(z.ok()) << name;
    setenv("TZ", name, 1);
    // localtime_r need not look at TZ again by itself, so without this call it could go on using
    // the previous zone.
    tzset();
    // Each step adds 3 days, 1 hour and 7 seconds, so the samples move through the hours of the
    // day instead of staying at midnight.
    for (int64_t t = Utc(1990, 1, 1, 0, 0); t < Utc(2060, 1, 1, 0, 0); t += 86400 * 3 + 3607) {
      const std::time_t tt = t;
      std::tm tm{};
      localtime_r(&tt, &tm);
      ASSERT_EQ(z.value.OffsetAt(t), tm.tm_gmtoff) << name << " at " << t;
      const Civil c = z.value.ToLocal(t);
      ASSERT_EQ(c.hour, tm.tm_hour) << name << " at " << t;
    }
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Zone, LocalFollowsTz) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const int64_t summer = Utc(2024, 7, 1, 0, 0);
  struct Case {
    const char* tz;
    int64_t offset;
  } cases[] = {{"Europe/Berlin", 7200}, {":America/New_York", -4 * 3600}, {"EST5EDT", -4 * 3600},
               {"", 0}, {"Nowhere/Special", 0}};
  // A leading colon is accepted, and an empty or unknown TZ gives offset 0 instead of an error.
  // Since the value changes between calls, a zone remembered from the first call would fail the
  // second case.
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(Zone::Local().OffsetAt(summer), c.offset) << c.tz;
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
}

// Sets (or, with nullopt, unsets) a variable and puts the old state back.
class EnvGuard {
 public:
  // The old value is copied before Set replaces it, because the pointer from getenv may not
  // survive setenv.
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~EnvGuard() { Set(old_); }
  // A copy would restore the variable a second time, possibly over a newer value.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) setenv(name_, v->c_str(), 1);
    else unsetenv(name_);
  }
  // Not copied: the name has to outlive the guard, as the string literals used here do.
  const char* name_;
  // Empty optional means the variable was unset, which is kept apart from being set to an empty
  // string.
  std::optional<std::string> old_;
};

// Zone names are looked up under TZDIR when it is set and not empty, under
// the system's zone folder otherwise; TZ names a zone the same way.
TEST(Zone, NamesResolveUnderTzdir) {
  testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.File("Test").c_str(), 0700), 0);
  // A copy of the New York data under a name the system folder lacks, so whether a name is found
  // shows which folder was searched.
  testing::WriteFile(dir.File("Test/Here"), testing::ReadFile("/usr/share/zoneinfo/America/New_York"));
  const int64_t summer = Utc(2024, 7, 1, 0, 0);
  struct Case {
    std::optional<std::string> tzdir;
    const char* name;
    bool found;
  } cases[] = {{dir.path(), "Test/Here", true},   {dir.path(), "America/New_York", false},
               {"", "America/New_York", true},    {"", "Test/Here", false},
               {std::nullopt, "America/New_York", true}, {std::nullopt, "Test/Here", false}};
  for (const Case& c : cases) {
    const std::string what = std::string(c.name) + " with TZDIR=" + c.tzdir.value_or("(unset)");
    EnvGuard tzdir("TZDIR", c.tzdir);
    const auto z = Zone::Load(c.name);
    ASSERT_EQ(z.ok(), c.found) << what;
    if (c.found) {
      EXPECT_EQ(z.value.OffsetAt(summer), -4 * 3600) << what;
    }
    // Destroyed before the TZDIR guard at the end of each pass, so no case sees the settings of
    // another. A name that Load rejects still gives a usable local zone at offset 0.
    EnvGuard tz("TZ", c.name);
    EXPECT_EQ(Zone::Local().OffsetAt(summer), c.found ? -4 * 3600 : 0) << what;
  }
}

}  // namespace
}  // namespace sdsync::cron
