// The cut of outside text for the log: bounded, never inside a UTF-8
// sequence, the whole size named, and a cut text left as it is.
#include "platform/text/cut.h"

#include <gtest/gtest.h>

#include <string>

namespace sdsync::text {
namespace {

const std::string kA1024(1024, 'a');

TEST(CutForLog, Table) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t whole;
    std::string want;
  } cases[] = {
      {"short", "abc", 0, "abc"},
      {"exactly the bound", kA1024, 0, kA1024},
      {"one byte over", kA1024 + "b", 0, kA1024 + " [cut, 1025 bytes in all]"},
      {"not inside a UTF-8 sequence", std::string(1023, 'a') + "\xC3\xA9" + "z", 0,
       std::string(1023, 'a') + " [cut, 1026 bytes in all]"},
      {"a head of a larger value", kA1024 + "b", 5000, kA1024 + " [cut, 5000 bytes in all]"},
      {"a text cut already", kA1024 + " [cut, 5000 bytes in all]", 0, kA1024 + " [cut, 5000 bytes in all]"},
      {"a marker without digits is text", kA1024 + " [cut,  bytes in all]", 0,
       kA1024 + " [cut, 1045 bytes in all]"},
  };
  for (const Case& c : cases) {
    const std::string got = CutForLog(c.text, c.whole);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(CutForLog(got), got) << c.name << ": cut twice";
  }
}

}  // namespace
}  // namespace sdsync::text
