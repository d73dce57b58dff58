// Server-provided text for the log: secrets scrubbed, size bounded.
#include <string>

#include "platform/http/http.h"

namespace sdsync::http {

std::string ServerText(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& s : secrets) {
    if (s.size() < 4) continue;
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at)) out.replace(at, s.size(), "***");
  }
  if (out.size() <= kMaxServerText) return out;
  const size_t full = out.size();
  size_t cut = kMaxServerText;
  // Back up to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += " [cut, " + std::to_string(full) + " bytes in all]";
  return out;
}

}  // namespace sdsync::http
