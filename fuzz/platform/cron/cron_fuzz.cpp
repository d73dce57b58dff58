// Parses arbitrary expressions and searches the next time of accepted ones
// from a reference taken from the input, in UTC and in a zone with changes;
// checks that a found time lies after the reference.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/cron/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sdsync::cron;
  int64_t offset = 0;
  if (size >= 4) {
    uint32_t v;
    std::memcpy(&v, data, 4);
    offset = static_cast<int64_t>(v) * 4;  // about 540 years of seconds
    data += 4;
    size -= 4;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto schedule = ParseExpression(text);
  if (!schedule.ok()) {
    if (schedule.error.message().empty()) std::abort();
    return 0;
  }
  static const Zone zones[] = {Zone(), Zone::Load("America/New_York").value};
  // From about 1701 to 2241.
  const Time ref = Time(std::chrono::seconds(-8500000000LL + offset)) + std::chrono::milliseconds(offset % 1000);
  for (const Zone& zone : zones) {
    auto next = NextTime(schedule.value, ref, zone);
    if (next && *next <= ref) std::abort();
  }
  return 0;
}
