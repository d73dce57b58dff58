// Fuzzes the local CSV conversion of a raw object. The first input byte picks
// the delimiters. Any cut of the object, of the reads and of the output gives
// the same text; that text is whole records, and a record without quotes,
// carriage returns or line feeds comes out as its own fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/io/byte_source.h"
#include "s3exporter/select_csv.h"

namespace {

struct Delimiters {
  const char* field;
  const char* record;
};
constexpr Delimiters kDelimiters[] = {{",", "\n"}, {";", "\n"}, {"\t", "\n"}, {"", ""},
                                      {"::", "||"}, {",", "\r\n"}, {"|", ";"}, {"\"", "\n"}};

std::string Convert(std::string_view object, const Delimiters& d, size_t chunk, size_t read_size, size_t piece) {
  sdsync::io::StringSource raw(object, chunk);
  sdsync::s3::SelectCsvSource select(raw, d.field, d.record, read_size);
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    auto got = select.Read(buf.data(), piece);
    if (!got.ok()) std::abort();  // a string source never fails
    if (got.value == 0) return out;
    if (got.value > piece) std::abort();
    out.append(buf, 0, got.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Delimiters& d = kDelimiters[data[0] % (sizeof kDelimiters / sizeof kDelimiters[0])];
  const std::string_view object(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string whole = Convert(object, d, static_cast<size_t>(-1), 64 * 1024, 64 * 1024);
  if (Convert(object, d, 1, 1, 1) != whole) std::abort();
  if (Convert(object, d, 3, 2, 5) != whole) std::abort();
  if (!whole.empty() && whole.back() != '\n') std::abort();

  // With the default delimiters and a plain object, the output is the
  // object's non-empty, non-comment lines after the first.
  const std::string_view rd = *d.record ? d.record : "\n";
  const std::string_view fd = *d.field ? d.field : ",";
  if (rd == "\n" && fd == "," && object.find_first_of("\"\r") == std::string_view::npos) {
    std::string want;
    bool header = true;
    for (size_t at = 0; at < object.size();) {
      size_t nl = object.find('\n', at);
      if (nl == std::string_view::npos) nl = object.size();
      const std::string_view line = object.substr(at, nl - at);
      at = nl + 1;
      if (line.empty() || line[0] == '#') continue;
      if (header) {
        header = false;
        continue;
      }
      want.append(line).push_back('\n');
    }
    if (want != whole) std::abort();
  }
  return 0;
}
