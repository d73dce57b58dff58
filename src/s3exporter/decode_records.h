// Device records gathered while an inventory is decoded, before their count
// is known: blocks mapped with huge pages advised, then moved once into a
// list sized for them.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "config/targets.h"

namespace sdsync {

// A growing vector would copy its records at each doubling and leave up to
// half of its capacity unused; on hosts where first-touch page faults are
// dear, fresh 4 KB pages also cost more than the decoding itself. Blocks
// never move, so Append's references stay valid until Take.
class RecordBlocks {
 public:
  RecordBlocks() = default;
  RecordBlocks(const RecordBlocks&) = delete;
  RecordBlocks& operator=(const RecordBlocks&) = delete;
  ~RecordBlocks();

  // A new empty record at the end.
  Labels& Append();
  size_t size() const { return size_; }

  // Moves every record out, in order, releasing each block once emptied.
  std::vector<Labels> Take();
  // Moves the records of the [first, second) index ranges out, in the
  // ranges' order.
  std::vector<Labels> Take(const std::vector<std::pair<size_t, size_t>>& ranges);

 private:
  Labels& At(size_t i);
  void Release(size_t block);

  std::vector<Labels*> blocks_;
  size_t size_ = 0;
};

}  // namespace sdsync
