// A text in memory as a byte source.
#include "platform/io/byte_source.h"

#include <algorithm>
#include <cstring>

namespace sdsync::io {

Result<size_t> StringSource::Read(char* buf, size_t n) {
  const size_t count = std::min({n, chunk_, text_.size()});
  if (count > 0) std::memcpy(buf, text_.data(), count);
  text_.remove_prefix(count);
  return count;
}

}  // namespace sdsync::io
