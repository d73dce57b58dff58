// The kernel calls behind the memory hints.
#include "platform/memory/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; glibc of Debian 12 lacks the name, older kernels refuse it
#endif

namespace sdsync::memory {
namespace {

uintptr_t PageSize() {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

void PreferHugePages(const void* data, size_t bytes) {
  if (bytes < (size_t{8} << 20)) return;
  const uintptr_t page = PageSize();
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void CollapseHugePage(const void* data) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(data);
  // Only worth it when the data starts near the huge page's head, which the
  // allocator's header has touched already.
  if ((p & (kHugePage - 1)) >= PageSize()) return;
  ::madvise(reinterpret_cast<void*>(p & ~(kHugePage - 1)), kHugePage, MADV_COLLAPSE);
}

void* Map(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void* MapHugeAligned(size_t bytes) {
  auto* raw = static_cast<char*>(Map(bytes + kHugePage));
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  if (const size_t tail = start + bytes + kHugePage - (aligned + bytes); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void Unmap(void* p, size_t bytes) { ::munmap(p, bytes); }

}  // namespace sdsync::memory
