// Environment expansion for the settings that may name a variable instead
// of a value: only a value whose first byte is '$' is expanded.
#include <cstring>

#include "config/config.h"
#include "platform/env/env.h"

namespace sdsync {
namespace {

bool IsSpecial(char c) {
  return std::strchr("*#$@!?-", c) != nullptr || (c >= '0' && c <= '9');
}

bool IsNameByte(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable named right after a '$' (s starts after it) and how many
// bytes the reference takes. An empty name with a width means a malformed
// reference that is dropped; with width 0 the '$' stays.
std::string_view ShellName(std::string_view s, size_t* width) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecial(s[1]) && s[2] == '}') {
      *width = 3;
      return s.substr(1, 1);
    }
    const size_t close = s.find('}', 1);
    if (close == std::string_view::npos) {
      *width = 1;
      return {};
    }
    *width = close + 1;
    return s.substr(1, close - 1);
  }
  if (IsSpecial(s[0])) {
    *width = 1;
    return s.substr(0, 1);
  }
  size_t n = 0;
  while (n < s.size() && IsNameByte(s[n])) ++n;
  *width = n;
  return s.substr(0, n);
}

}  // namespace

std::string CheckIfEnvVar(std::string_view value) {
  if (value.empty() || value[0] != '$') return std::string(value);
  std::string out;
  size_t copied = 0;  // value[copied..j) is still to be copied
  for (size_t j = 0; j < value.size(); ++j) {
    if (value[j] != '$' || j + 1 == value.size()) continue;
    out.append(value.substr(copied, j - copied));
    size_t width = 0;
    const std::string_view name = ShellName(value.substr(j + 1), &width);
    if (!name.empty()) {
      out.append(env::Lookup(name));
    } else if (width == 0) {
      out.push_back('$');
    }
    j += width;
    copied = j + 1;
  }
  out.append(value.substr(std::min(copied, value.size())));
  return out;
}

}  // namespace sdsync
