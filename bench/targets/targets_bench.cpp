// Target file speed: encoding alone, encoding plus the write to a tmpfs file,
// a plain copy of the same bytes for scale, and the address parser.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "targets/target_groups.h"
#include "targets/targets.h"
#include "platform/ip/ip.h"
#include "platform/log/log.h"

namespace sdsync {
namespace {

// Generates device records and endpoints in memory, then times encoding them as target file
// content, writing the file, and checking addresses. The encoder and both copy benchmarks use the
// same 100,000 records and two endpoints, so their figures refer to the same content. Inputs are
// built before each timing loop, and the file benchmark also redirects the log and reads the
// file's size outside it. Where time_per_group is reported, it divides by records times endpoints.
std::vector<Labels> Records(size_t n) {
  std::vector<Labels> records;
  records.reserve(n);
  char ip[64];
  char name[32];
  for (size_t i = 0; i < n; ++i) {
    // Every fourth record gets an IPv6 address: record 3 is fd00:10:0::3, record 4 is 10.0.0.4.
    // Splitting the index over the address parts keeps addresses distinct for the million records
    // used below.
    if (i % 4 == 3) {
      std::snprintf(ip, sizeof ip, "fd00:10:%zx::%zx", i >> 16, i & 0xffff);
    } else {
      std::snprintf(ip, sizeof ip, "10.%zu.%zu.%zu", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    }
    std::snprintf(name, sizeof name, "device-%06zu", i);
    records.push_back({ip, name, "zone-" + std::to_string(i % 7), i % 3 ? "email" : "pager"});
  }
  return records;
}

// The second string of each pair carries the brackets an IPv6 address needs before a port, as in
// [fd00:10:0::3]:9100.
std::vector<Endpoint> Endpoints() {
  return {
      {{"", "["}, {":9100", "]:9100"}, {{"job", "node"}, {"env", "prod"}, {"team", "platform"}}},
      {{"", "["}, {":9182", "]:9182"}, {{"job", "windows"}, {"env", "prod"}, {"site", "dc-1"}}},
  };
}

// Falls back to /tmp, which may be on disk, when /dev/shm is not writable.
std::string BenchDir() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"; }

constexpr size_t kRecords = 100000;

void BM_EncodeTargetGroups(benchmark::State& state) {
  const auto records = Records(kRecords);
  const auto endpoints = Endpoints();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = targets::EncodeTargetGroups(records, endpoints);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  const double groups = static_cast<double>(kRecords * endpoints.size());
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * bytes));
  // The inverted rate gives seconds per group: an iteration of 20 ms over 200,000 groups shows as
  // 100 ns.
  state.counters["time_per_group"] = benchmark::Counter(
      groups, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_EncodeTargetGroups)->Unit(benchmark::kMillisecond);

// The same bytes as the encoder's output, copied into a buffer that already
// exists: the floor any encoder of this content is compared with.
void BM_MemcpySameBytes(benchmark::State& state) {
  const std::string content = targets::EncodeTargetGroups(Records(kRecords), Endpoints());
  std::vector<char> dst(content.size());
  // Touches the whole buffer before timing, so the loop measures copying without first-touch page
  // faults.
  std::memset(dst.data(), 1, dst.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), content.data(), content.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * content.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

// The same copy into a new buffer each time, allocated and advised like the
// encoder's, so both pay the same first-touch cost.
void BM_MemcpyFreshBuffer(benchmark::State& state) {
  const std::string content = targets::EncodeTargetGroups(Records(kRecords), Endpoints());
  for (auto _ : state) {
    std::string out;
    // Reserving the full size first keeps the append from reallocating, which would move the text
    // out of the advised range.
    out.reserve(content.size());
    // madvise needs a page-aligned start, so the start rounds up and the end down: 0x1010 becomes
    // 0x2000. The advice must come before the append first touches the pages.
    const auto begin = (reinterpret_cast<uintptr_t>(out.data()) + 4095) & ~uintptr_t{4095};
    const auto end = (reinterpret_cast<uintptr_t>(out.data()) + out.capacity()) & ~uintptr_t{4095};
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    out.append(content);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * content.size()));
}
BENCHMARK(BM_MemcpyFreshBuffer)->Unit(benchmark::kMillisecond);

void BM_CreateTargetFile(benchmark::State& state) {
  const auto records = Records(static_cast<size_t>(state.range(0)));
  const auto endpoints = Endpoints();
  // The process id keeps concurrent runs from sharing a file; the second argument picks how many
  // endpoints to use, at most the two that exist.
  const TargetFile file{"sdsync-bench-" + std::to_string(getpid()) + ".json", BenchDir(),
                        {endpoints.begin(), endpoints.begin() + state.range(1)}};
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  SetLogOutputForTest(devnull);
  for (auto _ : state) CreateTargetFile(records, file);
  // Logging goes back to stderr before devnull is closed, so the logger is not left with a closed
  // descriptor.
  SetLogOutputForTest(2);
  close(devnull);
  const std::string path = TargetFilePath(file);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as zero bytes, so the byte figures then read zero.
  const off_t size = fd >= 0 ? lseek(fd, 0, SEEK_END) : 0;
  if (fd >= 0) close(fd);
  unlink(path.c_str());
  const double groups = static_cast<double>(state.range(0) * state.range(1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["time_per_group"] = benchmark::Counter(
      groups, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["out_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_CreateTargetFile)->Args({100000, 2})->Args({1000000, 1})->Unit(benchmark::kMillisecond);

// The texts mix short, full, IPv4-mapped and zoned forms with a leading-zero octet and a bracketed
// address with a port. Results are not checked; the counter is the mean time over all ten.
void BM_ParseIP(benchmark::State& state) {
  const std::vector<std::string> texts = {"10.0.254.1",       "192.168.100.200", "2001:db8::8:800:200c:417a",
                                          "::1",              "::ffff:10.1.2.3", "fe80::1%eth0",
                                          "1:2:3:4:5:6:7:8",  "01.2.3.4",        "255.255.255.255",
                                          "[::1]:443"};
  for (auto _ : state) {
    for (const std::string& t : texts) benchmark::DoNotOptimize(ip::IsValid(t));
  }
  state.counters["time_per_address"] = benchmark::Counter(
      static_cast<double>(texts.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseIP);

}  // namespace
}  // namespace sdsync

BENCHMARK_MAIN();
