// Cron expressions: parsing of the descriptor and field forms into a
// schedule, and the search for a schedule's next firing time on local
// wall-clock time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cron/zone.h"
#include "platform/status/status.h"

namespace sdsync::cron {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// Set on a field's mask when it was written as "*" or "?"; only the two day
// fields look at it.
constexpr uint64_t kUnrestricted = uint64_t{1} << 63;

struct Schedule {
  enum class Kind { kCalendar, kInterval };
  Kind kind = Kind::kCalendar;
  // Calendar: bit n set when value n is allowed.
  uint64_t second = 0, minute = 0, hour = 0, day_of_month = 0, month = 0, day_of_week = 0;
  // Interval: whole seconds, at least 1.
  int64_t interval_seconds = 0;
};

// On rejection the error's message says why, e.g.
// "expected 5 or 6 fields, found 4".
Result<Schedule> ParseExpression(std::string_view expression);

// A duration text ("1h30m", "-1.5s", "0") in nanoseconds.
Result<int64_t> ParseDuration(std::string_view text);

// The first firing strictly after reference, or none within the five-year
// window. Depends only on its arguments.
std::optional<Time> NextTime(const Schedule& schedule, Time reference, const Zone& zone);

// The seconds between any two firings when the schedule is a plain step
// ("@every 90s", "*/5 * * * *", "0 */15 * * * *", "@hourly"): an interval,
// or every day, month and hour allowed with evenly spaced seconds in every
// minute or one second in evenly spaced minutes. None for anything else,
// hour steps included (a change of the clock makes their gaps uneven).
std::optional<int64_t> PlainStepSeconds(const Schedule& schedule);

}  // namespace sdsync::cron
