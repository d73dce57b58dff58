// Fuzzes the CSV reader: any input gives rows or an error, the same ones
// whether it arrives whole or byte by byte through a tiny buffer, and every
// row has the first row's field count. With caps, the same error and, of
// each row, the first fields cut at their caps, with their whole sizes.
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

const std::vector<size_t> kCaps = {2, 0, 5};

Outcome ReadWith(std::string_view text, size_t chunk, size_t buffer, std::vector<size_t> caps = {}) {
  sdsync::io::StringSource src(text, chunk);
  sdsync::csv::Reader reader(src, buffer, caps);
  Outcome o;
  std::vector<std::string> row;
  for (;;) {
    auto got = reader.Read(row);
    if (!got.ok()) {
      o.error = got.error.message();
      return o;
    }
    if (!got.value) return o;
    // A cut field comes back with its whole size, so the cut one shows it.
    for (size_t i = 0; i < row.size(); ++i)
      if (reader.FieldSize(i) != row[i].size()) row[i] += "/" + std::to_string(reader.FieldSize(i));
    o.rows.push_back(row);
  }
}

// Each row of full as the caps keep it, in ReadWith's form.
std::vector<std::vector<std::string>> Capped(const std::vector<std::vector<std::string>>& full) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : full) {
    std::vector<std::string>& kept = out.emplace_back();
    for (size_t i = 0; i < row.size() && i < kCaps.size(); ++i) {
      kept.push_back(row[i].substr(0, kCaps[i]));
      if (row[i].size() > kCaps[i]) kept.back() += "/" + std::to_string(row[i].size());
    }
  }
  return out;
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
  for (size_t buffer : {size_t(64 * 1024), size_t(2)}) {
    const Outcome capped = ReadWith(text, buffer == 2 ? 1 : static_cast<size_t>(-1), buffer, kCaps);
    if (capped.error != whole.error || capped.rows != Capped(whole.rows)) std::abort();
  }
  return 0;
}
