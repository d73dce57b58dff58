// Text from outside (a server's words, an inventory's field value) made fit
// for one log entry: a bounded head of it and a marker naming its whole size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sdsync::text {

inline constexpr size_t kMaxLogText = 1024;

namespace detail {

// Where a text longer than kMaxLogText is cut: never inside a UTF-8 sequence.
inline size_t CutAt(std::string_view text) {
  if (text.size() <= kMaxLogText) return text.size();
  size_t cut = kMaxLogText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace detail

// text as the log shows it: whole up to kMaxLogText bytes; longer, its
// first kMaxLogText bytes (fewer, not to split a UTF-8 sequence) and
// " [cut, N bytes in all]". whole is the size of the value text is the head
// of, when only its head was kept (at least kMaxLogText + 1 bytes of it).
// A text this made already comes back as it is, so a value cut where it was
// read is not cut again where it is logged.
inline std::string CutForLog(std::string_view text, uint64_t whole = 0) {
  if (whole < text.size()) whole = text.size();
  if (whole <= kMaxLogText) return std::string(text);
  if (whole == text.size()) {
    // Cut already: a head of at most kMaxLogText bytes (at least
    // kMaxLogText - 3, less only not to split a UTF-8 sequence), then a
    // marker.
    constexpr std::string_view kOpen = " [cut, ", kClose = " bytes in all]";
    const size_t open = text.rfind(kOpen);
    const size_t close = text.size() - kClose.size();
    if (open != std::string_view::npos && open <= kMaxLogText && open + 3 >= kMaxLogText && text.ends_with(kClose) &&
        open + kOpen.size() < close) {
      const std::string_view digits = text.substr(open + kOpen.size(), close - open - kOpen.size());
      if (digits.find_first_not_of("0123456789") == std::string_view::npos) return std::string(text);
    }
  }
  const size_t cut = detail::CutAt(text);
  std::string out(text.substr(0, cut));
  return out += " [cut, " + std::to_string(whole) + " bytes in all]";
}

}  // namespace sdsync::text
