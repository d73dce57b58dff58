// Time zones for schedule evaluation: UTC offsets read from the system's
// zone files (or a POSIX TZ rule), and conversion between instants and local
// wall-clock time, without touching the process-wide TZ state.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/status/status.h"

namespace sdsync::cron {

// A local date and time of day; fields may be out of range on input to
// Zone::FromLocal, which normalises them (31 April is 1 May).
struct Civil {
  int64_t year = 1970;
  int64_t month = 1;  // 1..12
  int64_t day = 1;    // 1..31
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  int weekday = 4;  // 0 Sunday .. 6 Saturday; output only
};

// Seconds since the epoch of the civil time read as UTC (normalising).
int64_t CivilToSeconds(const Civil& c);
Civil SecondsToCivil(int64_t s);

class Zone {
 public:
  struct Rules;

  // UTC.
  Zone();
  // A name of the zone database ("Europe/Berlin"), or an absolute path to a
  // zone file.
  static Result<Zone> Load(std::string_view name);
  // A POSIX TZ rule such as "EST5EDT,M3.2.0,M11.1.0".
  static Result<Zone> FromRule(std::string_view rule);
  // The process's local zone, found from TZ the way the C library does
  // (unset: /etc/localtime; empty or unreadable: UTC).
  static Zone Local();

  // Offset east of UTC, in seconds, at instant t (seconds since the epoch).
  int64_t OffsetAt(int64_t t) const;
  Civil ToLocal(int64_t t) const;
  // The instant of local time c. A time skipped by a forward change is read
  // with the offset before the change (so 02:30 in a 02:00-03:00 gap is
  // 03:30); a time that occurs twice is its earlier occurrence.
  int64_t FromLocal(const Civil& c) const;

 private:
  explicit Zone(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}
  std::shared_ptr<const Rules> rules_;
};

}  // namespace sdsync::cron
