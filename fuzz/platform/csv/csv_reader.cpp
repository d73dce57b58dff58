// Fuzzes the CSV reader: any input gives rows or an error, the same ones
// whether it arrives whole or byte by byte through a tiny buffer, and every
// row has the first row's field count.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/csv/csv.h"

namespace {

struct Outcome {
  std::vector<std::vector<std::string>> rows;
  std::string error;
};

Outcome ReadWith(std::string_view text, size_t chunk, size_t buffer) {
  sdsync::io::StringSource src(text, chunk);
  sdsync::csv::Reader reader(src, buffer);
  Outcome o;
  std::vector<std::string> row;
  for (;;) {
    auto got = reader.Read(row);
    if (!got.ok()) {
      o.error = got.error.message();
      return o;
    }
    if (!got.value) return o;
    o.rows.push_back(row);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome whole = ReadWith(text, static_cast<size_t>(-1), 64 * 1024);
  const Outcome bytes = ReadWith(text, 1, 2);
  if (whole.rows != bytes.rows || whole.error != bytes.error) std::abort();
  for (const auto& row : whole.rows)
    if (row.size() != whole.rows.front().size() || row.empty()) std::abort();
  if (!whole.error.empty() && whole.error.find("line ") == std::string::npos) std::abort();
  return 0;
}
