// Cost of the next-time search for a few expressions, and proof that an
// idle scheduler does not wake: one entry due in an hour, watched for 5 s.
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/cron/scheduler.h"

namespace {

using sdsync::cron::Time;

struct Case {
  const char* expr;
  const char* zone;  // nullptr: UTC
};

const Case kCases[] = {
    {"*/30 * * * *", nullptr},
    {"0 5/15 * * * *", nullptr},
    {"0 0 0 1-7 * mon", nullptr},
    {"@every 90s", nullptr},
    {"0 30 2 * * *", "America/New_York"},  // across the spring gap
    {"0 0 0 29 2 *", nullptr},             // years ahead
    {"0 0 0 30 2 *", nullptr},             // never: the whole five years
};

void BM_NextTime(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  const auto schedule = sdsync::cron::ParseExpression(c.expr).value;
  const sdsync::cron::Zone zone = c.zone ? sdsync::cron::Zone::Load(c.zone).value : sdsync::cron::Zone();
  // 2024-03-09T17:00:00Z, the day before the New York spring change.
  const Time ref = Time(std::chrono::seconds(1710003600));
  for (auto _ : state) {
    benchmark::DoNotOptimize(sdsync::cron::NextTime(schedule, ref, zone));
  }
  state.SetLabel(std::string(c.expr) + (c.zone ? std::string(" ") + c.zone : ""));
}
BENCHMARK(BM_NextTime)->DenseRange(0, sizeof kCases / sizeof kCases[0] - 1);

void BM_ParseExpression(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(sdsync::cron::ParseExpression("0 5/15 1,3-5,20-23/2 */10 feb-APR/2 mon-fri"));
  }
}
BENCHMARK(BM_ParseExpression);

void BM_IdleSchedulerWakeUps(benchmark::State& state) {
  for (auto _ : state) {
    sdsync::cron::Scheduler scheduler{sdsync::cron::Zone()};
    if (const sdsync::Error e = scheduler.Register("@every 1h", [] {})) {
      state.SkipWithError(e.message().c_str());
      break;
    }
    scheduler.Launch();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto wake_ups = scheduler.wake_ups();
    scheduler.Stop();
    state.counters["wake_ups_in_5s"] = static_cast<double>(wake_ups);
    if (wake_ups != 0) state.SkipWithError("idle scheduler woke up");
  }
}
BENCHMARK(BM_IdleSchedulerWakeUps)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
