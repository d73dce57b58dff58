// The CSV reader alone: 50 MB of 500,000 rows written from memory through the
// pipe in 64 KB payloads by a writer thread, rows read and dropped, so the
// figure excludes building device records.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/csv/csv.h"
#include "platform/pipe/pipe.h"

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

void BM_ReadRowsThroughPipe(benchmark::State& state) {
  const std::string& text = Text();
  size_t rows = 0;
  for (auto _ : state) {
    sdsync::pipe::Pipe p;
    std::thread writer([&] {
      for (size_t at = 0; at < text.size(); at += 64 * 1024)
        if (!p.Write(std::string_view(text).substr(at, 64 * 1024)).ok()) break;
      p.CloseWrite();
    });
    sdsync::csv::Reader reader(p);
    std::vector<std::string> row;
    rows = 0;
    while (reader.Read(row).value) ++rows;
    p.CloseRead();
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_ReadRowsThroughPipe)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
