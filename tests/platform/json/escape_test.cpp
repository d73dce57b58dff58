/*
 * Runs the JSON string escaper and the key comparison over tables of inputs. Each escaper case
 * checks two results together: the appended text byte for byte, and the size predicted by
 * EscapedSize against the length of that same text.
 */
#include "platform/json/escape.h"

#include <gtest/gtest.h>

#include "platform/json/fold.h"

namespace sdsync::json {
namespace {

TEST(Escape, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "abc/\x7f", "\"abc/\x7f\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid multibyte", "\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above max", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid then valid", "\xFF\u00e9", "\"\\ufffd\u00e9\""},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.name;
    // The size includes the surrounding quotes, so empty input gives 2.
    EXPECT_EQ(EscapedSize(c.in), c.want.size()) << c.name;
  }
}

TEST(EqualFoldKey, Table) {
  // A match may differ in byte length: the name with the long s has 7 bytes, its key 6, so lengths
  // can't be compared first.
  struct Case {
    const char* name;
    const char* key;
    bool want;
  } cases[] = {
      {"ip", "ip", true},
      {"IP", "ip", true},
      {"NotificationType", "notificationtype", true},
      {"alert\xC5\xBF", "alerts", true},       // long s
      {"\xE2\x84\xAA" "ey", "key", true},      // Kelvin sign
      {"ipx", "ip", false},
      {"i", "ip", false},
      {"\xC3\xAFp", "ip", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldKey(c.name, c.key), c.want) << c.name;
}

}  // namespace
}  // namespace sdsync::json
