// Textual IPv4 and IPv6 addresses: the strict syntax the target builder
// accepts (no zones, brackets, ports or prefix lengths).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sdsync::ip {

struct Address {
  int form = 0;  // 4 or 6: the syntax the text was written in
  // Network byte order; a form 4 address fills only the first four bytes.
  std::array<uint8_t, 16> bytes{};
};

// Parses the whole text as one address. Returns false (and leaves *out
// unspecified) when the text is not a valid address. out may be null.
bool Parse(std::string_view text, Address* out);

inline bool IsValid(std::string_view text) { return Parse(text, nullptr); }

}  // namespace sdsync::ip
