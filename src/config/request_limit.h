// The whole-request time limit of the service's inventory requests, S3 and
// NetBox alike: each request (a key's every attempt, or one NetBox page) with
// its redirects and body ends within it. The tests shorten it.
#pragma once

#include <atomic>

namespace sdsync {

inline constexpr long kRequestTimeLimitMs = 10 * 60 * 1000;

namespace detail {
inline std::atomic<long> request_time_limit_for_testing_ms{0};
}  // namespace detail

inline long RequestTimeLimitMs() {
  const long ms = detail::request_time_limit_for_testing_ms.load();
  return ms > 0 ? ms : kRequestTimeLimitMs;
}

// 0 restores kRequestTimeLimitMs.
inline void SetRequestTimeLimitMsForTesting(long ms) { detail::request_time_limit_for_testing_ms = ms; }

}  // namespace sdsync
