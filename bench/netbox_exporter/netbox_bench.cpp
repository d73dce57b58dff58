// NetBox source benchmarks, driven by bench/netbox_bench.sh: the page
// decoder alone on a real page in memory (whole and in pieces through the
// pipe), and one whole NetboxTargets run against a loopback fake NetBox.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "netbox_exporter/netbox_exporter.h"
#include "netbox_exporter/page_decoder.h"

namespace {

std::string PageBytes() {
  const char* path = std::getenv("NB_BENCH_PAGE");
  if (path == nullptr) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_DecodePage(benchmark::State& state) {
  const std::string body = PageBytes();
  if (body.empty()) return state.SkipWithError("NB_BENCH_PAGE not set");
  for (auto _ : state) {
    sdsync::GetDevices page;
    if (sdsync::DecodePage(body, &page)) return state.SkipWithError("page does not decode");
    benchmark::DoNotOptimize(page.Results.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodePage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes handed over in 16 KiB pieces, as the transfer hands them.
void BM_DecodePageThroughPipe(benchmark::State& state) {
  const std::string body = PageBytes();
  if (body.empty()) return state.SkipWithError("NB_BENCH_PAGE not set");
  for (auto _ : state) {
    sdsync::BodyPipe pipe;
    sdsync::GetDevices page;
    sdsync::Error err;
    std::thread decoder([&] { err = sdsync::DecodePageFrom(pipe, &page); });
    for (size_t i = 0; i < body.size(); i += 16384) pipe.Push(std::string_view(body).substr(i, 16384));
    pipe.Close();
    decoder.join();
    if (err) return state.SkipWithError("page does not decode");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodePageThroughPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// 5 keys x 2 target files x 2 endpoints over the fake's 20 models.
void BM_NetboxTargets(benchmark::State& state) {
  const char* fqdn = std::getenv("NB_BENCH_FQDN");
  const char* out = std::getenv("NB_BENCH_OUT");
  if (fqdn == nullptr || out == nullptr) return state.SkipWithError("NB_BENCH_FQDN / NB_BENCH_OUT not set");
  sdsync::Config config;
  config.Netbox.Fqdn = fqdn;
  config.Netbox.Token = "0123456789abcdef0123456789abcdef01234567";
  sdsync::Endpoint node{{"", ""}, {":9100", ""}, {{"job", "node"}}};
  sdsync::Endpoint ping{{"icmp://", ""}, {"", ""}, {{"job", "ping"}}};
  for (int k = 0; k < 5; ++k) {
    sdsync::NetboxKey key;
    for (int m = 0; m < 4; ++m) key.Models.push_back("model-" + std::string(m * 5 + k < 10 ? "0" : "") +
                                                     std::to_string(m * 5 + k));
    for (int f = 0; f < 2; ++f)
      key.Targets.push_back(sdsync::TargetFile{"key" + std::to_string(k) + "-" + std::to_string(f) + ".json", out,
                                               {node, ping}});
    config.Netbox.Key.push_back(std::move(key));
  }
  for (auto _ : state) sdsync::NetboxTargets(config);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_NetboxTargets)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The fetch and reduction alone, without the target files.
void BM_GetNetboxData(benchmark::State& state) {
  const char* fqdn = std::getenv("NB_BENCH_FQDN");
  if (fqdn == nullptr) return state.SkipWithError("NB_BENCH_FQDN not set");
  sdsync::Config config;
  config.Netbox.Fqdn = fqdn;
  config.Netbox.Token = "0123456789abcdef0123456789abcdef01234567";
  for (auto _ : state) benchmark::DoNotOptimize(sdsync::GetNetboxData(config).size());
}
BENCHMARK(BM_GetNetboxData)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
