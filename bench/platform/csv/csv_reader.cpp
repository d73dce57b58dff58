// The CSV reader alone: 50 MB of 500,000 rows handed over from memory in
// 64 KB reads, rows read and dropped, so the figure excludes building device
// records.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/csv/csv.h"
#include "platform/io/byte_source.h"

namespace {

const std::string& Text() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < 500000; ++i) {
      std::string row = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                        std::to_string(i & 255) + ",device-" + std::to_string(i) + ",eu-west-1a,team-email,rack-7,";
      row.append(99 - row.size(), 'x');
      t += row + "\n";
    }
    return t;
  }();
  return text;
}

void BM_ReadRows(benchmark::State& state) {
  const std::string& text = Text();
  size_t rows = 0;
  for (auto _ : state) {
    sdsync::io::StringSource source(text, 64 * 1024);
    sdsync::csv::Reader reader(source);
    std::vector<std::string> row;
    rows = 0;
    while (reader.Read(row).value) ++rows;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_ReadRows)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
