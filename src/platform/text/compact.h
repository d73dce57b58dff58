// A text of 16 bytes for values kept by the hundred thousand (the fields of
// a device record): up to 15 bytes inside the object, a longer one on the
// heap. std::string takes 32 bytes for the same short values, which made the
// records of a large inventory twice the size they need to be.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace sdsync::text {

class CompactText {
 public:
  static constexpr size_t kInline = 15;
  // A longer text's size is kept in 7 bytes.
  static constexpr size_t kMaxSize = (uint64_t{1} << 56) - 1;

  CompactText() noexcept { Clear(); }
  CompactText(std::string_view s) { Init(s); }
  CompactText(const char* s) : CompactText(std::string_view(s)) {}
  CompactText(const std::string& s) : CompactText(std::string_view(s)) {}
  CompactText(const CompactText& other) { Init(other.view()); }
  CompactText(CompactText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.Clear();
  }
  ~CompactText() { Release(); }

  CompactText& operator=(const CompactText& other) { return assign(other.view()); }
  CompactText& operator=(CompactText&& other) noexcept {
    if (this != &other) {
      Release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.Clear();
    }
    return *this;
  }
  CompactText& operator=(std::string_view s) { return assign(s); }
  CompactText& operator=(const char* s) { return assign(std::string_view(s)); }
  CompactText& operator=(const std::string& s) { return assign(std::string_view(s)); }

  // s may point into this text's own bytes.
  CompactText& assign(std::string_view s) {
    CompactText fresh(s);
    Swap(fresh);
    return *this;
  }

  size_t size() const noexcept { return OnHeap() ? HeapSize() : bytes_[kTag]; }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept { return OnHeap() ? HeapData() : reinterpret_cast<const char*>(bytes_); }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }

  friend bool operator==(const CompactText& a, std::string_view b) noexcept { return a.view() == b; }
  // Two texts: without this exact match, either side may become a
  // string_view, and C++20 finds the two orders ambiguous.
  template <std::same_as<CompactText> T>
  friend bool operator==(const CompactText& a, const T& b) noexcept {
    return a.view() == b.view();
  }
  friend std::string operator+(std::string a, const CompactText& b) { return a.append(b.view()); }
  friend std::string operator+(const CompactText& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::ostream& operator<<(std::ostream& os, const CompactText& t) { return os << t.view(); }

 private:
  // Inline: the bytes, then the size in the last byte. On the heap: the
  // pointer, then the size in the next 7 bytes and kHeap in the last.
  static constexpr size_t kTag = 15;
  static constexpr uint8_t kHeap = 0xff;
  static_assert(std::endian::native == std::endian::little, "the size shares its word with the tag");
  static_assert(sizeof(char*) == 8, "the layout is for 64-bit pointers");

  bool OnHeap() const noexcept { return bytes_[kTag] == kHeap; }
  char* HeapData() const noexcept {
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  size_t HeapSize() const noexcept {
    uint64_t word;
    std::memcpy(&word, bytes_ + 8, sizeof word);
    return static_cast<size_t>(word & kMaxSize);
  }
  void Clear() noexcept { std::memset(bytes_, 0, sizeof bytes_); }
  void Release() noexcept {
    if (OnHeap()) delete[] HeapData();
  }
  void Swap(CompactText& other) noexcept {
    unsigned char tmp[sizeof bytes_];
    std::memcpy(tmp, bytes_, sizeof bytes_);
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memcpy(other.bytes_, tmp, sizeof bytes_);
  }
  void Init(std::string_view s) {
    Clear();
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
      bytes_[kTag] = static_cast<uint8_t>(s.size());
      return;
    }
    if (s.size() > kMaxSize) throw std::length_error("CompactText: text too long");
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    const uint64_t word = static_cast<uint64_t>(s.size()) | (uint64_t{kHeap} << 56);
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + 8, &word, sizeof word);
  }

  alignas(8) unsigned char bytes_[16];
};

static_assert(sizeof(CompactText) == 16);

}  // namespace sdsync::text
