// Reads TZif zone files (RFC 8536, version 2 and later 64-bit data with the
// POSIX rule footer for instants past the last listed change) and POSIX TZ
// rules; the conversions below work only from these tables.
#include "platform/cron/zone.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"

namespace sdsync::cron {
namespace {

// Converts between instants and local wall-clock time. Loading parses a TZif file or a POSIX rule
// text into a Rules object, which Zone then shares as const, so lookups do not change it. OffsetAt
// is the base of both conversions: ToLocal adds its result to the instant, while FromLocal tries
// two candidate instants and checks them against it. The calendar arithmetic on days since the
// epoch serves both the conversions and the yearly dates of a rule.
constexpr int64_t kDay = 86400;

// Rounds towards negative infinity where / truncates towards zero, so instants before 1970 land in
// the right day: FloorDiv(-1, 86400) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01; m must be 1..12. Counting years from March puts the leap day last, so the
// month starts within a year do not depend on it.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Days before the month, counted from March: April gives (153 * 1 + 2) / 5 = 31.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// The month is carried into the year first: month 13 of 2023 becomes January 2024, month 0
// December of the year before.
int64_t CivilToSeconds(const Civil& c) {
  const int64_t m0 = c.month - 1;
  const int64_t y = c.year + FloorDiv(m0, 12);
  const int64_t m = m0 - FloorDiv(m0, 12) * 12 + 1;
  // Counting from the first of the month lets the day run over: day 31 of April is 30 days after 1
  // April, so 1 May.
  const int64_t days = DaysFromCivil(y, m, 1) + c.day - 1;
  return days * kDay + c.hour * 3600 + c.minute * 60 + c.second;
}

Civil SecondsToCivil(int64_t s) {
  const int64_t days = FloorDiv(s, kDay);
  const int64_t rem = s - days * kDay;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Removes the leap days before dividing; the last term keeps the final day of the 400-year era,
  // 146096, in year 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = rem / 3600;
  c.minute = rem / 60 % 60;
  c.second = rem % 60;
  c.weekday = static_cast<int>(days + 4 - FloorDiv(days + 4, 7) * 7);
  return c;
}

// A POSIX TZ rule: standard offset, and optionally a daylight offset with
// the two yearly change dates.
struct PosixRule {
  struct Date {
    char kind = 'M';  // 'J' (1..365, no 29 Feb), 'N' (0..365), 'M' (month.week.day)
    int n = 0, month = 0, week = 0, day = 0;
    int64_t time = 7200;  // local seconds after midnight
  };
  int64_t std_offset = 0;  // east of UTC
  bool has_dst = false;
  int64_t dst_offset = 0;
  Date start, end;

  int64_t DayOfYear(int64_t year, const Date& d) const {
    // J60 is 1 March in any year: index 59 in a common year, 60 in a leap year.
    if (d.kind == 'J') return d.n - 1 + (IsLeap(year) && d.n >= 60);
    if (d.kind == 'N') return d.n;
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int64_t first = DaysFromCivil(year, d.month, 1);
    const int64_t first_wday = first + 4 - FloorDiv(first + 4, 7) * 7;
    // M3.2.0 in 2024: 1 March is a Friday (5), so (0 - 5 + 7) % 7 + 7 = 9, the 10th.
    int64_t day = (d.day - first_wday + 7) % 7 + 7 * (d.week - 1);
    // Week 5 means the last such weekday, so a day past the month's end steps back a week.
    const int64_t len = kMonthDays[d.month - 1] + (d.month == 2 && IsLeap(year));
    while (day >= len) day -= 7;
    return first + day - DaysFromCivil(year, 1, 1);
  }

  // The date's time is read on the clock in force before the change: 02:00 with offset -18000 is
  // 07:00 UTC.
  int64_t ChangeAt(int64_t year, const Date& d, int64_t offset_before) const {
    return (DaysFromCivil(year, 1, 1) + DayOfYear(year, d)) * kDay + d.time - offset_before;
  }

  int64_t OffsetAt(int64_t t) const {
    if (!has_dst) return std_offset;
    const int64_t year = SecondsToCivil(t + std_offset).year;
    const int64_t on = ChangeAt(year, start, std_offset);
    const int64_t off = ChangeAt(year, end, dst_offset);
    // Where daylight time spans the new year, as in southern zones, on comes after off, and the
    // test is for lying outside the standard stretch.
    const bool dst = on < off ? (t >= on && t < off) : !(t >= off && t < on);
    return dst ? dst_offset : std_offset;
  }
};

// times and offsets run in parallel. With no changes listed, the rule, if there is one, covers the
// whole time line.
struct Zone::Rules {
  std::vector<int64_t> times;     // instants of the changes, ascending
  std::vector<int32_t> offsets;   // offset from times[i] on
  int32_t initial_offset = 0;     // before the first change
  bool has_rule = false;          // after the last change
  PosixRule rule;
};

namespace {

// Parses the POSIX rule grammar; returns false on malformed text.
class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  // On failure r may be half filled; the callers use it only after success.
  bool Parse(PosixRule& r) {
    if (!Name()) return false;
    int64_t off;
    if (!Offset(off)) return false;
    // POSIX counts offsets west of UTC: EST5 becomes -18000.
    r.std_offset = -off;
    if (Done()) return true;
    r.has_dst = true;
    if (!Name()) return false;
    r.dst_offset = r.std_offset + 3600;
    if (!Done() && Peek() != ',') {
      if (!Offset(off)) return false;
      r.dst_offset = -off;
    }
    if (Done()) {  // no dates: the customary US rule
      r.start = {'M', 0, 3, 2, 0, 7200};
      r.end = {'M', 0, 11, 1, 0, 7200};
      return true;
    }
    if (!Eat(',') || !DateRule(r.start) || !Eat(',') || !DateRule(r.end)) return false;
    return Done();
  }

 private:
  bool Done() const { return i_ >= s_.size(); }
  // The NUL at the end fails the letter and digit tests, so callers need no bounds check.
  char Peek() const { return Done() ? '\0' : s_[i_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // In the bracket form the 5 counts both brackets: <+03> just passes.
  bool Name() {
    size_t start = i_;
    if (Eat('<')) {
      while (!Done() && Peek() != '>') ++i_;
      return Eat('>') && i_ - start >= 5;
    }
    while (IsAlpha(Peek())) ++i_;
    return i_ - start >= 3;
  }

  // max is checked after each digit, so a long run of digits cannot overflow v.
  bool Number(int64_t& v, int64_t max) {
    if (!IsDigit(Peek())) return false;
    v = 0;
    while (IsDigit(Peek())) {
      v = v * 10 + (s_[i_++] - '0');
      if (v > max) return false;
    }
    return true;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  bool Offset(int64_t& secs) {
    int64_t sign = 1;
    if (Eat('-')) sign = -1;
    else Eat('+');
    int64_t h, m = 0, sec = 0;
    if (!Number(h, 167)) return false;
    if (Eat(':')) {
      if (!Number(m, 59)) return false;
      if (Eat(':') && !Number(sec, 59)) return false;
    }
    secs = sign * (h * 3600 + m * 60 + sec);
    return true;
  }

  bool DateRule(PosixRule::Date& d) {
    int64_t a, b, c;
    if (Eat('J')) {
      if (!Number(a, 365) || a < 1) return false;
      d = {'J', static_cast<int>(a), 0, 0, 0, 7200};
    } else if (Eat('M')) {
      if (!Number(a, 12) || a < 1 || !Eat('.') || !Number(b, 5) || b < 1 || !Eat('.') || !Number(c, 6)) return false;
      d = {'M', 0, static_cast<int>(a), static_cast<int>(b), static_cast<int>(c), 7200};
    } else {
      if (!Number(a, 365)) return false;
      d = {'N', static_cast<int>(a), 0, 0, 0, 7200};
    }
    // Replaces the default of 02:00; a sign is allowed, so /-1 is 23:00 the day before.
    if (Eat('/')) return Offset(d.time);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Big-endian reads that check the remaining length first; a failed read leaves the position where
// it was.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool Skip(size_t n) {
    if (d_.size() - p_ < n) return false;
    p_ += n;
    return true;
  }
  bool U32(uint32_t& v) {
    if (d_.size() - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(d_[p_++]);
    return true;
  }
  bool I64(int64_t& v) {
    if (d_.size() - p_ < 8) return false;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = u << 8 | static_cast<unsigned char>(d_[p_++]);
    v = static_cast<int64_t>(u);
    return true;
  }
  bool U8(uint8_t& v) {
    if (p_ >= d_.size()) return false;
    v = static_cast<unsigned char>(d_[p_++]);
    return true;
  }
  size_t pos() const { return p_; }
  std::string_view rest() const { return d_.substr(p_); }

 private:
  std::string_view d_;
  size_t p_ = 0;
};

struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;
};

bool Header(Reader& r, char& version, Counts& c) {
  std::string_view magic = r.rest().substr(0, 4);
  if (magic != "TZif" || !r.Skip(4)) return false;
  uint8_t v;
  if (!r.U8(v) || !r.Skip(15)) return false;
  version = static_cast<char>(v);
  return r.U32(c.isut) && r.U32(c.isstd) && r.U32(c.leap) && r.U32(c.time) && r.U32(c.type) &&
         r.U32(c.chars) && c.type > 0;
}

// The 32-bit block is skipped by its computed size, then a second header leads the 64-bit block. z
// is written only once that block has been read in full.
Error ParseTzif(std::string_view data, Zone::Rules& z) {
  const Error bad(ErrorKind::kDecode, "malformed zone file");
  Reader r(data);
  char version;
  Counts c;
  if (!Header(r, version, c)) return bad;
  if (version < '2') return Error(ErrorKind::kDecode, "zone file without 64-bit data");
  // Per item: a 4-byte time plus a 1-byte index, 6 bytes per type, 8 per leap entry. The 64-bit
  // sum cannot wrap.
  const uint64_t v1 = uint64_t{c.time} * 5 + uint64_t{c.type} * 6 + c.chars + uint64_t{c.leap} * 8 + c.isstd + c.isut;
  if (!r.Skip(v1) || !Header(r, version, c)) return bad;
  std::vector<int64_t> times(c.time);
  std::vector<uint8_t> idx(c.time);
  for (auto& t : times)
    if (!r.I64(t)) return bad;
  // Checking each index here keeps the type_offsets lookup below in range.
  for (auto& i : idx)
    if (!r.U8(i) || i >= c.type) return bad;
  std::vector<int32_t> type_offsets(c.type);
  for (auto& off : type_offsets) {
    uint32_t u;
    uint8_t dst, abbr;
    if (!r.U32(u) || !r.U8(dst) || !r.U8(abbr)) return bad;
    off = static_cast<int32_t>(u);
  }
  if (!r.Skip(c.chars + uint64_t{c.leap} * 12 + c.isstd + c.isut)) return bad;
  z.times = std::move(times);
  z.offsets.clear();
  for (uint8_t i : idx) z.offsets.push_back(type_offsets[i]);
  z.initial_offset = type_offsets[0];
  std::string_view footer = r.rest();
  // A missing or unparsable footer is no error: the last listed offset then goes on.
  if (footer.size() >= 2 && footer[0] == '\n') {
    footer.remove_prefix(1);
    footer = footer.substr(0, footer.find('\n'));
    if (!footer.empty() && RuleParser(footer).Parse(z.rule)) z.has_rule = true;
  }
  return Ok();
}

}  // namespace

Zone::Zone() : rules_(std::make_shared<Rules>()) {}

Result<Zone> Zone::Load(std::string_view name) {
  std::string path;
  if (!name.empty() && name[0] == '/') {
    path = name;
  } else {
    if (name.empty() || name.find("..") != std::string_view::npos) {
      return Error(ErrorKind::kRefused, "invalid zone name");
    }
    const std::string_view dir = env::Lookup("TZDIR");
    path = std::string(dir.empty() ? "/usr/share/zoneinfo" : dir) + "/" + std::string(name);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(ErrorKind::kIo, "cannot read zone file " + path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rules = std::make_shared<Rules>();
  if (Error e = ParseTzif(data, *rules)) return e.WithMessage(e.message() + ": " + path);
  return Zone(std::move(rules));
}

// With no table, the rule applies to past instants too.
Result<Zone> Zone::FromRule(std::string_view rule) {
  auto rules = std::make_shared<Rules>();
  if (!RuleParser(rule).Parse(rules->rule)) return Error(ErrorKind::kDecode, "invalid zone rule");
  rules->has_rule = true;
  return Zone(std::move(rules));
}

Zone Zone::Local() {
  // An empty TZ is UTC; only an unset one means the host's zone.
  const std::optional<std::string_view> tz = env::Find("TZ");
  if (!tz) {
    auto z = Load("/etc/localtime");
    return z.ok() ? z.value : Zone();
  }
  std::string_view name = *tz;
  const bool file_only = !name.empty() && name[0] == ':';
  if (file_only) name.remove_prefix(1);
  if (name.empty()) return Zone();
  // The file wins when a text is both a zone name and a rule.
  if (auto z = Load(name); z.ok()) return z.value;
  if (!file_only) {
    if (auto z = FromRule(name); z.ok()) return z.value;
  }
  return Zone();
}

int64_t Zone::OffsetAt(int64_t t) const {
  const Rules& z = *rules_;
  if (z.times.empty() || t >= z.times.back()) {
    if (z.has_rule) return z.rule.OffsetAt(t);
    return z.times.empty() ? z.initial_offset : z.offsets.back();
  }
  // Finds the first change after t; the entry before it is in force, so a change counts from its
  // own instant.
  auto it = std::upper_bound(z.times.begin(), z.times.end(), t);
  if (it == z.times.begin()) return z.initial_offset;
  return z.offsets[static_cast<size_t>(it - z.times.begin()) - 1];
}

Civil Zone::ToLocal(int64_t t) const { return SecondsToCivil(t + OffsetAt(t)); }

int64_t Zone::FromLocal(const Civil& c) const {
  const int64_t local = CivilToSeconds(c);
  // Offsets never reach a day, so the offsets a day either side bound the
  // candidates around one change.
  const int64_t before = OffsetAt(local - kDay);
  const int64_t after = OffsetAt(local + kDay);
  // Away from a change both candidates are equal. With EST5EDT, 02:30 in the spring gap gives
  // 07:30 and 06:30 UTC; neither passes its check, and t1 is 03:30 daylight time.
  const int64_t t1 = local - before, t2 = local - after;
  const bool ok1 = OffsetAt(t1) == before, ok2 = OffsetAt(t2) == after;
  // In autumn 01:30 gives 05:30 and 06:30 UTC, both valid; the earlier is taken.
  if (ok1 && ok2) return std::min(t1, t2);
  if (ok2) return t2;
  return t1;
}

}  // namespace sdsync::cron
