// Address parsing. The first '.', ':' or '%' picks the form; the parse then
// has to consume the whole text.
#include "platform/ip/ip.h"

namespace sdsync::ip {
namespace {

// Turns address text into bytes in network order. Parse picks the form and hands the whole text to
// ParseV4 or ParseV6, which write straight into the caller's Address; ParseV6 also uses ParseV4
// for a dotted tail. After a failure form may be set and bytes partly filled, so only the returned
// bool tells whether the address is valid.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseV4(std::string_view s, uint8_t* out) {
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Tested at each digit, so a long run of digits cannot overflow value.
      if (value > 255) return false;
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0) return false;
    // "0" is fine but "010" is refused, as some parsers would read it as octal.
    if (digits > 1 && s[start] == '0') return false;
    out[field] = static_cast<uint8_t>(value);
  }
  return i == s.size();
}

bool ParseV6(std::string_view s, uint8_t* out) {
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // index of the group the double colon stands before
  size_t i = 0;
  // A leading "::" is taken here because the loop expects each round to start with a digit. "::"
  // alone skips the loop and yields all zeros.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
  }
  while (i < s.size()) {
    const size_t start = i;
    uint32_t value = 0;
    int d;
    while (i < s.size() && (d = HexValue(s[i])) >= 0) {
      value = value * 16 + static_cast<uint32_t>(d);
      if (value > 0xffff) return false;
      ++i;
    }
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      // The last 32 bits in dotted form, taking the place of two groups.
      if (count > 6 || (gap < 0 && count != 6)) return false;
      uint8_t v4[4];
      // The digits already read as hex are parsed again from start, now as decimal.
      if (!ParseV4(s.substr(start), v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    if (count == 8) return false;
    groups[count++] = static_cast<uint16_t>(value);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // With two gaps the length of each would be ambiguous.
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == s.size()) {
      // A single colon at the end, as in "1:", is refused; "fe80::" ends in the branch above.
      return false;
    }
  }
  // Without a gap all eight groups must be written; a gap has to stand for at least one.
  if (gap < 0 ? count != 8 : count >= 8) return false;
  uint16_t full[8] = {};
  const int head = gap < 0 ? count : gap;
  const int tail = count - head;
  for (int k = 0; k < head; ++k) full[k] = groups[k];
  // Groups after the gap move to the end: "fe80::1:2" has head 1 and tail 2, so 1 and 2 land in
  // full[6] and full[7].
  for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[head + k];
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(full[k]);
  }
  return true;
}

}  // namespace

bool Parse(std::string_view text, Address* out) {
  Address scratch;
  // A null out is allowed, for callers that only want to know whether the text parses.
  Address& a = out ? *out : scratch;
  a.bytes = {};
  for (char c : text) {
    if (c == '.') {
      a.form = 4;
      return ParseV4(text, a.bytes.data());
    }
    if (c == ':') {
      a.form = 6;
      return ParseV6(text, a.bytes.data());
    }
    // Reached only when '%' precedes any '.' or ':'. "fe80::1%eth0" goes to ParseV6, which refuses
    // the '%'.
    if (c == '%') break;
  }
  a.form = 0;
  return false;
}

}  // namespace sdsync::ip
