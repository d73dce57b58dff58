// The time of a refused basic auth check at bcrypt cost 10: a wrong
// password for a known user against any password for an unknown one (the
// goal: the same), and a wrong password differing in its first against its
// last byte; and an accepted check the first time (a new configuration
// each time) against again (the match remembered).
#include <crypt.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/metrics/web_config.h"

namespace {

std::shared_ptr<sdsync::metrics::WebConfig> Users() {
  auto web = std::make_shared<sdsync::metrics::WebConfig>();
  for (const char* user : {"alice", "prometheus"}) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt);
    web->users[user] = crypt_rn("correct horse battery", salt, &data, sizeof data);
  }
  return web;
}

void Check(benchmark::State& state, const char* user, const char* password) {
  static const auto web = Users();
  for (auto _ : state) benchmark::DoNotOptimize(sdsync::metrics::CheckPassword(*web, user, password));
}

BENCHMARK_CAPTURE(Check, known_user_wrong_first_byte, "prometheus", "Xorrect horse battery")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Check, known_user_wrong_last_byte, "prometheus", "correct horse batterX")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Check, unknown_user, "nobody", "correct horse battery")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Check, right_password_again, "prometheus", "correct horse battery")->Unit(benchmark::kMillisecond);

void RightPasswordFirstTime(benchmark::State& state) {
  static const auto users = Users()->users;
  for (auto _ : state) {
    state.PauseTiming();
    sdsync::metrics::WebConfig web;
    web.users = users;
    state.ResumeTiming();
    benchmark::DoNotOptimize(sdsync::metrics::CheckPassword(web, "prometheus", "correct horse battery"));
  }
}
BENCHMARK(RightPasswordFirstTime)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
