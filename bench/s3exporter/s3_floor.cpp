// S3 source benchmarks, driven by bench/s3_bench.sh against the loopback fake:
// the floor of one S3 run (fetching and decoding the event stream with the
// payloads dropped, and one write of the output bytes), and, to split the
// service's time, the fetch with the CSV decoding and a whole S3Targets run.
// Settings come from the AWS variables and S3_BENCH_* (see the script).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/aws/aws.h"
#include "s3exporter/decode.h"
#include "s3exporter/s3exporter.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The request S3Targets sends for the benchmark's CSV key.
std::unique_ptr<sdsync::aws::SelectStream> Select(benchmark::State& state) {
  auto loaded = sdsync::aws::LoadDefaultConfig();
  if (!loaded.ok()) {
    state.SkipWithError(loaded.error.message().c_str());
    return nullptr;
  }
  const sdsync::aws::S3Client client = sdsync::aws::NewS3Client(loaded.value, Env("S3_BENCH_REGION"));
  using sdsync::aws::SelectFormat;
  const sdsync::aws::SelectRequest request{Env("S3_BENCH_BUCKET"), Env("S3_BENCH_KEY"), "SELECT * FROM S3Object",
                                           "SQL", SelectFormat::kCsv, "USE", ",", "\n", SelectFormat::kCsv};
  auto response = sdsync::aws::SelectObjectContent(client, request);
  if (!response.ok()) {
    state.SkipWithError(response.error.message().c_str());
    return nullptr;
  }
  return std::move(response.value);
}

// CPU seconds of all the process's threads so far.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Peak RSS, and the CPU time since cpu_start, over every thread.
void Usage(benchmark::State& state, double cpu_start) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["cpu_s"] = CpuSeconds() - cpu_start;
}

// Request, then every event taken and dropped; the stream must reach End.
void BM_FetchAndDrain(benchmark::State& state) {
  const double cpu = CpuSeconds();
  size_t bytes = 0;
  for (auto _ : state) {
    auto stream = Select(state);
    if (!stream) return;
    sdsync::aws::Event event;
    bytes = 0;
    sdsync::Result<bool> next;
    while ((next = stream->Next(&event)).value)
      if (event.type == sdsync::aws::EventType::kRecords) bytes += event.payload.size();
    if (!next.ok()) return state.SkipWithError(next.error.message().c_str());
  }
  state.counters["records_MB"] = static_cast<double>(bytes) / 1e6;
  Usage(state, cpu);
}
BENCHMARK(BM_FetchAndDrain)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One write of the bytes of the service's target file (S3_BENCH_OUTPUT) to
// a new file beside it, as the service writes: open, one write, close.
void BM_WriteOutput(benchmark::State& state) {
  const std::string from = Env("S3_BENCH_OUTPUT");
  std::ifstream in(from, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.empty()) return state.SkipWithError("S3_BENCH_OUTPUT missing or empty");
  const std::string to = from + ".floor";
  const double cpu = CpuSeconds();
  for (auto _ : state) {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t done = 0;
    while (fd >= 0 && done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (fd < 0 || ::close(fd) != 0 || done != content.size()) return state.SkipWithError("write failed");
  }
  state.counters["cpu_s"] = CpuSeconds() - cpu;
  ::unlink(to.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * content.size()));
  state.counters["output_MB"] = static_cast<double>(content.size()) / 1e6;
}
BENCHMARK(BM_WriteOutput)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The floor's write, run as a fresh process: a buffer the size of the
// service's target file (S3_BENCH_OUTPUT) allocated and filled (its first-touch
// page faults included), then written to a new file beside it in one write.
void BM_FillAndWrite(benchmark::State& state) {
  struct stat st {};
  const std::string from = Env("S3_BENCH_OUTPUT");
  if (::stat(from.c_str(), &st) != 0 || st.st_size == 0) return state.SkipWithError("S3_BENCH_OUTPUT missing or empty");
  const size_t size = static_cast<size_t>(st.st_size);
  const std::string to = from + ".floor";
  const double cpu = CpuSeconds();
  for (auto _ : state) {
    std::unique_ptr<char[]> buffer(new char[size]);
    std::memset(buffer.get(), 'x', size);
    benchmark::DoNotOptimize(buffer.get());
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t done = 0;
    while (fd >= 0 && done < size) {
      const ssize_t n = ::write(fd, buffer.get() + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (fd < 0 || ::close(fd) != 0 || done != size) return state.SkipWithError("write failed");
  }
  state.counters["cpu_s"] = CpuSeconds() - cpu;
  ::unlink(to.c_str());
  state.counters["output_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_FillAndWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The fetch with the CSV decoding, as one key of S3Targets without its
// target files.
void BM_FetchAndDecode(benchmark::State& state) {
  const double cpu = CpuSeconds();
  size_t records = 0;
  for (auto _ : state) {
    auto stream = Select(state);
    if (!stream) return;
    sdsync::aws::SelectRecords source(*stream);
    const sdsync::s3::DecodedInventory inventory = sdsync::s3::DecodeCSVInventory(source);
    if (!inventory.ok() || source.Finish()) return state.SkipWithError("stream or CSV unreadable");
    records = inventory.value.size();
  }
  state.counters["records"] = static_cast<double>(records);
  Usage(state, cpu);
}
BENCHMARK(BM_FetchAndDecode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
