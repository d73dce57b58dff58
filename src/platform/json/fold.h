// Key matching without regard to letter case under Unicode simple case
// folding, against keys that are lower-case ASCII.
#pragma once

#include <algorithm>
#include <cassert>
#include <string_view>

namespace sdsync::json {

// True when name equals key under simple case folding. REQUIRES: key is
// lower-case ASCII (asserted). Only ASCII letters and the two non-ASCII characters that
// fold to ASCII (U+017F long s -> s, U+212A Kelvin sign -> k) can match it.
inline bool EqualFoldKey(std::string_view name, std::string_view key) {
  assert(std::none_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
  }));
  size_t i = 0, k = 0;
  while (i < name.size() && k < key.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    char folded;
    if (c < 0x80) {
      folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      i += 1;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      folded = 's';
      i += 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      folded = 'k';
      i += 3;
    } else {
      return false;
    }
    if (folded != key[k++]) return false;
  }
  return i == name.size() && k == key.size();
}

}  // namespace sdsync::json
