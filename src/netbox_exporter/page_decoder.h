// Decoding a page body while it is still arriving: the transfer pushes
// pieces into a BodyPipe, a decoder thread pulls them into the SAX parser.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "netbox_exporter/netbox_exporter.h"

namespace sdsync {

// A bounded hand-over of body pieces from one producer to one consumer.
class BodyPipe {
 public:
  // Copies piece in; blocks while the consumer is behind. False once the
  // consumer has given up, so the producer can stop reading.
  bool Push(std::string_view piece);
  // No more pieces.
  void Close();
  // Consumer: the next piece, valid until the next call; false at the end.
  bool Next(std::string_view* piece);
  // Consumer: stop; further pushes are refused.
  void Abandon();

 private:
  static constexpr size_t kMaxQueued = 16;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  std::string current_;
  int producer_waiting_ = 0;
  int consumer_waiting_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Decodes the pieces of pipe into *page; abandons the pipe when it stops
// before the end.
Error DecodePageFrom(BodyPipe& pipe, GetDevices* page);

}  // namespace sdsync
