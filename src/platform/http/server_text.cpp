// Server-provided text for the log: secrets scrubbed, size bounded.
#include <string>

#include "platform/http/http.h"

namespace sdsync::http {

// ServerText scrubs before it cuts, since a cut made first could leave part of a secret that no
// longer matches.
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.size() < 4) continue;
    // Each replacement shortens the text by at least one byte, so searching again from the same
    // position still ends.
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) text.replace(at, s.size(), "***");
  }
  return text;
}

std::string ServerText(std::string_view text, const std::vector<std::string>& secrets) {
  return text::CutForLog(ScrubSecrets(std::string(text), secrets));
}

}  // namespace sdsync::http
