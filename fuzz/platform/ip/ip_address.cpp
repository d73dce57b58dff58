// Fuzzes the address parser and cross-checks it against inet_pton.
// The rule sets differ by design in one place: an IPv6 group may carry
// leading zeros beyond four digits here ("00000001"), inet_pton allows at
// most four digits. Such runs are shortened before asking inet_pton; a run
// still longer than four digits is over ffff and rejected by both. Texts with
// a NUL byte are not addresses here and cannot be passed to inet_pton.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/ip/ip.h"

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string TrimLongGroups(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (!IsHex(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i;
    while (j < s.size() && IsHex(s[j])) ++j;
    size_t start = i;
    while (j - start > 4 && s[start] == '0') ++start;
    out.append(s.substr(start, j - start));
    i = j;
  }
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sdsync::ip::Address a;
  const bool ok = sdsync::ip::Parse(text, &a);
  Check(ok == sdsync::ip::IsValid(text));
  if (text.find('\0') != std::string_view::npos) {
    Check(!ok);
    return 0;
  }
  const std::string plain(text);
  uint8_t want4[4] = {};
  uint8_t want6[16] = {};
  const bool v4 = inet_pton(AF_INET, plain.c_str(), want4) == 1;
  const bool v6 = inet_pton(AF_INET6, TrimLongGroups(text).c_str(), want6) == 1;
  Check(ok == (v4 || v6));
  if (!ok) return 0;
  if (a.form == 4) {
    Check(v4 && std::memcmp(a.bytes.data(), want4, 4) == 0);
  } else {
    Check(a.form == 6 && v6 && std::memcmp(a.bytes.data(), want6, 16) == 0);
  }
  return 0;
}
