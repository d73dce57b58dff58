// Memory tricks in one place. Fresh anonymous memory is faulted in 4 KB page
// by page on first touch; on the virtual machines we run on, those faults
// cost more than decoding or encoding the bytes (measured: 31,979 faults per
// 50 MB CSV decode before, 78 after; CSV decoding 81 -> 520 MB/s). Huge pages
// cut the number of faults 512-fold. Everything here is a hint: where the
// kernel refuses it, the memory is just as correct.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace sdsync::memory {

inline constexpr size_t kHugePage = size_t{2} << 20;

// Advises the whole small pages inside [data, data + bytes) as huge pages.
// Regions under 8 MB are left alone: too few faults to matter.
void PreferHugePages(const void* data, size_t bytes);

// Collapses the huge page that holds data into one now (Linux 6.1+). Used
// when its head was already faulted in small pages by an allocator header.
void CollapseHugePage(const void* data);

// bytes of zeroed memory aligned to a huge page and advised as one; throws
// std::bad_alloc. Release with Unmap(p, bytes).
void* MapHugeAligned(size_t bytes);
// bytes of zeroed memory in small pages; throws std::bad_alloc.
void* Map(size_t bytes);
void Unmap(void* p, size_t bytes);

// An empty vector with room for n elements. A large one gets its memory in
// whole huge pages: the allocator maps a large block on its own with a small
// header in front, so asking a little under whole huge pages makes the
// mapping exactly whole ones, which the kernel aligns.
template <class T>
std::vector<T> ReserveInHugePages(size_t n) {
  constexpr size_t kAllocatorSlack = 2048;
  std::vector<T> out;
  if (n * sizeof(T) < kHugePage) {
    out.reserve(n);
    return out;
  }
  const size_t pages = (n * sizeof(T) + kAllocatorSlack + kHugePage - 1) / kHugePage;
  out.reserve((pages * kHugePage - kAllocatorSlack) / sizeof(T));
  PreferHugePages(out.data(), out.capacity() * sizeof(T));
  CollapseHugePage(out.data());
  return out;
}

// A list of T that grows in blocks which never move: a small first block for
// small lists, then one huge page per block. A growing vector would copy its
// elements at each doubling and leave up to half its capacity untouched but
// mapped; here references stay valid until Take, and Take moves everything
// once into a vector of exactly the right size.
template <class T>
class BlockList {
 public:
  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
  ~BlockList() {
    for (size_t b = 0; b < blocks_.size(); ++b) Release(b);
  }

  // A new default element at the end.
  T& Append() {
    const size_t capacity = blocks_.empty() ? 0 : kFirst + (blocks_.size() - 1) * kPerBlock;
    if (size_ == capacity) {
      const size_t b = blocks_.size();
      blocks_.push_back(static_cast<T*>(b == 0 ? Map(BlockBytes(0)) : MapHugeAligned(BlockBytes(b))));
    }
    T* slot = &At(size_);
    new (slot) T();
    ++size_;
    return *slot;
  }
  size_t size() const { return size_; }

  // Moves every element out, in order, releasing each block once emptied.
  std::vector<T> Take() {
    std::vector<T> out = ReserveInHugePages<T>(size_);
    size_t done = 0;
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const size_t n = std::min(BlockCount(b), size_ - done);
      for (size_t i = 0; i < n; ++i) out.push_back(std::move(blocks_[b][i]));
      done += n;
      Release(b);
    }
    blocks_.clear();
    size_ = 0;
    return out;
  }
  // Moves the elements of the [first, second) index ranges out, in the
  // ranges' order.
  std::vector<T> Take(const std::vector<std::pair<size_t, size_t>>& ranges) {
    size_t total = 0;
    for (auto [first, last] : ranges) total += last - first;
    std::vector<T> out = ReserveInHugePages<T>(total);
    for (auto [first, last] : ranges)
      for (size_t i = first; i < last; ++i) out.push_back(std::move(At(i)));
    return out;
  }

 private:
  static constexpr size_t kFirst = 512;
  static constexpr size_t kPerBlock = kHugePage / sizeof(T);
  static_assert(kPerBlock > kFirst, "elements this large need no blocks");

  static size_t BlockCount(size_t block) { return block == 0 ? kFirst : kPerBlock; }
  static size_t BlockBytes(size_t block) { return BlockCount(block) * sizeof(T); }

  T& At(size_t i) {
    if (i < kFirst) return blocks_[0][i];
    i -= kFirst;
    return blocks_[1 + i / kPerBlock][i % kPerBlock];
  }
  void Release(size_t block) {
    T* items = blocks_[block];
    if (items == nullptr) return;
    const size_t first = block == 0 ? 0 : kFirst + (block - 1) * kPerBlock;
    for (size_t i = first; i < size_ && i < first + BlockCount(block); ++i) items[i - first].~T();
    Unmap(items, BlockBytes(block));
    blocks_[block] = nullptr;
  }

  std::vector<T*> blocks_;
  size_t size_ = 0;
};

}  // namespace sdsync::memory
