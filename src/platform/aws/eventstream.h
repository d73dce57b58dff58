// Decoder of the AWS binary event-stream framing (prelude, headers of all ten
// value types, payload, CRC32 checks), fed with bytes in any chunking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace sdsync::aws {

enum class HeaderType : uint8_t {
  kBoolTrue = 0,
  kBoolFalse = 1,
  kByte = 2,
  kShort = 3,
  kInt = 4,
  kLong = 5,
  kBytes = 6,
  kString = 7,
  kTimestamp = 8,  // milliseconds since the epoch
  kUuid = 9,
};

struct EventHeader {
  std::string name;
  HeaderType type = HeaderType::kString;
  int64_t number = 0;  // bools (1/0), integers sign-extended, timestamps
  std::string bytes;   // byte arrays, strings, uuids (16 bytes)
};

struct EventMessage {
  uint32_t total_length = 0;
  uint32_t headers_length = 0;
  uint32_t prelude_crc = 0;
  uint32_t message_crc = 0;
  std::vector<EventHeader> headers;
  std::string payload;
  // The value of a string header, or empty.
  std::string_view Header(std::string_view name) const;
};

// Frames larger than this are refused as soon as their prelude arrives.
inline constexpr uint32_t kMaxEventMessage = 16 * 1024 * 1024;

class EventStreamDecoder {
 public:
  // Decodes every whole frame in data; the first fault is sticky and no
  // frame after it is delivered.
  Error Feed(std::string_view data);
  // Takes the oldest decoded message.
  bool Pop(EventMessage* message);
  // True while part of a frame is buffered.
  bool Partial() const { return buffer_.size() > offset_; }
  const Error& error() const { return error_; }

 private:
  Error DecodeOne(std::string_view frame);
  std::string buffer_;
  size_t offset_ = 0;
  std::deque<EventMessage> ready_;
  Error error_;
};

}  // namespace sdsync::aws
