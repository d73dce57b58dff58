// The in-memory byte source hands out its text in the chunks asked for.
#include "platform/io/byte_source.h"

#include <gtest/gtest.h>

#include <string>

namespace sdsync::io {
namespace {

std::string ReadToEnd(ByteSource& source, size_t n) {
  std::string out;
  std::string buf(n, '\0');
  for (;;) {
    auto got = source.Read(buf.data(), n);
    EXPECT_TRUE(got.ok()) << got.error.message();
    if (!got.ok() || got.value == 0) return out;
    out.append(buf.data(), got.value);
  }
}

TEST(StringSourceTest, HandsOutTheTextInChunksThenEnds) {
  StringSource src("abcdefg", 3);
  char buf[8];
  auto a = src.Read(buf, 8);
  EXPECT_EQ(std::string(buf, a.value), "abc");
  auto b = src.Read(buf, 2);
  EXPECT_EQ(std::string(buf, b.value), "de");
  EXPECT_EQ(ReadToEnd(src, 8), "fg");
}

}  // namespace
}  // namespace sdsync::io
