// The one pull interface for bytes on their way to a parser: a response body
// (http::Body), the Records of an S3 Select stream (aws::SelectRecords), an
// object read with GetObject (aws::ObjectStream) or a text in memory. The
// reader's thread pulls; no source hands bytes across threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace sdsync::io {

// Something the decoders read bytes from, on the reader's thread.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to n (> 0) bytes into buf and says how many; 0 (no error) is
  // the whole data's end. A transfer that broke off is never an early end:
  // Read returns its error (value 0), and the same error on every later
  // call, so a reader that stops at the first error and one that reads on
  // both see it.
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

}  // namespace sdsync::io
