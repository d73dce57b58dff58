// Expression parsing and the next-time search. The search walks local time
// field by field from the month down; a wrap of any field restarts it from
// the year check, which bounds it to five years.
#include "platform/cron/schedule.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <vector>

#include "platform/text/ascii.h"

namespace sdsync::cron {
namespace {

// Turns schedule text into bit masks, one bit per allowed value, and computes the next matching
// second from them. ParseExpression sends "@" texts to ParseDescriptor and splits the others into
// fields, each parsed into its own mask. The masks also carry kUnrestricted, which records that a
// field was a star and changes how the two day fields combine. NextTime adds a fixed number of
// seconds for interval schedules and hands calendar ones to NextCalendar, which tests the masks
// against the zone's local time. PlainStepSeconds tells whether a schedule amounts to one constant
// step.
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// Length in bytes of the white-space character at s[i], or 0. White space is
// the Unicode White_Space set, decoded from UTF-8.
size_t SpaceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  // Assembled before the bytes are checked; the next line discards it unless they form a
  // three-byte sequence. E2 80 83 gives 0x2003, which is in the range below.
  const uint32_t cp3 = (c & 0x0Fu) << 12 | (b(i + 1) & 0x3Fu) << 6 | (b(i + 2) & 0x3Fu);
  if ((c & 0xF0) != 0xE0 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
  if (cp3 == 0x1680 || (cp3 >= 0x2000 && cp3 <= 0x200A) || cp3 == 0x2028 || cp3 == 0x2029 ||
      cp3 == 0x202F || cp3 == 0x205F || cp3 == 0x3000)
    return 3;
  return 0;
}

// Runs of white space produce no empty fields; start is npos while outside a field. The views
// point into s, which must outlive them.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    if (size_t n = SpaceAt(s, i)) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

// Splits at every sep, keeping empty parts.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop goes one past the last character so that the final part is emitted. Even empty input
  // gives one empty part, so callers may index part 0 unchecked.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string Quote(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  q.append(s);
  q.push_back('"');
  return q;
}

// Digits with an optional leading plus sign, within the int64 range.
bool ParseNumber(std::string_view s, int64_t& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const int d = c - '0';
    // Tested before multiplying, because v * 10 + d fits exactly when v is at most (kMaxI64 - d) /
    // 10. On failure v may hold a partial number.
    if (v > (kMaxI64 - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

// min and max are the inclusive range a field accepts. names is null with a count of 0 for fields
// that take numbers only; otherwise names_base is the value of the first name, 1 for "jan" and 0
// for "sun".
struct FieldSpec {
  const char* name;
  int64_t min, max;
  const char* const* names;  // names[k] is value min_name + k
  int64_t names_base;
  size_t names_count;
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldSpec kSecond{"second", 0, 59, nullptr, 0, 0};
constexpr FieldSpec kMinute{"minute", 0, 59, nullptr, 0, 0};
constexpr FieldSpec kHour{"hour", 0, 23, nullptr, 0, 0};
constexpr FieldSpec kDayOfMonth{"day of month", 1, 31, nullptr, 0, 0};
constexpr FieldSpec kMonth{"month", 1, 12, kMonthNames, 1, 12};
constexpr FieldSpec kDayOfWeek{"day of week", 0, 6, kDayNames, 0, 7};

// Both ends are included, so Span(0, 6) is 0x7F. max must stay below 64 for the shift to be
// defined.
uint64_t Span(int64_t min, int64_t max) {
  uint64_t bits = 0;
  for (int64_t v = min; v <= max; ++v) bits |= uint64_t{1} << v;
  return bits;
}

// Names are tried first, ignoring case. The range is not checked here; ParseItem does that once
// both ends are known.
Error ParseValue(std::string_view s, const FieldSpec& f, int64_t& v) {
  for (size_t k = 0; k < f.names_count; ++k) {
    if (text::EqualFoldAscii(s, f.names[k])) {
      v = f.names_base + static_cast<int64_t>(k);
      return Ok();
    }
  }
  if (!ParseNumber(s, v)) return Error(ErrorKind::kDecode, "invalid value " + Quote(s) + " in " + f.name + " field");
  return Ok();
}

// Adds one list item to bits, leaving earlier items in place. For minutes, "10-30/10" sets 10, 20
// and 30.
Error ParseItem(std::string_view item, const FieldSpec& f, uint64_t& bits) {
  const auto range_and_step = Split(item, '/');
  if (range_and_step.size() > 2) return Error(ErrorKind::kDecode, "too many slashes in " + Quote(item));
  const auto low_high = Split(range_and_step[0], '-');
  int64_t start, end;
  uint64_t mark = 0;
  if (low_high[0] == "*" || low_high[0] == "?") {
    start = f.min;
    end = f.max;
    mark = kUnrestricted;
  } else {
    if (low_high.size() > 2) return Error(ErrorKind::kDecode, "too many hyphens in " + Quote(item));
    if (Error e = ParseValue(low_high[0], f, start)) return e;
    end = start;
    if (low_high.size() == 2) {
      if (Error e = ParseValue(low_high[1], f, end)) return e;
    }
  }
  int64_t step = 1;
  if (range_and_step.size() == 2) {
    if (!ParseNumber(range_and_step[1], step)) {
      return Error(ErrorKind::kDecode, "invalid step " + Quote(range_and_step[1]) + " in " + Quote(item));
    }
    if (step == 0) return Error(ErrorKind::kDecode, "step must be at least 1 in " + Quote(item));
    // A single value with a step runs to the field's maximum: "5/15" in minutes sets 5, 20, 35 and
    // 50.
    if (low_high.size() == 1) end = f.max;
  }
  // The bounds must be checked before the loop below, which shifts by these values.
  if (start < f.min) {
    return Error(ErrorKind::kDecode,
                 std::string(f.name) + " range " + Quote(item) + " starts below " + std::to_string(f.min));
  }
  if (end > f.max) {
    return Error(ErrorKind::kDecode,
                 std::string(f.name) + " range " + Quote(item) + " ends above " + std::to_string(f.max));
  }
  if (start > end) {
    return Error(ErrorKind::kDecode, std::string(f.name) + " range " + Quote(item) + " starts after its end");
  }
  for (int64_t v = start;; v += step) {
    bits |= uint64_t{1} << v;
    // Comparing the remaining distance before adding keeps v from overflowing on a huge step; from
    // 5 to 59 with a step of 1000, only bit 5 is set.
    if (end - v < step) break;
  }
  bits |= mark;
  return Ok();
}

Error ParseField(std::string_view field, const FieldSpec& f, uint64_t& bits) {
  bits = 0;
  for (std::string_view item : Split(field, ',')) {
    // Empty items are skipped, so "1,,3" equals "1,3". A lone "," leaves the mask empty, a case
    // NeverMatches deals with.
    if (item.empty()) continue;
    if (Error e = ParseItem(item, f, bits)) return e;
  }
  return Ok();
}

Result<Schedule> Calendar(uint64_t second, uint64_t minute, uint64_t hour, uint64_t dom, uint64_t month,
                          uint64_t dow) {
  Schedule s;
  s.second = second;
  s.minute = minute;
  s.hour = hour;
  s.day_of_month = dom;
  s.month = month;
  s.day_of_week = dow;
  return s;
}

Result<Schedule> ParseDescriptor(std::string_view text) {
  const uint64_t all_hours = Span(0, 23) | kUnrestricted, all_days = Span(1, 31) | kUnrestricted,
                 all_months = Span(1, 12) | kUnrestricted, all_weekdays = Span(0, 6) | kUnrestricted;
  // These are masks, not values: 1 is bit 0 and 1 << 1 is bit 1. @yearly therefore means 00:00:00
  // on day 1 of month 1, and the final 1 in @weekly is Sunday.
  if (text == "@yearly" || text == "@annually") return Calendar(1, 1, 1, 1 << 1, 1 << 1, all_weekdays);
  if (text == "@monthly") return Calendar(1, 1, 1, 1 << 1, all_months, all_weekdays);
  if (text == "@weekly") return Calendar(1, 1, 1, all_days, all_months, 1);
  if (text == "@daily" || text == "@midnight") return Calendar(1, 1, 1, all_days, all_months, all_weekdays);
  if (text == "@hourly") return Calendar(1, 1, all_hours, all_days, all_months, all_weekdays);
  constexpr std::string_view kEvery = "@every ";
  if (text.substr(0, kEvery.size()) == kEvery) {
    auto d = ParseDuration(text.substr(kEvery.size()));
    if (!d.ok()) return d.error;
    Schedule s;
    s.kind = Schedule::Kind::kInterval;
    // Fractions of a second are dropped and the result is at least 1: "1500ms" gives 1, and so do
    // "200ms" and negative durations.
    s.interval_seconds = std::max<int64_t>(d.value / 1000000000, 1);
    return s;
  }
  return Error(ErrorKind::kDecode, "unrecognized descriptor " + Quote(text));
}

}  // namespace

// Sums number and unit pairs in nanoseconds, with one sign for the whole: "1h30m" is
// 5400000000000. Only the exact text "0" may go without a unit.
Result<int64_t> ParseDuration(std::string_view text) {
  const Error bad(ErrorKind::kDecode, "invalid duration " + Quote(text));
  if (text == "0") return 0;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return bad;
  // 2^63 is one past the largest int64 and the magnitude of the smallest. The 128-bit type leaves
  // room for a number up to this limit times the largest unit, so overflow can be tested after the
  // arithmetic.
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 63;
  unsigned __int128 total = 0;
  const auto digit = [&] { return !s.empty() && s[0] >= '0' && s[0] <= '9'; };
  while (!s.empty()) {
    if (!digit() && s[0] != '.') return bad;
    unsigned __int128 whole = 0;
    bool any = false;
    while (digit()) {
      whole = whole * 10 + static_cast<unsigned>(s[0] - '0');
      if (whole > kLimit) return bad;
      s.remove_prefix(1);
      any = true;
    }
    unsigned __int128 frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (digit()) {
        // Digits past 10^19 cannot change a nanosecond count.
        if (scale < static_cast<unsigned __int128>(10000000000000000000ull)) {
          frac = frac * 10 + static_cast<unsigned>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        any = true;
      }
    }
    // "5.s" and ".5s" pass, but a dot with no digit on either side does not.
    if (!any) return bad;
    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !(s[n] >= '0' && s[n] <= '9')) ++n;
    const std::string_view unit_text = s.substr(0, n);
    s.remove_prefix(n);
    uint64_t unit;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000;
    else if (unit_text == "m") unit = 60000000000;
    else if (unit_text == "h") unit = 3600000000000;
    else if (unit_text.empty()) return Error(ErrorKind::kDecode, "missing unit in duration " + Quote(text));
    else return Error(ErrorKind::kDecode, "unknown unit " + Quote(unit_text) + " in duration " + Quote(text));
    // Multiplying before dividing keeps the fraction: "1.5h" adds 5 * 3600000000000 / 10 to one
    // hour. Anything below a nanosecond is cut off.
    total += whole * unit + frac * unit / scale;
    if (total > kLimit) return bad;
  }
  if (!negative && total == kLimit) return bad;
  // The smallest int64 is returned as it is, because its positive counterpart cannot be
  // represented and so cannot be negated.
  const int64_t magnitude = total == kLimit ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(total);
  return negative && total != kLimit ? -magnitude : magnitude;
}

Result<Schedule> ParseExpression(std::string_view expression) {
  if (expression.empty()) return Error(ErrorKind::kDecode, "empty expression");
  if (expression[0] == '@') return ParseDescriptor(expression);
  const auto fields = SplitFields(expression);
  // The optional field is the last one, the weekday; the first is the second in both forms. "0 30
  // 4 1 *" means 04:30:00 on the first of each month.
  if (fields.size() < 5 || fields.size() > 6)
    return Error(ErrorKind::kDecode, "expected 5 or 6 fields, found " + std::to_string(fields.size()));
  static const std::array<const FieldSpec*, 6> kSpecs = {&kSecond, &kMinute, &kHour, &kDayOfMonth, &kMonth,
                                                          &kDayOfWeek};
  std::array<uint64_t, 6> bits{};
  // The mark matters as much as the bits: without it, a restricted day of month would combine by
  // "or" with a full weekday mask and match every day.
  bits[5] = Span(0, 6) | kUnrestricted;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (Error e = ParseField(fields[i], *kSpecs[i], bits[i])) return e;
  }
  return Calendar(bits[0], bits[1], bits[2], bits[3], bits[4], bits[5]);
}

namespace {

// Values outside 0..62 are not members, which also keeps the shift defined.
bool Has(uint64_t set, int64_t v) { return v >= 0 && v < 63 && (set >> v & 1); }

bool DayMatches(const Schedule& s, const Civil& c) {
  const bool dom = Has(s.day_of_month, c.day), dow = Has(s.day_of_week, c.weekday);
  // If either day field is a star, both must match, so the other one decides. If both are
  // restricted, one is enough: day 13 with "fri" matches every 13th and every Friday.
  if ((s.day_of_month | s.day_of_week) & kUnrestricted) return dom && dow;
  return dom || dow;
}

// True when some field can never match, so no search can succeed; saves
// walking five years of seconds to find that out.
bool NeverMatches(const Schedule& s) {
  // Only empty fields are caught here. Day 30 in February passes this test and is stopped by the
  // year limit in NextCalendar.
  const uint64_t day_values = Span(1, 31), weekday_values = Span(0, 6);
  if (!(s.second & Span(0, 59)) || !(s.minute & Span(0, 59)) || !(s.hour & Span(0, 23)) ||
      !(s.month & Span(1, 12)))
    return true;
  const bool dom = s.day_of_month & day_values, dow = s.day_of_week & weekday_values;
  if ((s.day_of_month | s.day_of_week) & kUnrestricted) return !(dom && dow);
  return !(dom || dow);
}

Civil AtMidnight(Civil c, int64_t day) {
  c.day = day;
  c.hour = c.minute = c.second = 0;
  return c;
}

std::optional<int64_t> NextCalendar(const Schedule& s, int64_t t, const Zone& zone) {
  if (NeverMatches(s)) return std::nullopt;
  // Set once the finer fields have been put back to their start, so that the first step does not
  // skip earlier times in the new period. It is declared before the wrap label and so survives a
  // restart.
  bool adjusted = false;
  Civil c = zone.ToLocal(t);
  const int64_t limit = c.year + 5;
wrap:
  c = zone.ToLocal(t);
  if (c.year > limit) return std::nullopt;

  while (!Has(s.month, c.month)) {
    if (!adjusted) {
      adjusted = true;
      // Going back is harmless because this month does not match. From 10 March 14:25:30, a search
      // for April goes to 1 March 00:00:00 and then to 1 April 00:00:00.
      t = zone.FromLocal(AtMidnight(c, 1));
      c = zone.ToLocal(t);
    }
    Civil n = c;
    n.month += 1;
    // December becomes month 13 here; the test for month 1 below relies on FromLocal carrying it
    // into the next January.
    t = zone.FromLocal(n);
    c = zone.ToLocal(t);
    if (c.month == 1) goto wrap;
  }

  while (!DayMatches(s, c)) {
    if (!adjusted) {
      adjusted = true;
      t = zone.FromLocal(AtMidnight(c, c.day));
      c = zone.ToLocal(t);
    }
    Civil n = c;
    n.day += 1;
    t = zone.FromLocal(n);
    c = zone.ToLocal(t);
    // Day 1 means a new month has begun, so the month has to be tested again. The wraps further
    // down do the same for their coarser fields.
    if (c.day == 1) goto wrap;
  }

  // Hours, minutes and seconds step in elapsed time, so a repeated hour is
  // walked twice and a skipped one not at all.
  while (!Has(s.hour, c.hour)) {
    if (!adjusted) {
      adjusted = true;
      // Drops to the start of the hour in elapsed seconds: at 14:25:30 it takes off 1530.
      t -= c.minute * 60 + c.second;
    }
    t += 3600;
    c = zone.ToLocal(t);
    if (c.hour == 0) goto wrap;
  }

  while (!Has(s.minute, c.minute)) {
    if (!adjusted) {
      adjusted = true;
      t -= c.second;
    }
    t += 60;
    c = zone.ToLocal(t);
    if (c.minute == 0) goto wrap;
  }

  while (!Has(s.second, c.second)) {
    adjusted = true;  // whole seconds already: nothing to drop
    t += 1;
    c = zone.ToLocal(t);
    if (c.second == 0) goto wrap;
  }
  return t;
}

}  // namespace

std::optional<Time> NextTime(const Schedule& schedule, Time reference, const Zone& zone) {
  using std::chrono::seconds;
  // References are kept clear of the clock's ends (about 1678 and 2262) so
  // that five years of search and any interval stay representable.
  constexpr int64_t kReach = 9000000000;
  const int64_t last = std::chrono::floor<seconds>(Time::max()).time_since_epoch().count() - 1;
  // floor rounds towards the past before 1970 as well, so r + 1 is the first whole second after
  // the reference: 10.4 gives 11, and -0.4 gives 0.
  const int64_t r = std::chrono::floor<seconds>(reference).time_since_epoch().count();
  if (r > kReach || r < -kReach) return std::nullopt;
  std::optional<int64_t> next;
  if (schedule.kind == Schedule::Kind::kInterval) {
    next = r + std::max<int64_t>(schedule.interval_seconds, 1);
  } else {
    next = NextCalendar(schedule, r + 1, zone);
  }
  // An interval can be long enough to pass the clock's end although the reference was in reach, so
  // the result is checked before it is converted.
  if (!next || *next > last) return std::nullopt;
  return Time(std::chrono::duration_cast<Clock::duration>(seconds(*next)));
}

namespace {

// The step n of a mask over 0..span-1 that allows o, o+n, o+2n, ... for
// some o < n, where n divides span; a single value is a step of span.
std::optional<int64_t> EvenStep(uint64_t mask, int span) {
  mask &= ~kUnrestricted;
  if (mask == 0) return std::nullopt;
  const int first = std::countr_zero(mask);
  // Clears the lowest bit, so the next one set gives the candidate step.
  const uint64_t rest = mask & (mask - 1);
  const int step = rest == 0 ? span : std::countr_zero(rest) - first;
  // The step must also hold across the wrap to the next span. Every 7 in 60 fails because the last
  // gap is 4, and 20, 35, 50 fails because 5 is absent.
  if (span % step != 0 || first >= step) return std::nullopt;
  uint64_t even = 0;
  for (int v = first; v < span; v += step) even |= uint64_t{1} << v;
  // Catches uneven sets: 0, 20, 30 suggests a step of 20, but that would need 40 instead of 30.
  if (mask != even) return std::nullopt;
  return step;
}

bool All(uint64_t mask, int from, int to) {
  const uint64_t all = ((uint64_t{1} << (to + 1)) - 1) & ~((uint64_t{1} << from) - 1);
  // The star mark is ignored, so "0-23" counts as full just like "*".
  return (mask & ~kUnrestricted) == all;
}

}  // namespace

std::optional<int64_t> PlainStepSeconds(const Schedule& schedule) {
  if (schedule.kind == Schedule::Kind::kInterval) return std::max<int64_t>(schedule.interval_seconds, 1);
  const Schedule& s = schedule;
  if (!All(s.hour, 0, 23) || !All(s.day_of_month, 1, 31) || !All(s.month, 1, 12) || !All(s.day_of_week, 0, 6)) {
    return std::nullopt;
  }
  const std::optional<int64_t> seconds = EvenStep(s.second, 60);
  if (seconds && All(s.minute, 0, 59)) return *seconds;
  const std::optional<int64_t> minutes = EvenStep(s.minute, 60);
  if (seconds == 60 && minutes) return *minutes * 60;
  return std::nullopt;
}

}  // namespace sdsync::cron
