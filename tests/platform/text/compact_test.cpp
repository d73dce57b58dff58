// The 16-byte text: every way of making, copying, moving and replacing one
// keeps its bytes, on both sides of the inline limit.
#include "platform/text/compact.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace sdsync::text {
namespace {

// One table of byte strings, chosen around the 15-byte inline limit, is driven through each way of
// making, copying, moving and assigning a CompactText. After each step ExpectHolds checks the
// size, the bytes, the comparison and the conversion back to a string, on the target and, after
// moves, on the source as well. The second test covers comparison and joining with the operators.
struct Case {
  const char* name;
  std::string bytes;
};

// Texts with NUL bytes are built with an explicit length or a repeat count; from a bare literal
// the string would end at the first NUL.
const Case kCases[] = {
    {"empty", ""},
    {"one byte", "a"},
    {"14 bytes", std::string(14, 'b')},
    {"15 bytes, the inline limit", "123456789012345"},
    {"15 bytes 0xff, next to the tag", std::string(15, '\xff')},
    {"16 bytes, the first on the heap", "1234567890123456"},
    {"long", std::string(1000, 'x') + "end"},
    {"inline with NUL bytes", std::string("a\0b\0", 4)},
    {"heap with NUL bytes", std::string(20, '\0') + "tail"},
};

// Short and long, to replace each case's value into and out of.
const std::string kOthers[] = {"short", std::string(40, 'L')};

// Compares by pointer and size throughout, so bytes after a NUL count too.
void ExpectHolds(const CompactText& t, const std::string& want, const std::string& what) {
  EXPECT_EQ(t.size(), want.size()) << what;
  EXPECT_EQ(t.empty(), want.empty()) << what;
  EXPECT_EQ(std::string_view(t.data(), t.size()), want) << what;
  EXPECT_TRUE(t == want) << what;
  EXPECT_EQ(std::string(t), want) << what;
}

TEST(CompactText, HoldsItsBytesThroughEveryCopyMoveAndAssignment) {
  static_assert(sizeof(CompactText) == 16);
  for (const Case& c : kCases) {
    const std::string name = c.name;
    const CompactText made(std::string_view(c.bytes));
    ExpectHolds(made, c.bytes, name + ": made from a view");
    ExpectHolds(CompactText(c.bytes), c.bytes, name + ": made from a string");
    // Up to 15 bytes the record needs no allocation: that is its whole point.
    const auto* object = reinterpret_cast<const char*>(&made);
    // The bytes are inline exactly when data() points into the object's own 16 bytes.
    const bool inside = made.data() >= object && made.data() < object + sizeof made;
    EXPECT_EQ(inside, c.bytes.size() <= 15) << name << ": kept inline";

    CompactText copy(made);
    ExpectHolds(copy, c.bytes, name + ": copy");
    ExpectHolds(made, c.bytes, name + ": source of the copy");
    // An empty text has no bytes to share, so its pointer says nothing.
    if (!c.bytes.empty()) {
      EXPECT_NE(copy.data(), made.data()) << name << ": copy shares the bytes";
    }

    CompactText moved(std::move(copy));
    ExpectHolds(moved, c.bytes, name + ": moved");
    ExpectHolds(copy, "", name + ": moved from");
    copy = c.bytes;  // a moved-from text is usable
    ExpectHolds(copy, c.bytes, name + ": moved from, then assigned");

    // One value is inline and one on the heap, so every case replaces both kinds: a 1-byte text
    // over 40 bytes has to give up a heap block, and a 16-byte text over "short" has to gain one.
    for (const std::string& other : kOthers) {
      const std::string what = name + " over \"" + other.substr(0, 8) + "\"";
      CompactText t(other);
      t = made;
      ExpectHolds(t, c.bytes, what + ": copy-assigned");
      t = CompactText(other);
      ExpectHolds(t, other, what + ": move-assigned back");
      t = std::string_view(c.bytes);
      ExpectHolds(t, c.bytes, what + ": view-assigned");
      CompactText u(other);
      u = std::move(t);
      ExpectHolds(u, c.bytes, what + ": move-assigned");
      ExpectHolds(t, "", what + ": move-assigned from");
      t.assign(c.bytes);
      ExpectHolds(t, c.bytes, what + ": assign");
    }

    CompactText self(made);
    const CompactText& alias = self;
    // An assignment that released the old bytes before copying would lose them here, since source
    // and target are the same.
    self = alias;
    ExpectHolds(self, c.bytes, name + ": self copy-assigned");
    CompactText& same = self;  // named twice, as a real self-move is
    self = std::move(same);
    ExpectHolds(self, c.bytes, name + ": self move-assigned");
    // A part of its own bytes: read before they are released.
    if (!c.bytes.empty()) {
      // The view points into the text being replaced. The 16-byte case is the sharpest: its
      // 15-byte tail moves from the heap block into the object itself.
      self.assign(self.view().substr(1));
      ExpectHolds(self, c.bytes.substr(1), name + ": assigned its own tail");
    }
  }
}

TEST(CompactText, ComparesAndJoinsByBytes) {
  const CompactText a("10.0.0.1");
  EXPECT_TRUE(a == "10.0.0.1");
  EXPECT_TRUE("10.0.0.1" == a);
  EXPECT_FALSE(a == "10.0.0.10");
  EXPECT_FALSE(a == "10.0.0.");
  EXPECT_TRUE(a == CompactText("10.0.0.1"));
  // These differ only behind the NUL, so a comparison that stopped there would call them equal.
  EXPECT_FALSE(CompactText(std::string("a\0b", 3)) == CompactText(std::string("a\0c", 3)));
  // One side is on the heap and the other inline, and the shorter is a prefix of the longer.
  EXPECT_FALSE(CompactText(std::string(16, 'a')) == CompactText(std::string(15, 'a')));
  EXPECT_TRUE(CompactText() == "");
  const CompactText nul(std::string("x\0y", 3));
  EXPECT_EQ("<" + nul + ">", std::string("<x\0y>", 5));
  EXPECT_EQ(nul + CompactText(std::string(20, 'z')), std::string("x\0y", 3) + std::string(20, 'z'));
}

}  // namespace
}  // namespace sdsync::text
