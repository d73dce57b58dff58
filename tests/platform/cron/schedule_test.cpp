#include "platform/cron/schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace sdsync::cron {
namespace {

// "2024-03-10T02:30:00-04:00" (optionally with ".250" after the seconds) as
// an instant; kept independent of the zone code under test.
Time T(const std::string& s) {
  int y, mo, d, h, mi, sec, oh = 0, om = 0;
  int used = 0;
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6) ADD_FAILURE() << s;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  int64_t secs = timegm(&tm);
  std::chrono::milliseconds ms{0};
  std::string rest = s.substr(static_cast<size_t>(used));
  if (!rest.empty() && rest[0] == '.') {
    ms = std::chrono::milliseconds(std::stoi(rest.substr(1, 3)));
    rest = rest.substr(4);
  }
  if (rest != "Z") {
    std::sscanf(rest.c_str() + 1, "%d:%d", &oh, &om);
    const int off = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
    secs -= off;
  }
  return Time(std::chrono::seconds(secs)) + ms;
}

std::string Utc(std::optional<Time> t) {
  if (!t) return "none";
  const std::time_t s = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Zone MustLoad(const char* name) {
  auto z = Zone::Load(name);
  EXPECT_TRUE(z.ok()) << name << ": " << z.error.message();
  return z.value;
}

TEST(ParseExpression, AcceptsAndRejects) {
  struct Case {
    const char* expr;
    const char* reason;  // nullptr: accepted
    int64_t interval;    // for @every, else 0
  } cases[] = {
      {"", "empty expression", 0},
      {" @daily", "expected 5 or 6 fields, found 1", 0},
      {"@Daily", "unrecognized descriptor \"@Daily\"", 0},
      {"@daily ", "unrecognized descriptor", 0},
      {"@every", "unrecognized descriptor", 0},
      {"@yearly", nullptr, 0},
      {"@annually", nullptr, 0},
      {"@monthly", nullptr, 0},
      {"@weekly", nullptr, 0},
      {"@daily", nullptr, 0},
      {"@midnight", nullptr, 0},
      {"@hourly", nullptr, 0},
      {"@every 90s", nullptr, 90},
      {"@every 500ms", nullptr, 1},
      {"@every 1.5s", nullptr, 1},
      {"@every 2.9s", nullptr, 2},
      {"@every 1h30m", nullptr, 5400},
      {"@every 1.5h", nullptr, 5400},
      {"@every +90s", nullptr, 90},
      {"@every -5s", nullptr, 1},
      {"@every 0", nullptr, 1},
      {"@every .5m", nullptr, 30},
      {"@every 2.s", nullptr, 2},
      {"@every 1999999us", nullptr, 1},
      {"@every 2000000\xC2\xB5s", nullptr, 2},
      {"@every 3000000\xCE\xBCs", nullptr, 3},
      {"@every 5000000000ns", nullptr, 5},
      {"@every 1m1s1ms", nullptr, 61},
      {"@every 2562047h", nullptr, 2562047LL * 3600},
      {"@every 2562048h", "invalid duration", 0},
      {"@every 5", "missing unit", 0},
      {"@every 5x", "unknown unit \"x\"", 0},
      {"@every 5S", "unknown unit", 0},
      {"@every  5s", "invalid duration", 0},
      {"@every 5s ", "unknown unit", 0},
      {"@every ", "invalid duration", 0},
      {"@every .s", "invalid duration", 0},
      {"@every -", "invalid duration", 0},
      {"@every -0", "missing unit", 0},
      {"* * * *", "expected 5 or 6 fields, found 4", 0},
      {"* * * * * * *", "expected 5 or 6 fields, found 7", 0},
      {"*/30 * * * *", nullptr, 0},
      {"0 0 0 * * 7", "day of week range \"7\" ends above 6", 0},
      {"60 * * * * *", "second range \"60\" ends above 59", 0},
      {"0 0 24 * * *", "ends above 23", 0},
      {"0 0 0 0 * *", "day of month range \"0\" starts below 1", 0},
      {"0 0 0 32 * *", "ends above 31", 0},
      {"0 0 0 * 0 *", "starts below 1", 0},
      {"0 0 0 * 13 *", "ends above 12", 0},
      {"5-1 * * * * *", "starts after its end", 0},
      {"1-2-3 * * * * *", "too many hyphens in \"1-2-3\"", 0},
      {"*-2-3 * * * * *", nullptr, 0},
      {"?-x * * * * *", nullptr, 0},
      {"*/5/2 * * * * *", "too many slashes in \"*/5/2\"", 0},
      {"*/0 * * * * *", "step must be at least 1", 0},
      {"*/-1 * * * * *", "invalid step \"-1\"", 0},
      {"*/ * * * * *", "invalid step", 0},
      {"1/x * * * * *", "invalid step", 0},
      {"x * * * * *", "invalid value \"x\" in second field", 0},
      {"-5 * * * * *", "invalid value \"\"", 0},
      {"99999999999999999999 * * * * *", "invalid value", 0},
      {"9223372036854775807 * * * * *", "ends above 59", 0},
      {"*/9223372036854775807 * * * * *", nullptr, 0},
      {"+5 +1-+3 * * * *", nullptr, 0},
      {"0 0 0 * jan *", nullptr, 0},
      {"0 0 0 jan * *", "invalid value \"jan\" in day of month field", 0},
      {"0 0 0 * * sunday", "invalid value", 0},
      {"0 0 0 * JAN-mar MON-Fri", nullptr, 0},
      {",,, * * * * *", nullptr, 0},
      {"? ? ? ? ? ?", nullptr, 0},
      {"\t0  0\n0 *\xC2\xA0* \xE2\x80\x83", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("expression [") + c.expr + "]");
    auto r = ParseExpression(c.expr);
    if (c.reason == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error.message();
      if (c.interval > 0) {
        EXPECT_EQ(r.value.kind, Schedule::Kind::kInterval);
        EXPECT_EQ(r.value.interval_seconds, c.interval);
      }
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error.message().find(c.reason), std::string::npos) << r.error.message();
      EXPECT_TRUE(r.error.Is(ErrorKind::kDecode)) << r.error.message();
    }
  }
}

uint64_t Bits(std::initializer_list<int> values) {
  uint64_t b = 0;
  for (int v : values) b |= uint64_t{1} << v;
  return b;
}

TEST(ParseExpression, Sets) {
  auto s = ParseExpression("0 5/15 1,3-5,20-23/2 */10 feb-APR/2 ?").value;
  EXPECT_EQ(s.second, Bits({0}));
  EXPECT_EQ(s.minute, Bits({5, 20, 35, 50}));
  EXPECT_EQ(s.hour, Bits({1, 3, 4, 5, 20, 22}));
  EXPECT_EQ(s.day_of_month, Bits({1, 11, 21, 31}) | kUnrestricted);  // the step keeps the mark
  EXPECT_EQ(s.month, Bits({2, 4}));
  EXPECT_EQ(s.day_of_week, Bits({0, 1, 2, 3, 4, 5, 6}) | kUnrestricted);

  // Five fields: the day of week is "*".
  auto five = ParseExpression("0 0 3 * *").value;
  auto six = ParseExpression("0 0 3 * * *").value;
  EXPECT_EQ(five.hour, Bits({3}));
  EXPECT_EQ(five.day_of_week, six.day_of_week);

  auto sun = ParseExpression("0 0 0 * * sun").value;
  for (const char* other : {"0 0 0 * * SUN", "0 0 0 * * 0", "0 0 0 * * Sun"}) {
    auto o = ParseExpression(other).value;
    EXPECT_EQ(o.day_of_week, sun.day_of_week) << other;
    EXPECT_EQ(o.day_of_week, Bits({0})) << other;
  }
  EXPECT_EQ(ParseExpression(",,, * * * * *").value.second, 0u);
  EXPECT_EQ(ParseExpression("7/100 * * * * *").value.second, Bits({7}));

  auto weekly = ParseExpression("@weekly").value;
  EXPECT_EQ(weekly.day_of_week, Bits({0}));
  EXPECT_TRUE(weekly.day_of_month & kUnrestricted);
  auto yearly = ParseExpression("@yearly").value;
  EXPECT_EQ(yearly.month, Bits({1}));
  EXPECT_EQ(yearly.day_of_month, Bits({1}));
}

TEST(NextTime, Table) {
  struct Case {
    const char* zone;
    const char* expr;
    const char* ref;
    std::vector<const char*> want;  // successive firings; "none" for no next time
  } cases[] = {
      // UTC
      {"UTC", "*/30 * * * *", "2024-01-01T00:00:00Z", {"2024-01-01T00:00:30Z", "2024-01-01T00:01:00Z", "2024-01-01T00:01:30Z"}},
      {"UTC", "0 */30 * * * *", "2024-01-01T00:10:00Z", {"2024-01-01T00:30:00Z", "2024-01-01T01:00:00Z"}},
      {"UTC", "0 0 3 * * *", "2024-01-01T05:00:00Z", {"2024-01-02T03:00:00Z", "2024-01-03T03:00:00Z"}},
      {"UTC", "0 0 3 * *", "2024-01-01T05:00:00Z", {"2024-01-02T03:00:00Z", "2024-01-03T03:00:00Z"}},
      {"UTC", "0 3 * * *", "2024-01-01T05:00:00Z", {"2024-01-01T05:03:00Z", "2024-01-01T06:03:00Z"}},
      {"UTC", "0 0 0 * * sun", "2024-01-01T00:00:00Z", {"2024-01-07T00:00:00Z", "2024-01-14T00:00:00Z"}},
      {"UTC", "0 0 0 1-7 * mon", "2024-01-28T12:00:00Z",
       {"2024-01-29T00:00:00Z", "2024-02-01T00:00:00Z", "2024-02-02T00:00:00Z", "2024-02-03T00:00:00Z",
        "2024-02-04T00:00:00Z", "2024-02-05T00:00:00Z", "2024-02-06T00:00:00Z", "2024-02-07T00:00:00Z",
        "2024-02-12T00:00:00Z"}},
      {"UTC", "0 0 0 ? * mon", "2024-01-28T12:00:00Z", {"2024-01-29T00:00:00Z", "2024-02-05T00:00:00Z", "2024-02-12T00:00:00Z"}},
      {"UTC", "0 0 12 1 * mon", "2024-03-30T00:00:00Z", {"2024-04-01T12:00:00Z", "2024-04-08T12:00:00Z"}},
      {"UTC", "0 0 12 1 * mon", "2024-04-29T13:00:00Z", {"2024-05-01T12:00:00Z", "2024-05-06T12:00:00Z"}},
      {"UTC", "0 5/15 * * * *", "2024-01-01T00:00:00Z",
       {"2024-01-01T00:05:00Z", "2024-01-01T00:20:00Z", "2024-01-01T00:35:00Z", "2024-01-01T00:50:00Z", "2024-01-01T01:05:00Z"}},
      {"UTC", "@every 90s", "2024-01-01T00:00:00.250Z", {"2024-01-01T00:01:30Z", "2024-01-01T00:03:00Z"}},
      {"UTC", "@every 500ms", "2024-01-01T00:00:00.900Z", {"2024-01-01T00:00:01Z", "2024-01-01T00:00:02Z"}},
      {"UTC", "@every 1.5s", "2024-01-01T00:00:00Z", {"2024-01-01T00:00:01Z"}},
      {"UTC", "@hourly", "2024-01-01T00:59:59.999Z", {"2024-01-01T01:00:00Z", "2024-01-01T02:00:00Z"}},
      {"UTC", "@yearly", "2024-06-01T00:00:00Z", {"2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z"}},
      {"UTC", "@monthly", "2024-01-31T10:00:00Z", {"2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z"}},
      {"UTC", "@weekly", "2024-01-01T00:00:00Z", {"2024-01-07T00:00:00Z"}},
      {"UTC", "0 0 0 31 * *", "2024-01-31T00:00:00Z", {"2024-03-31T00:00:00Z", "2024-05-31T00:00:00Z"}},
      {"UTC", "0 0 0 29 2 *", "2023-03-01T00:00:00Z", {"2024-02-29T00:00:00Z", "2028-02-29T00:00:00Z"}},
      // The next 29 February after 2096 is in 2104: past the five-year window.
      {"UTC", "0 0 0 29 2 *", "2096-03-01T00:00:00Z", {"none"}},
      {"UTC", "0 0 0 30 2 *", "2024-01-01T00:00:00Z", {"none"}},
      {"UTC", ",,, * * * * *", "2024-01-01T00:00:00Z", {"none"}},
      // With neither day field marked either may match; with one marked both must.
      {"UTC", "0 0 0 ,, * mon", "2024-01-01T00:00:00Z", {"2024-01-08T00:00:00Z"}},
      {"UTC", "0 0 0 ,, * *", "2024-01-01T00:00:00Z", {"none"}},
      {"UTC", "0 0 0 ,, * ,", "2024-01-01T00:00:00Z", {"none"}},
      {"UTC", "59 59 23 31 12 *", "2024-12-31T23:59:59Z", {"2025-12-31T23:59:59Z"}},
      // New York: 2024-03-10 02:00 EST -> 03:00 EDT; 2024-11-03 02:00 EDT -> 01:00 EST.
      {"America/New_York", "0 30 2 * * *", "2024-03-09T12:00:00-05:00", {"2024-03-11T02:30:00-04:00"}},
      {"America/New_York", "0 0 * * * *", "2024-03-10T00:30:00-05:00",
       {"2024-03-10T01:00:00-05:00", "2024-03-10T03:00:00-04:00", "2024-03-10T04:00:00-04:00"}},
      {"America/New_York", "@daily", "2024-03-09T12:00:00-05:00", {"2024-03-10T00:00:00-05:00", "2024-03-11T00:00:00-04:00"}},
      {"America/New_York", "0 30 1 * * *", "2024-11-03T00:00:00-04:00",
       {"2024-11-03T01:30:00-04:00", "2024-11-03T01:30:00-05:00", "2024-11-04T01:30:00-05:00"}},
      {"America/New_York", "0 0 * * * *", "2024-11-03T00:30:00-04:00",
       {"2024-11-03T01:00:00-04:00", "2024-11-03T01:00:00-05:00", "2024-11-03T02:00:00-05:00"}},
      {"America/New_York", "@monthly", "2024-10-15T12:00:00-04:00", {"2024-11-01T00:00:00-04:00", "2024-12-01T00:00:00-05:00"}},
      {"America/New_York", "0 0 0 1 1,7 *", "2024-01-01T00:00:00-05:00", {"2024-07-01T00:00:00-04:00", "2025-01-01T00:00:00-05:00"}},
      {"America/New_York", "0 0 3 * * *", "2024-01-01T05:00:00Z", {"2024-01-01T03:00:00-05:00"}},
      // Beyond the zone file's listed changes the footer rule applies.
      {"America/New_York", "0 0 12 4 7 *", "2040-01-01T00:00:00Z", {"2040-07-04T12:00:00-04:00"}},
      // Berlin: 2024-03-31 02:00 CET -> 03:00 CEST; 2024-10-27 03:00 CEST -> 02:00 CET.
      {"Europe/Berlin", "0 30 2 * * *", "2024-03-30T12:00:00+01:00", {"2024-04-01T02:30:00+02:00"}},
      {"Europe/Berlin", "0 30 2 * * *", "2024-10-27T00:00:00+02:00",
       {"2024-10-27T02:30:00+02:00", "2024-10-27T02:30:00+01:00", "2024-10-28T02:30:00+01:00"}},
      {"Europe/Berlin", "@daily", "2024-03-30T12:00:00+01:00", {"2024-03-31T00:00:00+01:00", "2024-04-01T00:00:00+02:00"}},
      {"Europe/Berlin", "@every 1h", "2024-03-31T01:30:00+01:00", {"2024-03-31T03:30:00+02:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " [" + c.expr + "] from " + c.ref);
    auto s = ParseExpression(c.expr);
    ASSERT_TRUE(s.ok()) << s.error.message();
    const Zone zone = std::string(c.zone) == "UTC" ? Zone() : MustLoad(c.zone);
    Time ref = T(c.ref);
    for (const char* want : c.want) {
      auto got = NextTime(s.value, ref, zone);
      if (std::string(want) == "none") {
        EXPECT_FALSE(got.has_value()) << Utc(got);
        break;
      }
      ASSERT_TRUE(got.has_value()) << "want " << want;
      EXPECT_EQ(Utc(got), Utc(T(want))) << "want " << want;
      ref = *got;
    }
  }
}

TEST(NextTime, AlwaysAfterReferenceAndMatching) {
  // Every firing found from a sweep of references is later than the
  // reference, and none lies between the reference and it.
  const Zone ny = MustLoad("America/New_York");
  const char* exprs[] = {"0 */7 * * * *", "30 0,30 1-3 * * *", "0 0 0 1-7 * mon", "0 0 2 * 3,11 sun"};
  for (const char* e : exprs) {
    auto s = ParseExpression(e).value;
    Time ref = T("2024-03-09T00:00:00-05:00");
    for (int i = 0; i < 200; ++i) {
      auto next = NextTime(s, ref, ny);
      ASSERT_TRUE(next.has_value()) << e;
      ASSERT_GT(*next, ref) << e;
      auto again = NextTime(s, ref + (*next - ref) / 2, ny);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *next) << e << " from " << Utc(ref);
      ref = *next;
    }
  }
}

// A plain step is named only where every gap between firings is that step,
// across New York's change to summer time; five fields are seconds first.
TEST(PlainStepSeconds, OnlyEvenSchedules) {
  const Zone ny = MustLoad("America/New_York");
  const struct {
    const char* expression;
    int64_t step;  // 0: none
  } cases[] = {
      {"*/5 * * * *", 5},        {"5/15 * * * * *", 15},  {"10,40 * * * *", 30},
      {"* * * * *", 1},          {"7 * * * * *", 60},     {"0 */20 * * * *", 1200},
      {"30 0 * * * *", 3600},    {"@hourly", 3600},       {"@every 90s", 90},
      {"@every 500ms", 1},       {"*/7 * * * * *", 0},    {"0,20,30 * * * * *", 0},
      {"0 */45 * * * *", 0},     {"0 0 */6 * * *", 0},    {"0 0 3 * * *", 0},
      {"*/5 * * * * mon", 0},    {"*/5 * * 1 *", 0},      {"@daily", 0},
      {"0 1-57/2 * * * *", 0},      {"0 1-59/2 * * * *", 120},
  };
  for (const auto& c : cases) {
    const Schedule s = ParseExpression(c.expression).value;
    const std::optional<int64_t> step = PlainStepSeconds(s);
    EXPECT_EQ(step.value_or(0), c.step) << c.expression;
    if (!step) continue;
    // Two minutes before 02:00 on 10 March 2024, which New York skips.
    Time at = *NextTime(s, T("2024-03-10T01:58:00-05:00"), ny);
    for (int i = 0; i < 200; ++i) {
      const Time next = *NextTime(s, at, ny);
      ASSERT_EQ(std::chrono::duration_cast<std::chrono::seconds>(next - at).count(), *step)
          << c.expression << " after " << Utc(at);
      at = next;
    }
  }
}

}  // namespace
}  // namespace sdsync::cron
