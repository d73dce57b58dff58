// Event-stream decoding throughput: a 32 MiB stream of Records messages fed
// in network-sized pieces, against a plain copy of the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "platform/aws/eventstream.h"

namespace {

// Builds synthetic event-stream messages and times the decoder on them, with a memcpy as the
// yardstick. Integers and string headers are framed into a message, and messages repeat into one
// static stream. That stream is built on first use, before either timing loop starts, and both
// benchmarks read it, so their byte rates compare.
void Put32(std::string* out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// One length byte, the name, type 7 for a string, then a two-byte big-endian length: a name must
// fit 255 bytes, a value 65535.
std::string Header(const std::string& name, const std::string& value) {
  std::string h(1, static_cast<char>(name.size()));
  h += name;
  h += '\x07';
  h += static_cast<char>(value.size() >> 8);
  h += static_cast<char>(value.size() & 255);
  return h + value;
}

std::string Message(const std::string& payload) {
  std::string headers = Header(":event-type", "Records") + Header(":content-type", "application/octet-stream") +
                        Header(":message-type", "event");
  std::string m;
  // The 16 fixed bytes are two lengths and two checksums; with 85 header bytes and a 65520-byte
  // payload the total is 65621.
  Put32(&m, static_cast<uint32_t>(16 + headers.size() + payload.size()));
  Put32(&m, static_cast<uint32_t>(headers.size()));
  Put32(&m, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data()), 8)));
  m += headers;
  m += payload;
  // Covers everything before it, the first checksum included, so it must be appended last.
  Put32(&m, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data()), static_cast<uInt>(m.size()))));
  return m;
}

const std::string& Stream() {
  static const std::string s = [] {
    std::string row = "10.20.30.40,device-name-0001,zone-a,email\n";
    std::string payload;
    while (payload.size() < 65536 - row.size()) payload += row;
    std::string out;
    while (out.size() < (32u << 20)) out += Message(payload);
    return out;
  }();
  return s;
}

void BM_Decode(benchmark::State& state) {
  const std::string& s = Stream();
  const size_t piece = static_cast<size_t>(state.range(0));
  size_t payload = 0;
  for (auto _ : state) {
    sdsync::aws::EventStreamDecoder d;
    sdsync::aws::EventMessage m;
    // A 16 KiB piece holds only part of a message and a 1 MiB piece completes several, hence the
    // inner loop after each feed.
    for (size_t i = 0; i < s.size(); i += piece) {
      if (d.Feed(std::string_view(s).substr(i, piece))) state.SkipWithError("bad frame");
      while (d.Pop(&m)) payload += m.payload.size();
    }
  }
  benchmark::DoNotOptimize(payload);
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * s.size()));
}
BENCHMARK(BM_Decode)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The floor: copying the bytes once, as any reader of the stream must.
void BM_CopyOnly(benchmark::State& state) {
  const std::string& s = Stream();
  std::string dst(s.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), s.data(), s.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * s.size()));
}
BENCHMARK(BM_CopyOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
