// Event-stream frames: 12-byte prelude (total length, headers length, CRC of
// the first 8 bytes), headers, payload, CRC of everything before it.
#include "platform/aws/eventstream.h"

#include <zlib.h>

#include <algorithm>

namespace sdsync::aws {
namespace {

// Each byte is widened before the shift; as a plain int, a byte of 0x80 or more shifted by 24
// would not fit.
uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Big-endian and unsigned: the bytes 01 02 give 258. n may be at most 8, beyond which the leading
// bytes are shifted out.
uint64_t BeN(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

uint32_t Crc(const char* p, size_t n, uint32_t seed = 0) {
  return static_cast<uint32_t>(crc32(seed, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

constexpr size_t kPrelude = 12;

}  // namespace

// Gives an empty view for a missing header, one of another type and an empty string alike. The
// view points into this message and must not outlive it.
std::string_view EventMessage::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name && h.type == HeaderType::kString) return h.bytes;
  return {};
}

// Takes chunks cut at any point and queues each whole frame for Pop. The first error is kept and
// returned by all later calls, because frame borders can't be found again after it; messages
// queued before it can still be popped.
Error EventStreamDecoder::Feed(std::string_view data) {
  if (error_) return error_;
  // Frames wholly inside data are decoded in place, without buffering.
  if (!Partial()) {
    buffer_.clear();
    offset_ = 0;
    while (data.size() >= kPrelude) {
      auto* p = reinterpret_cast<const unsigned char*>(data.data());
      uint32_t total = Be32(p);
      // Leaving the loop is not an error yet: the rest goes into the buffer, and the loop below
      // decides whether it is corrupt, too long or just incomplete.
      if (Crc(data.data(), 8) != Be32(p + 8) || total > kMaxEventMessage || total > data.size()) break;
      if (Error e = DecodeOne(data.substr(0, total))) return error_ = e;
      data.remove_prefix(total);
    }
  }
  buffer_.append(data);
  while (buffer_.size() - offset_ >= kPrelude) {
    const char* base = buffer_.data() + offset_;
    auto* p = reinterpret_cast<const unsigned char*>(base);
    uint32_t total = Be32(p);
    // The CRC is checked before the length is used, so a damaged length can't make the decoder
    // wait for bytes that never come.
    if (Crc(base, 8) != Be32(p + 8)) return error_ = Error(ErrorKind::kDecode, "event stream: prelude CRC mismatch");
    if (total > kMaxEventMessage)
      return error_ = Error(ErrorKind::kDecode, "event stream: message length " + std::to_string(total) + " exceeds the limit");
    if (buffer_.size() - offset_ < total) break;
    if (Error e = DecodeOne(std::string_view(base, total))) return error_ = e;
    // Only the offset moves here; erasing after each frame would shift the remaining bytes every
    // time.
    offset_ += total;
  }
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    // Consumed bytes are dropped once they are at least half the buffer: with 600 of 1000 used,
    // 400 are moved; with 300 used, nothing is. A move thus never copies more than was consumed.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return Ok();
}

// Callers must have at least 12 readable bytes at frame.data(), even if the stated total is
// smaller, because the prelude is read before that length is checked.
Error EventStreamDecoder::DecodeOne(std::string_view frame) {
  auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  EventMessage m;
  m.total_length = Be32(p);
  m.headers_length = Be32(p + 4);
  m.prelude_crc = Be32(p + 8);
  if (Crc(frame.data(), 8) != m.prelude_crc) return Error(ErrorKind::kDecode, "event stream: prelude CRC mismatch");
  // 16 is the 12-byte prelude plus the 4-byte closing CRC. This test must come before the
  // subtractions below, which would wrap around on a smaller total.
  if (m.total_length < 16) return Error(ErrorKind::kDecode, "event stream: message length " + std::to_string(m.total_length) + " too short");
  if (m.headers_length > m.total_length - 16) return Error(ErrorKind::kDecode, "event stream: headers length exceeds the message");
  m.message_crc = Be32(p + m.total_length - 4);
  if (Crc(frame.data(), m.total_length - 4) != m.message_crc) return Error(ErrorKind::kDecode, "event stream: message CRC mismatch");

  const unsigned char* h = p + kPrelude;
  const unsigned char* end = h + m.headers_length;
  while (h < end) {
    EventHeader eh;
    size_t name_len = *h++;
    // The extra byte is the value type after the name: a 5-byte name needs 6 bytes left.
    if (name_len == 0 || static_cast<size_t>(end - h) < name_len + 1)
      return Error(ErrorKind::kDecode, "event stream: malformed header name");
    eh.name.assign(reinterpret_cast<const char*>(h), name_len);
    h += name_len;
    uint8_t type = *h++;
    if (type > 9) return Error(ErrorKind::kDecode, "event stream: unknown header value type " + std::to_string(type));
    eh.type = static_cast<HeaderType>(type);
    // Counted from just after the type byte; h stays there until the checks of the value are done.
    size_t left = static_cast<size_t>(end - h);
    auto need = [&](size_t n) { return left >= n; };
    switch (eh.type) {
      case HeaderType::kBoolTrue: eh.number = 1; break;
      case HeaderType::kBoolFalse: eh.number = 0; break;
      case HeaderType::kByte:
      case HeaderType::kShort:
      case HeaderType::kInt:
      case HeaderType::kLong:
      case HeaderType::kTimestamp: {
        // Indexed by the type number. The zeros belong to types that have no value or are handled
        // by other cases.
        static const size_t kWidth[] = {0, 0, 1, 2, 4, 8, 0, 0, 8};
        const size_t w = kWidth[type];
        if (!need(w)) return Error(ErrorKind::kDecode, "event stream: header value cut off");
        uint64_t v = BeN(h, w);
        // A kByte of 0xFE reads as 254, has its top bit set and becomes -2. Eight-byte values
        // already fill the number, and shifting by 64 would be undefined.
        if (w < 8 && (v >> (w * 8 - 1)) & 1) v |= ~uint64_t{0} << (w * 8);  // sign-extend
        eh.number = static_cast<int64_t>(v);
        h += w;
        break;
      }
      case HeaderType::kBytes:
      case HeaderType::kString: {
        if (!need(2)) return Error(ErrorKind::kDecode, "event stream: header value cut off");
        size_t len = BeN(h, 2);
        // The length excludes its own two bytes, hence 2 + len.
        if (!need(2 + len)) return Error(ErrorKind::kDecode, "event stream: header value length exceeds the headers");
        eh.bytes.assign(reinterpret_cast<const char*>(h + 2), len);
        h += 2 + len;
        break;
      }
      case HeaderType::kUuid:
        if (!need(16)) return Error(ErrorKind::kDecode, "event stream: header value cut off");
        eh.bytes.assign(reinterpret_cast<const char*>(h), 16);
        h += 16;
        break;
    }
    // Refusing repeated names means Header can't depend on which of two values came first.
    if (std::any_of(m.headers.begin(), m.headers.end(), [&](const auto& x) { return x.name == eh.name; }))
      return Error(ErrorKind::kDecode, "event stream: duplicate header " + eh.name);
    m.headers.push_back(std::move(eh));
  }
  // With a total of 40 and 14 bytes of headers, the payload starts at 26 and has 40 - 4 - 26 = 10
  // bytes. The headers length check above keeps this from going below zero.
  size_t payload_at = kPrelude + m.headers_length;
  m.payload.assign(frame.data() + payload_at, m.total_length - 4 - payload_at);
  // Queued only after the whole frame has passed, so Pop never hands out a half-decoded message.
  ready_.push_back(std::move(m));
  return Ok();
}

// Hands out messages in the order they arrived; when none is ready, *message is left untouched.
bool EventStreamDecoder::Pop(EventMessage* message) {
  if (ready_.empty()) return false;
  *message = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

}  // namespace sdsync::aws
