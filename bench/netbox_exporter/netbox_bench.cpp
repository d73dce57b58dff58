// NetBox source benchmarks, driven by bench/netbox_bench.sh: the page
// decoder alone on a real page in memory, and one whole NetboxTargets run
// against a loopback fake NetBox.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "netbox_exporter/netbox_exporter.h"
#include "netbox_exporter/netbox_exporter_internal.h"
#include "platform/metrics/endpoint.h"
#include "telemetry/telemetry.h"

namespace {

std::string PageBytes() {
  const char* path = std::getenv("NB_BENCH_PAGE");
  if (path == nullptr) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// As a walk decodes: one decoder reused, the body appended in 16 KiB pieces.
void BM_DecodePage(benchmark::State& state) {
  const std::string body = PageBytes();
  if (body.empty()) return state.SkipWithError("NB_BENCH_PAGE not set");
  sdsync::netbox::PageDecoder decoder;
  for (auto _ : state) {
    decoder.Clear();
    for (size_t i = 0; i < body.size(); i += 16384) decoder.Append(std::string_view(body).substr(i, 16384));
    sdsync::netbox::GetDevices page;
    if (decoder.Decode(&page)) return state.SkipWithError("page does not decode");
    benchmark::DoNotOptimize(page.Results.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * body.size()));
}
BENCHMARK(BM_DecodePage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decoder alone: the body already gathered, decoded again and again.
void BM_DecodeGatheredPage(benchmark::State& state) {
  const std::string body = PageBytes();
  if (body.empty()) return state.SkipWithError("NB_BENCH_PAGE not set");
  sdsync::netbox::PageDecoder decoder;
  decoder.Append(body);
  for (auto _ : state) {
    sdsync::netbox::GetDevices page;
    if (decoder.Decode(&page)) return state.SkipWithError("page does not decode");
    benchmark::DoNotOptimize(page.Results.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * body.size()));
}
BENCHMARK(BM_DecodeGatheredPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same page read the way pages above 16 MiB are (on demand), and with
// four netbox.labels read too (both ways): what those options cost.
void BM_PageRead(benchmark::State& state, bool on_demand, bool labels) {
  const std::string body = PageBytes();
  if (body.empty()) return state.SkipWithError("NB_BENCH_PAGE not set");
  sdsync::netbox::DecodeOptions options;
  if (labels) options.label_fields = {"role.slug", "tenant.name", "tags", "custom_fields.owner"};
  sdsync::netbox::PageDecoder decoder(options);
  decoder.Append(body);
  sdsync::netbox::SetDomPageBytesForTesting(on_demand ? 0 : sdsync::netbox::kDomPageBytes);
  for (auto _ : state) {
    sdsync::netbox::GetDevices page;
    if (decoder.Decode(&page)) return state.SkipWithError("page does not decode");
    benchmark::DoNotOptimize(page.Results.data());
  }
  sdsync::netbox::SetDomPageBytesForTesting(sdsync::netbox::kDomPageBytes);
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * body.size()));
}
BENCHMARK_CAPTURE(BM_PageRead, on_demand, true, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageRead, labels, false, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageRead, labels_on_demand, true, true)->Unit(benchmark::kMillisecond)->UseRealTime();

// 5 keys x 2 target files x 2 endpoints over the fake's 20 models.
void BM_NetboxTargets(benchmark::State& state) {
  const char* fqdn = std::getenv("NB_BENCH_FQDN");
  const char* out = std::getenv("NB_BENCH_OUT");
  if (fqdn == nullptr || out == nullptr) return state.SkipWithError("NB_BENCH_FQDN / NB_BENCH_OUT not set");
  sdsync::Config config;
  config.Netbox.Fqdn = fqdn;
  config.Netbox.Token = "0123456789abcdef0123456789abcdef01234567";
  config.Netbox.Fields = std::getenv("NB_BENCH_FIELDS") != nullptr;
  // The walk's settings, for bench/netbox_latency.sh.
  if (const char* v = std::getenv("NB_BENCH_PAGE_SIZE")) config.Netbox.PageSize = std::atoll(v);
  if (const char* v = std::getenv("NB_BENCH_PARALLEL")) config.Netbox.Parallel = std::atoll(v);
  config.Netbox.Cursor = std::getenv("NB_BENCH_CURSOR") != nullptr;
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
  // NB_BENCH_METRICS=host:port: the service's endpoint on, as with
  // metrics.listen, for the script to scrape while the run goes on.
  std::unique_ptr<sdsync::metrics::Endpoint> endpoint;
  if (const char* listen = std::getenv("NB_BENCH_METRICS")) {
    sdsync::telemetry::Enable({{sdsync::telemetry::Source::kNetbox, 0}});
    sdsync::metrics::EndpointOptions options;
    options.address = listen;
    options.metrics = sdsync::telemetry::Expose;
    options.not_ready = sdsync::telemetry::NotReadyReason;
    auto started = sdsync::metrics::Endpoint::Start(std::move(options));
    if (!started.ok()) return state.SkipWithError(started.error.message().c_str());
    endpoint = std::move(started.value);
  }
  for (auto _ : state) sdsync::netbox::NetboxTargets(config);
  state.SetLabel(std::string(simdjson::get_active_implementation()->name()));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // Every thread of the process, the endpoint's included.
  state.counters["cpu_s"] = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
BENCHMARK(BM_NetboxTargets)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The fetch and reduction alone, without the target files.
void BM_GetNetboxData(benchmark::State& state) {
  const char* fqdn = std::getenv("NB_BENCH_FQDN");
  if (fqdn == nullptr) return state.SkipWithError("NB_BENCH_FQDN not set");
  sdsync::Config config;
  config.Netbox.Fqdn = fqdn;
  config.Netbox.Token = "0123456789abcdef0123456789abcdef01234567";
  for (auto _ : state) benchmark::DoNotOptimize(sdsync::netbox::GetNetboxData(config).size());
}
BENCHMARK(BM_GetNetboxData)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
