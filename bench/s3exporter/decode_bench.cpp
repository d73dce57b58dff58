// Decoding speed and memory: a 50 MB CSV of 500,000 rows and a 50 MB JSON
// inventory, handed over from memory in 64 KB payloads, beside the floors
// measured in the same run: one memcpy of the text, the bare hand-over, and
// the CSV reader with rows dropped.
// Counters: MB/s (bytes_per_second), page faults per decoding, and resident
// memory: the peak during one decoding and what the records keep afterwards,
// both over the resident size before it (peak RSS is reset per decoding).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/csv/csv.h"
#include "s3exporter/decode.h"

namespace {

constexpr size_t kTarget = 50u * 1000 * 1000;
constexpr size_t kPayload = 64 * 1024;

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

// Resident kB, "VmRSS:" or "VmHWM:" (the peak).
long StatusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

void ResetPeakRSS() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Holds the latest decoding's records, so they are alive when measured; the
// untimed start of the next iteration releases them.
std::vector<sdsync::Labels> g_records;

// Runs read(source) once per iteration, the text handed over from memory in
// payload-sized reads. read returns
// the number of items it made.
template <class Read>
void Run(benchmark::State& state, const std::string& text, const char* items, Read read) {
  size_t count = 0;
  long peak_kb = 0, kept_kb = 0;
  const long faults_before = MinorFaults();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<sdsync::Labels>().swap(g_records);
    const long base_kb = StatusKB("VmRSS:");
    ResetPeakRSS();
    state.ResumeTiming();
    sdsync::io::StringSource src(text, kPayload);
    count = read(src, state);
    state.PauseTiming();
    peak_kb = StatusKB("VmHWM:") - base_kb;
    kept_kb = StatusKB("VmRSS:") - base_kb;
    state.ResumeTiming();
  }
  std::vector<sdsync::Labels>().swap(g_records);
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * text.size()));
  state.counters[items] = static_cast<double>(count);
  state.counters["faults"] = static_cast<double>(MinorFaults() - faults_before) / static_cast<double>(state.iterations());
  state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1e3;
  state.counters["kept_rss_MB"] = static_cast<double>(kept_kb) / 1e3;
}

template <sdsync::s3::DecodedInventory (*Decode)(sdsync::io::ByteSource&)>
size_t DecodeInto(sdsync::io::ByteSource& src, benchmark::State& state) {
  sdsync::s3::DecodedInventory d = Decode(src);
  if (!d.ok()) state.SkipWithError("unreadable");
  g_records = std::move(d.value);
  return g_records.size();
}

void BM_DecodeCSV(benchmark::State& state) {
  Run(state, CsvText(), "records", DecodeInto<sdsync::s3::DecodeCSVInventory>);
}
void BM_DecodeJSON(benchmark::State& state) {
  Run(state, JsonText(), "records", DecodeInto<sdsync::s3::DecodeJSONInventory>);
}

// Floors. The CSV reader with each row dropped.
void BM_ReadCSVRows(benchmark::State& state) {
  Run(state, CsvText(), "rows", [](sdsync::io::ByteSource& src, benchmark::State&) {
    sdsync::csv::Reader reader(src);
    std::vector<std::string> row;
    size_t rows = 0;
    while (reader.Read(row).value) ++rows;
    return rows;
  });
}

// The bytes taken in 64 KB reads and dropped.
void BM_Drain(benchmark::State& state) {
  Run(state, CsvText(), "reads", [](sdsync::io::ByteSource& src, benchmark::State&) {
    std::vector<char> buf(kPayload);
    size_t reads = 0;
    while (src.Read(buf.data(), buf.size()).value > 0) ++reads;
    return reads;
  });
}

// One copy of the text into memory touched before.
void BM_Memcpy(benchmark::State& state) {
  const std::string& text = CsvText();
  std::vector<char> to(text.size(), 1);
  for (auto _ : state) {
    std::memcpy(to.data(), text.data(), text.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * text.size()));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Drain)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ReadCSVRows)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DecodeCSV)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DecodeJSON)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
