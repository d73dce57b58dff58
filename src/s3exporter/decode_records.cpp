// Record blocks for the inventory decoders: a small first block for small
// inventories, then 2 MB blocks aligned so that each can be one huge page.
#include "s3exporter/decode_records.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; older kernels refuse it
#endif

namespace sdsync {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kFirstRecords = 512;
constexpr size_t kBlockRecords = kHugePage / sizeof(Labels);
static_assert(kBlockRecords > kFirstRecords);

size_t BlockRecords(size_t block) { return block == 0 ? kFirstRecords : kBlockRecords; }

size_t BlockBytes(size_t block) { return BlockRecords(block) * sizeof(Labels); }

// Maps bytes; huge: aligned to a huge page and advised as one.
void* Map(size_t bytes, bool huge) {
  const size_t extra = huge ? kHugePage : 0;
  void* p = mmap(nullptr, bytes + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (!huge) return p;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(p, aligned - start);
  if (const size_t tail = start + bytes + extra - (aligned + bytes); tail > 0)
    munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// An empty list with room for n records. Large lists get their memory in
// whole huge pages: the allocator maps a large block on its own, with a
// small header in front, so asking a little under whole huge pages makes
// the mapping exactly whole ones, which the kernel aligns. The header has
// already put the first huge page in small pages; collapsing it now costs
// less than faulting the rest of it page by page. Hints only: where they do
// not apply, the list is just as correct.
std::vector<Labels> ReserveRecords(size_t n) {
  constexpr size_t kAllocatorSlack = 2048;
  std::vector<Labels> out;
  if (n * sizeof(Labels) < kHugePage) {
    out.reserve(n);
    return out;
  }
  const size_t pages = (n * sizeof(Labels) + kAllocatorSlack + kHugePage - 1) / kHugePage;
  out.reserve((pages * kHugePage - kAllocatorSlack) / sizeof(Labels));
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t data = reinterpret_cast<uintptr_t>(out.data());
  const uintptr_t start = data & ~(page - 1);
  const uintptr_t end = (data + out.capacity() * sizeof(Labels) + page - 1) & ~(page - 1);
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  if ((data & (kHugePage - 1)) < page)
    madvise(reinterpret_cast<void*>(data & ~(kHugePage - 1)), kHugePage, MADV_COLLAPSE);
  return out;
}

}  // namespace

RecordBlocks::~RecordBlocks() {
  for (size_t b = 0; b < blocks_.size(); ++b) Release(b);
}

Labels& RecordBlocks::At(size_t i) {
  if (i < kFirstRecords) return blocks_[0][i];
  i -= kFirstRecords;
  return blocks_[1 + i / kBlockRecords][i % kBlockRecords];
}

Labels& RecordBlocks::Append() {
  const size_t capacity = blocks_.empty() ? 0 : kFirstRecords + (blocks_.size() - 1) * kBlockRecords;
  if (size_ == capacity) {
    const size_t b = blocks_.size();
    blocks_.push_back(static_cast<Labels*>(Map(BlockBytes(b), b > 0)));
  }
  Labels* slot = &At(size_);
  new (slot) Labels();
  ++size_;
  return *slot;
}

void RecordBlocks::Release(size_t block) {
  Labels* records = blocks_[block];
  if (!records) return;
  const size_t first = block == 0 ? 0 : kFirstRecords + (block - 1) * kBlockRecords;
  for (size_t i = first; i < size_ && i < first + BlockRecords(block); ++i) records[i - first].~Labels();
  munmap(records, BlockBytes(block));
  blocks_[block] = nullptr;
}

std::vector<Labels> RecordBlocks::Take() {
  std::vector<Labels> out = ReserveRecords(size_);
  size_t done = 0;
  for (size_t b = 0; b < blocks_.size(); ++b) {
    const size_t n = std::min(BlockRecords(b), size_ - done);
    out.insert(out.end(), std::make_move_iterator(blocks_[b]), std::make_move_iterator(blocks_[b] + n));
    done += n;
    Release(b);
  }
  blocks_.clear();
  size_ = 0;
  return out;
}

std::vector<Labels> RecordBlocks::Take(const std::vector<std::pair<size_t, size_t>>& ranges) {
  size_t total = 0;
  for (auto [first, last] : ranges) total += last - first;
  std::vector<Labels> out = ReserveRecords(total);
  for (auto [first, last] : ranges)
    for (size_t i = first; i < last; ++i) out.push_back(std::move(At(i)));
  return out;
}

}  // namespace sdsync
