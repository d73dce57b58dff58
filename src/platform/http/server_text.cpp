// Server-provided text for the log: secrets scrubbed, size bounded.
#include <string>

#include "platform/http/http.h"

namespace sdsync::http {

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.size() < 4) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) text.replace(at, s.size(), "***");
  }
  return text;
}

std::string ServerText(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out = ScrubSecrets(std::string(text), secrets);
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
