// JSON string escaping. Plain runs are copied in one piece; only bytes that
// need care leave the fast path.
#include "platform/json/escape.h"

#include <array>
#include <cstdint>

namespace sdsync::json {
namespace {

// 0: copy as is; 1: needs a closer look (escape or multi-byte UTF-8).
constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = 1;
  // Bytes from 0x80 up are marked even though most text holds valid sequences there, because only
  // Utf8SequenceLength can tell which ones are.
  for (size_t c = 0x80; c < 0x100; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  return t;
}
constexpr std::array<uint8_t, 256> kSpecial = MakeTable();

// Calls plain(begin, len) for runs copied unchanged and esc(text) for
// replacements, in order.
template <class Plain, class Esc>
void Walk(std::string_view s, Plain&& plain, Esc&& esc) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the bytes not yet handed to plain. A replacement first flushes [run, i) and then
  // moves run past the bytes it replaced; skipping either step would lose or repeat text.
  size_t run = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = Utf8SequenceLength(s, i);
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; the mask 0xFE drops the bit in which they
      // differ. Testing len first guarantees that both later bytes exist.
      if (len == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
          (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
        if (i > run) plain(run, i - run);
        esc(static_cast<uint8_t>(s[i + 2]) == 0xA8 ? std::string_view("\\u2028")
                                                    : std::string_view("\\u2029"));
        i += 3;
        run = i;
      } else if (len == 0) {
        if (i > run) plain(run, i - run);
        esc("\\ufffd");
        run = ++i;
      } else {
        // A valid sequence stays part of the pending run and is copied unchanged with it.
        i += len;
      }
      continue;
    }
    if (i > run) plain(run, i - run);
    switch (c) {
      case '"': esc("\\\""); break;
      case '\\': esc("\\\\"); break;
      case '\n': esc("\\n"); break;
      case '\r': esc("\\r"); break;
      case '\t': esc("\\t"); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        esc(std::string_view(u, 6));
      }
    }
    run = ++i;
  }
  if (n > run) plain(run, n - run);
}

}  // namespace

// REQUIRES: i < s.size(). Continuation bytes, C0, C1 and F5 to FF match no range below and give 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  const size_t n = s.size() - i;
  const auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  // n counts the bytes left from i and is tested before cont reads, so a sequence cut off by the
  // end of s gives 0.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  Walk(
      s, [&](size_t pos, size_t len) { out.append(s.data() + pos, len); },
      [&](std::string_view e) { out.append(e); });
  out.push_back('"');
}

size_t EscapedSize(std::string_view s) {
  // Starts with the two quotes. Sharing Walk with AppendString keeps both in step: a<b counts 2 +
  // 1 + 6 + 1 = 10.
  size_t total = 2;
  Walk(
      s, [&](size_t, size_t len) { total += len; }, [&](std::string_view e) { total += e.size(); });
  return total;
}

}  // namespace sdsync::json

namespace sdsync::json {

void AppendRepairedUtf8(std::string& out, std::string_view s) {
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(s, i);
    if (len > 0) {
      i += len;
      continue;
    }
    // Appends nothing when two invalid bytes follow each other, since run equals i then.
    out.append(s.data() + run, i - run);
    out.append("\xEF\xBF\xBD");
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace sdsync::json
