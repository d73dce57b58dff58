// The synchronous pipe: readers copy straight out of the writer's bytes, so
// nothing is buffered and a write ends only when its bytes were taken.
#include "platform/pipe/pipe.h"

#include <algorithm>
#include <cstring>

namespace sdsync::pipe {

namespace {
const char kClosedPipe[] = "read/write on closed pipe";
}

Result<size_t> StringSource::Read(char* buf, size_t n) {
  const size_t count = std::min({n, chunk_, text_.size()});
  if (count > 0) std::memcpy(buf, text_.data(), count);
  text_.remove_prefix(count);
  return {count, Error()};
}

Error Pipe::Write(std::string_view data) {
  std::lock_guard<std::mutex> turn(write_turn_);
  std::unique_lock<std::mutex> lock(mu_);
  if (read_closed_ || write_closed_) return Error(kClosedPipe);
  if (data.empty()) return Error();
  pending_ = data.data();
  pending_size_ = data.size();
  data_ready_.notify_all();
  data_taken_.wait(lock, [&] { return pending_size_ == 0 || read_closed_ || write_closed_; });
  const bool all_taken = pending_size_ == 0;
  pending_ = nullptr;
  pending_size_ = 0;
  return all_taken ? Error() : Error(kClosedPipe);
}

void Pipe::CloseWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  write_closed_ = true;
  data_ready_.notify_all();
  data_taken_.notify_all();
}

Result<size_t> Pipe::Read(char* buf, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  data_ready_.wait(lock, [&] { return pending_size_ > 0 || write_closed_ || read_closed_; });
  if (read_closed_) return {0, Error(kClosedPipe)};
  // A write abandoned by CloseWrite leaves its rest untaken: the data ends.
  if (write_closed_ || n == 0) return {0, Error()};
  const size_t count = std::min(n, pending_size_);
  std::memcpy(buf, pending_, count);
  pending_ += count;
  pending_size_ -= count;
  if (pending_size_ == 0) data_taken_.notify_all();
  return {count, Error()};
}

void Pipe::CloseRead() {
  std::lock_guard<std::mutex> lock(mu_);
  read_closed_ = true;
  data_ready_.notify_all();
  data_taken_.notify_all();
}

}  // namespace sdsync::pipe
