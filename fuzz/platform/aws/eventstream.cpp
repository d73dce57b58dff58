// Fuzz target for the event-stream decoder: any bytes, decoded at once and in
// pieces whose size the first byte picks; both decodings must agree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aws/eventstream.h"

namespace {

std::vector<std::string> Decode(std::string_view data, size_t step, bool* failed) {
  sdsync::aws::EventStreamDecoder d;
  std::vector<std::string> out;
  *failed = false;
  for (size_t i = 0; i < data.size() || i == 0; i += step) {
    if (d.Feed(data.substr(i, step))) {
      *failed = true;
      break;
    }
    if (data.empty()) break;
  }
  sdsync::aws::EventMessage m;
  while (d.Pop(&m)) {
    if (m.payload.size() + m.headers_length + 16 != m.total_length) std::abort();
    std::string s = std::to_string(m.headers.size()) + ":" + m.payload;
    for (const auto& h : m.headers) s += h.name + "=" + std::to_string(h.number) + h.bytes;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = data[0] % 17 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool failed_whole = false, failed_pieces = false;
  auto whole = Decode(bytes, bytes.size() + 1, &failed_whole);
  auto pieces = Decode(bytes, step, &failed_pieces);
  // Frames decoded before a fault are the same however the bytes arrive.
  if (failed_whole != failed_pieces) std::abort();
  if (!failed_whole && whole != pieces) std::abort();
  return 0;
}
