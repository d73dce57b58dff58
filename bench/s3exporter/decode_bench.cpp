// Decoding speed and memory: a 50 MB CSV of 500,000 rows and a 50 MB JSON
// inventory, written from memory through the pipe by a writer thread in
// 64 KB payloads. Counters: MB/s (bytes_per_second), the heap peak during
// one decoding and the heap the decoded records keep afterwards. The records
// are fresh memory each run: where page faults are dear (virtual machines),
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1 separates the decoding's own speed.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "s3exporter/decode.h"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void Count(void* p) {
  const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Count(p);
  return p;
}
// The counting new above takes its memory from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr size_t kTarget = 50u * 1000 * 1000;

std::string Padded(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), 'x');
  return s;
}

const std::string& CsvText() {
  static const std::string text = [] {
    constexpr int kRows = 500000;
    std::string t;
    t.reserve(kTarget + 1000);
    const size_t per_row = kTarget / kRows;
    for (int i = 0; i < kRows; ++i) {
      std::string row = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                        std::to_string(i & 255) + ",device-" + std::to_string(i) + ",eu-west-1a,team-email,rack-7,";
      t += Padded(row, per_row - 1) + "\n";
    }
    return t;
  }();
  return text;
}

const std::string& JsonText() {
  static const std::string text = [] {
    std::string t = "{";
    int i = 0;
    for (int g = 0; t.size() < kTarget; ++g) {
      t += (g ? ",\n\"group-" : "\"group-") + std::to_string(g) + "\": [";
      for (int d = 0; d < 1000; ++d, ++i) {
        t += d ? "," : "";
        t += "{\"ip\": \"10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
             std::to_string(i & 255) + "\", \"Name\": \"device-" + std::to_string(i) +
             "\", \"zone\": \"eu-west-1a\", \"notificationtype\": \"team-email\", \"hostname\": \"host-" +
             std::to_string(i) + ".example\"}";
      }
      t += "]";
    }
    return t + "}\n";
  }();
  return text;
}

// through_pipe false: the decoder reads the text straight from memory, which
// shows its own speed apart from the hand-over between the two threads.
void Decode(benchmark::State& state, const std::string& text, sdsync::DecodedInventory (*decode)(sdsync::pipe::ByteSource&),
            bool through_pipe) {
  size_t records = 0;
  long long peak = 0, kept = 0;
  for (auto _ : state) {
    const long long base = g_live.load();
    g_peak.store(base);
    if (!through_pipe) {
      sdsync::pipe::StringSource src(text, 64 * 1024);
      sdsync::DecodedInventory d = decode(src);
      kept = g_live.load() - base;
      peak = g_peak.load() - base;
      records = d.records.size();
      benchmark::DoNotOptimize(d.records.data());
    } else {
      sdsync::pipe::Pipe p;
      std::thread writer([&] {
        constexpr size_t kPayload = 64 * 1024;
        for (size_t at = 0; at < text.size(); at += kPayload)
          if (!p.Write(std::string_view(text).substr(at, kPayload)).ok()) break;
        p.CloseWrite();
      });
      sdsync::DecodedInventory d = decode(p);
      p.CloseRead();
      writer.join();
      kept = g_live.load() - base;
      peak = g_peak.load() - base;
      records = d.records.size();
      if (d.unreadable) state.SkipWithError("unreadable");
      benchmark::DoNotOptimize(d.records.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["records"] = static_cast<double>(records);
  state.counters["text_MB"] = text.size() / 1e6;
  state.counters["peak_heap_MB"] = peak / 1e6;
  state.counters["records_heap_MB"] = kept / 1e6;
  state.counters["overhead_MB"] = (peak - kept) / 1e6;
}

void BM_DecodeCSV(benchmark::State& state) { Decode(state, CsvText(), sdsync::DecodeCSVInventory, state.range(0)); }
void BM_DecodeJSON(benchmark::State& state) { Decode(state, JsonText(), sdsync::DecodeJSONInventory, state.range(0)); }

BENCHMARK(BM_DecodeCSV)->ArgName("pipe")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DecodeJSON)->ArgName("pipe")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
