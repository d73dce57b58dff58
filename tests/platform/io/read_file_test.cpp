// The bounded whole-file read: its content, and each way it fails with the
// text and kind callers pass on.
#include "platform/io/read_file.h"

#include <gtest/gtest.h>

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

TEST(ReadFileTest, MissingFilesAndUnreadablePaths) {
  testing::TempDir dir;
  const std::string missing = dir.File("none");
  const std::string under_file = dir.File("f") + "/x";
  testing::WriteFile(dir.File("f"), "");
  struct Case {
    std::string path;
    IfMissing if_missing;
    std::string error;  // empty: an empty text
  } cases[] = {
      {missing, IfMissing::kFail, "open " + missing + ": no such file or directory"},
      {missing, IfMissing::kEmpty, ""},
      {under_file, IfMissing::kEmpty, ""},
      {dir.path(), IfMissing::kEmpty, "read " + dir.path() + ": is a directory"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ReadFile(c.path, 100, c.if_missing);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.path << ": " << got.error.message();
      EXPECT_EQ(got.value, "") << c.path;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_TRUE(got.error.Is(ErrorKind::kIo)) << c.path;
    EXPECT_EQ(got.error.message(), c.error);
  }
}

}  // namespace
}  // namespace sdsync::io
