// The synchronous pipe: writes end only when readers took every byte, the
// write end's close is the end of the data, the read end's close releases a
// waiting writer.
#include "platform/pipe/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace sdsync::pipe {
namespace {

// These tests run a string source and the pipe through the same Read interface, in which a
// successful read of zero bytes is the end of the data. ReadToEnd collects everything up to that
// end or the first error. The pipe tests put writers on their own threads, because a write does
// not return until its bytes are read, and join them before looking at the results those threads
// stored.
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
  // Each read is bounded by both the chunk size and the buffer: 8 asked gives 3, 2 asked gives 2,
  // and the last two bytes come out before the end.
  StringSource src("abcdefg", 3);
  char buf[8];
  auto a = src.Read(buf, 8);
  EXPECT_EQ(std::string(buf, a.value), "abc");
  auto b = src.Read(buf, 2);
  EXPECT_EQ(std::string(buf, b.value), "de");
  EXPECT_EQ(ReadToEnd(src, 8), "fg");
}

TEST(PipeTest, WriteReturnsOnlyWhenEveryByteWasTaken) {
  Pipe p;
  std::atomic<bool> written{false};
  // Starts as an error, so the final check passes only if Write really returned success.
  Error write_error(std::string("unset"));
  std::thread writer([&] {
    write_error = p.Write("hello world");
    written = true;
    p.CloseWrite();
  });
  char buf[4];
  std::string got;
  while (got.size() < 10) {
    // Takes 10 of the 11 bytes at most, here as 4, 4 and 2 if every read is filled, and so leaves
    // the writer waiting.
    auto r = p.Read(buf, std::min<size_t>(4, 10 - got.size()));
    ASSERT_TRUE(r.ok());
    got.append(buf, r.value);
  }
  // One byte is still untaken: the writer cannot have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(written.load());
  got += ReadToEnd(p, 4);
  writer.join();
  EXPECT_EQ(got, "hello world");
  EXPECT_TRUE(write_error.ok()) << write_error.message();
}

TEST(PipeTest, WritesArriveInOrderAndDoNotInterleave) {
  Pipe p;
  const std::string a(10000, 'a'), b(10000, 'b'), c = "tail";
  std::thread w1([&] { EXPECT_TRUE(p.Write(a).ok()); });
  std::thread w2([&] { EXPECT_TRUE(p.Write(b).ok()); });
  // Joining both writers first puts the tail last and keeps the close from cutting off a write.
  std::thread closer([&] {
    w1.join();
    w2.join();
    EXPECT_TRUE(p.Write(c).ok());
    p.CloseWrite();
  });
  // 7 does not divide 10000, so reads do not line up with the ends of the writes.
  const std::string got = ReadToEnd(p, 7);
  closer.join();
  ASSERT_EQ(got.size(), a.size() + b.size() + c.size());
  EXPECT_TRUE(got.substr(0, 20000) == a + b || got.substr(0, 20000) == b + a);
  EXPECT_EQ(got.substr(20000), c);
}

TEST(PipeTest, CloseWriteEndsTheDataAndRefusesLaterWrites) {
  Pipe p;
  p.CloseWrite();
  char buf[4];
  auto r = p.Read(buf, 4);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value, 0u);
  EXPECT_FALSE(p.Write("x").ok());
}

TEST(PipeTest, CloseReadReleasesAWaitingWriterWithAnError) {
  Pipe p;
  Error write_error;
  std::thread writer([&] { write_error = p.Write(std::string(100000, 'x')); });
  char buf[10];
  auto r = p.Read(buf, sizeof buf);  // the writer is now mid-write
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 10u);
  p.CloseRead();
  writer.join();
  EXPECT_FALSE(write_error.ok());
  EXPECT_FALSE(p.Write("y").ok());
  EXPECT_FALSE(p.Read(buf, sizeof buf).ok());
}

TEST(PipeTest, ReaderWaitsForAWriterThatComesLater) {
  Pipe p;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(p.Write("late").ok());
    // Has no byte for a reader to take, so it must succeed without waiting for one.
    EXPECT_TRUE(p.Write("").ok());
    p.CloseWrite();
  });
  EXPECT_EQ(ReadToEnd(p, 64), "late");
  writer.join();
}

}  // namespace
}  // namespace sdsync::pipe
