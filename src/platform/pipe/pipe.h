// Byte sources for the inventory decoders, and the synchronous in-memory pipe
// that carries an S3 Select response from its pump thread to the decoding.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace sdsync::pipe {

// Something the decoders read bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to n (> 0) bytes into buf. 0 means the end of the data.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A byte source over a text held by the caller. chunk caps the bytes handed
// out per read, so callers can see their data arrive in small pieces.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view text, size_t chunk = static_cast<size_t>(-1))
      : text_(text), chunk_(chunk == 0 ? 1 : chunk) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view text_;
  size_t chunk_;
};

// A pipe without a buffer: Write hands the writer's own bytes to readers and
// returns only when they took all of them. CloseWrite is the only end-of-data
// signal; CloseRead lets a reader that stops early release the writer.
// Safe for any number of writers and readers; writes do not interleave.
class Pipe : public ByteSource {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Blocks until readers took every byte of data. Fails when the read end is
  // closed (before or during the write) or the write end was closed; the
  // bytes not taken then are dropped.
  Error Write(std::string_view data);
  // The end of the data for readers. A write still waiting is abandoned.
  void CloseWrite();

  // Blocks until a writer offers bytes or the write end is closed (then 0).
  // Fails after CloseRead.
  Result<size_t> Read(char* buf, size_t n) override;
  // Any write waiting now or made later fails.
  void CloseRead();

 private:
  std::mutex write_turn_;  // one write at a time
  std::mutex mu_;
  std::condition_variable data_ready_;  // readers wait here
  std::condition_variable data_taken_;  // the writer waits here
  const char* pending_ = nullptr;
  size_t pending_size_ = 0;
  bool write_closed_ = false;
  bool read_closed_ = false;
};

}  // namespace sdsync::pipe
