// The bounded whole-file read: its content, and each way it fails with the
// text and kind callers pass on.
#include "platform/io/read_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "tests/support/support.h"

namespace sdsync::io {
namespace {

TEST(ReadFileTest, ReadsUpToTheLimitAndRefusesMore) {
  testing::TempDir dir;
  const std::string path = dir.File("f");
  const std::string text(70000, 'x');  // more than one read's buffer
  testing::WriteFile(path, text);
  Result<std::string> whole = ReadFile(path, text.size());
  ASSERT_TRUE(whole.ok()) << whole.error.message();
  EXPECT_EQ(whole.value, text);

  Result<std::string> over = ReadFile(path, text.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error.Is(ErrorKind::kRefused));
  EXPECT_EQ(over.error.message(), "read " + path + ": file is larger than 69999 bytes");
}

TEST(ReadFileTest, MissingFilesAndWhatIsNotARegularFile) {
  testing::TempDir dir;
  const std::string missing = dir.File("none");
  const std::string under_file = dir.File("f") + "/x";
  const std::string fifo = dir.File("fifo");
  const std::string sparse = dir.File("sparse");
  testing::WriteFile(dir.File("f"), "");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 200 MB that take no disk: refused by its size, before any read.
  testing::WriteFile(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), 200 << 20), 0);
  const NotRegular kRefuse = NotRegular::kRefuse;
  struct Case {
    std::string path;
    IfMissing if_missing;
    NotRegular not_regular;
    std::string error;  // empty: an empty text
    ErrorKind kind;
  } cases[] = {
      {missing, IfMissing::kFail, kRefuse, "open " + missing + ": no such file or directory", ErrorKind::kIo},
      {missing, IfMissing::kEmpty, kRefuse, "", ErrorKind::kIo},
      {under_file, IfMissing::kEmpty, kRefuse, "", ErrorKind::kIo},
      {dir.path(), IfMissing::kEmpty, kRefuse, "read " + dir.path() + ": is a directory", ErrorKind::kIo},
      {dir.path(), IfMissing::kFail, NotRegular::kRead, "read " + dir.path() + ": is a directory", ErrorKind::kIo},
      {fifo, IfMissing::kFail, kRefuse, "read " + fifo + ": not a regular file", ErrorKind::kRefused},
      {"/dev/zero", IfMissing::kFail, kRefuse, "read /dev/zero: not a regular file", ErrorKind::kRefused},
      {"/dev/null", IfMissing::kFail, kRefuse, "", ErrorKind::kIo},
      // Read as a stream, still bounded.
      {"/dev/zero", IfMissing::kFail, NotRegular::kRead, "read /dev/zero: file is larger than 100 bytes",
       ErrorKind::kRefused},
      {sparse, IfMissing::kFail, kRefuse, "read " + sparse + ": file is larger than 100 bytes", ErrorKind::kRefused},
  };
  for (const Case& c : cases) {
    // A read that waits on the FIFO is released by a writer that comes and
    // goes, so the case fails instead of hanging the suite.
    auto read = std::async(std::launch::async, [&] { return ReadFile(c.path, 100, c.if_missing, c.not_regular); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << ": still waiting after 10 s";
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    Result<std::string> got = read.get();
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.path << ": " << got.error.message();
      EXPECT_EQ(got.value, "") << c.path;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_TRUE(got.error.Is(c.kind)) << c.path;
    EXPECT_EQ(got.error.message(), c.error);
  }
}

}  // namespace
}  // namespace sdsync::io
