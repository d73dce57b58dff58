// Fuzzes the inventory decoders: any input decodes without a fault, alike
// whole and byte by byte, and a JSON text that reads cleanly gives the same
// records when read whole into a document first.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "platform/log/log.h"
#include "s3exporter/decode.h"

namespace {

std::string Show(const std::vector<sdsync::Labels>& records) {
  std::string s;
  for (const auto& l : records) {
    for (const sdsync::text::CompactText* f : {&l.IP, &l.Name, &l.Zone, &l.NotificationType}) {
      s += std::to_string(f->size()) + ":" + *f;
    }
  }
  return s;
}

template <class Decode>
sdsync::s3::DecodedInventory With(Decode decode, std::string_view text, size_t chunk) {
  sdsync::io::StringSource src(text, chunk);
  return decode(src);
}

// "\\u" followed by a surrogate's first two hex digits (d8 to df).
bool HasSurrogateEscape(std::string_view text) {
  for (size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] != '\\' || text[i + 1] != 'u' || (text[i + 2] != 'd' && text[i + 2] != 'D')) continue;
    const char c = text[i + 3];
    if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    sdsync::SetLogOutputForTest(open("/dev/null", O_WRONLY | O_CLOEXEC));
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (auto decode : {sdsync::s3::DecodeCSVInventory, sdsync::s3::DecodeJSONInventory}) {
    const auto whole = With(decode, text, static_cast<size_t>(-1));
    const auto bytes = With(decode, text, 1);
    if (Show(whole.value) != Show(bytes.value) || whole.ok() != bytes.ok()) std::abort();
    if (!whole.ok() && !whole.value.empty()) std::abort();
  }

  const auto streamed = With(sdsync::s3::DecodeJSONInventory, text, static_cast<size_t>(-1));
  if (streamed.ok()) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseStopWhenDoneFlag>(text.data(), text.size());
    // The stream mends what the whole-document reader refuses (numbers out
    // of range, lone surrogates) and that reader keeps a lone low surrogate
    // as three bytes: compare where neither applies.
    if (doc.HasParseError() || HasSurrogateEscape(text)) return 0;
    if (Show(sdsync::s3::CreateLabelsListFromJSON(doc)) != Show(streamed.value)) std::abort();
  }
  return 0;
}
