// The node tree: tags and styles, lines, anchors and aliases, the first
// document only, and the refusal of loops, unknown anchors and deep nesting.
#include "platform/yaml/yaml.h"

#include <gtest/gtest.h>

namespace sdsync::yaml {
namespace {

// The tests go from single scalars to whole documents. ResolvePlain gives the tag of an unquoted
// scalar from its text alone, while Parse builds a Document whose nodes are reached by id from
// root() through Children. A mapping's children alternate between key and value, so the value of
// pair i, counted from 0, is child 2i + 1. Node ids, tags, texts and lines are then compared with
// tables, and failing inputs with their exact message and error kind.
TEST(ResolvePlain, GivesYaml11Tags) {
  // Several rows sit on a boundary. 0123 is an octal integer, but 089 has digits octal lacks and
  // falls to float. Integers reach from -2^63 to 2^64 - 1, and one step beyond either end is a
  // float. 2001-02-30 has the shape of a date but names no real day, so it stays a string. Words
  // count only in lower, capitalized or upper case: OFF is a bool, oN is not.
  const struct {
    const char* text;
    const char* tag;
  } kCases[] = {
      {"", "!!null"},         {"~", "!!null"},         {"null", "!!null"},      {"NULL", "!!null"},
      {"nULL", "!!str"},      {"yes", "!!bool"},       {"Y", "!!bool"},         {"on", "!!bool"},
      {"OFF", "!!bool"},      {"oN", "!!str"},         {"TRUE", "!!bool"},      {"tRUE", "!!str"},
      {"0", "!!int"},         {"-12", "!!int"},        {"+7", "!!int"},         {"0123", "!!int"},
      {"089", "!!float"},     {"0x1F", "!!int"},       {"0b101", "!!int"},      {"0o17", "!!int"},
      {"1_000", "!!int"},     {"0x", "!!str"},         {"1.5", "!!float"},      {".5", "!!float"},
      {"1e3", "!!float"},     {"-1.", "!!float"},      {".inf", "!!float"},     {"-.Inf", "!!float"},
      {".NaN", "!!float"},    {"1.2.3", "!!str"},      {"-", "!!str"},          {"<<", "!!merge"},
      {"9223372036854775807", "!!int"},  {"18446744073709551615", "!!int"},
      {"-9223372036854775808", "!!int"}, {"-9223372036854775809", "!!float"},
      {"18446744073709551616", "!!float"}, {"2001-12-14", "!!timestamp"},
      {"2001-12-14T21:59:43.10-05:00", "!!timestamp"}, {"2001-12-14 21:59:43.10", "!!timestamp"},
      {"2001-02-30", "!!str"}, {"2001-12-14x", "!!str"}, {"10.0.0.1", "!!str"},
      {"abc", "!!str"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ResolvePlain(c.text), c.tag) << c.text;
}

TEST(Parse, KeepsTagsStylesAndLines) {
  Result<Document> r = Parse(
      "a: yes\n"
      "b: 'yes'\n"
      "c: !!str 12\n"
      "d: !local x\n"
      "e: |\n  lit\n"
      "f: [1, {g: ~}]\n"
      "h: ! 5\n");
  ASSERT_TRUE(r.ok()) << r.error.message();
  const Document& d = r.value;
  const auto kids = d.Children(d.root());
  // Seven pairs, each a key and a value.
  ASSERT_EQ(kids.size(), 14u);
  const struct {
    size_t index;
    const char* tag;
    const char* text;
    uint32_t line;
  } kCases[] = {
      {1, "!!bool", "yes", 1}, {3, "!!str", "yes", 2},    {5, "!!str", "12", 3},  {7, "!local", "x", 4},
      {9, "!!str", "lit\n", 5}, {11, "!!seq", "", 7},     {13, "!!str", "5", 8},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(d.Tag(kids[c.index]), c.tag) << c.index;
    EXPECT_EQ(d.Text(kids[c.index]), c.text) << c.index;
    // A block literal carries the line of its | sign, not that of its first text: 5 for e.
    EXPECT_EQ(d.node(kids[c.index]).line, c.line) << c.index;
  }
  EXPECT_EQ(d.Tag(d.root()), "!!map");
  EXPECT_EQ(d.node(kids[1]).style, Style::kPlain);
  EXPECT_EQ(d.node(kids[3]).style, Style::kSingleQuoted);
  const auto seq = d.Children(kids[11]);
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(d.Tag(seq[0]), "!!int");
  const auto inner = d.Children(seq[1]);
  ASSERT_EQ(inner.size(), 2u);
  // The ~ that is the value of g.
  EXPECT_TRUE(d.IsNull(inner[1]));
}

TEST(Parse, AliasesShareTheAnchoredNode) {
  // The anchor x is defined twice. b comes before the second definition and keeps the mapping; d
  // and the merge come after it and get the scalar 1. Parse takes that scalar under a merge key
  // without complaint, so whoever reads the tree has to check what is merged.
  Result<Document> r = Parse("a: &x {k: v}\nb: *x\nc: &x 1\nd: *x\n\"<<\": 0\n<<: *x\n");
  ASSERT_TRUE(r.ok()) << r.error.message();
  const Document& d = r.value;
  const auto kids = d.Children(d.root());
  ASSERT_EQ(kids.size(), 12u);
  EXPECT_EQ(d.node(kids[3]).kind, Kind::kAlias);
  EXPECT_EQ(d.Resolve(kids[3]), kids[1]);
  // Tag looks through the alias and gives the tag of its target, while kind still says alias.
  EXPECT_EQ(d.Tag(kids[3]), "!!map");
  EXPECT_EQ(d.Text(d.Resolve(kids[7])), "1");  // a redefined anchor: the latest wins
  EXPECT_FALSE(d.IsMergeKey(kids[8]));           // quoted
  EXPECT_TRUE(d.IsMergeKey(kids[10]));
}

TEST(Parse, ReadsOnlyTheFirstDocument) {
  // What follows the first document is not valid YAML, so success shows that parsing stopped
  // before it.
  Result<Document> r = Parse("--- a\n...\n--- [b\n: : :\n");
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.Text(r.value.root()), "a");

  r = Parse("k: v\n---\nbad: [\n");
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.Children(r.value.root()).size(), 2u);

  // Encoding faults after the first document are not read either, also
  // right after its end marker or far behind it.
  for (const std::string& tail : std::vector<std::string>{"y: \"caf\xe9\"\n", "\xff", std::string(100000, 'z') + "\xe9"}) {
    r = Parse("x: 1\n---\n" + tail);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.value.Children(r.value.root()).size(), 2u);
  }
  // The same byte inside the first document is refused. 0xe9 opens a three-byte UTF-8 sequence,
  // and the quote after it is no continuation byte.
  r = Parse("x: \"caf\xe9\"\n---\ny: 1\n");
  EXPECT_EQ(r.error.message(), "yaml: line 1: invalid trailing UTF-8 octet");
}

TEST(Parse, ReportsProblems) {
  const struct {
    std::string name, input, error;
    // Malformed text is kDecode. Anchors that contain themselves and nesting past the limit are
    // kRefused, so a caller can tell the two apart; an unknown anchor counts as malformed.
    ErrorKind kind;
  } kCases[] = {
      {"empty", "", "EOF", ErrorKind::kDecode},
      {"comments only", "# a\n\n  # b\n", "EOF", ErrorKind::kDecode},
      {"mapping in plain context", "a: b: c\n",
       "yaml: line 1: mapping values are not allowed in this context", ErrorKind::kDecode},
      {"unclosed flow", "a:\n  - [1, 2\n", "yaml: line 3: did not find expected ',' or ']'", ErrorKind::kDecode},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key", ErrorKind::kDecode},
      {"tab indentation", "a:\n\tb: 1\n",
       "yaml: line 2: found character that cannot start any token", ErrorKind::kDecode},
      {"control byte", "a: 1\nb: \x01\n", "yaml: line 2: control characters are not allowed", ErrorKind::kDecode},
      {"invalid utf-8", "a: 1\n\n\xff\n", "yaml: line 3: invalid leading UTF-8 octet", ErrorKind::kDecode},
      {"unknown anchor", "a: 1\nb: *nope\n", "yaml: line 2: unknown anchor 'nope' referenced", ErrorKind::kDecode},
      {"alias to itself", "a: &x [1, *x]\n", "yaml: line 1: anchor 'x' value contains itself", ErrorKind::kRefused},
      {"alias to its own mapping", "a: &x\n  b:\n    <<: *x\n",
       "yaml: line 3: anchor 'x' value contains itself", ErrorKind::kRefused},
      {"nested too deep", std::string(1001, '[') + std::string(1001, ']'),
       "yaml: line 1: exceeded max depth of 1000", ErrorKind::kRefused},
      {"block nesting too deep",
       [] {
         std::string s;
         for (int i = 0; i < 1001; ++i) s += std::string(static_cast<size_t>(i), ' ') + "k:\n";
         return s;
       }(),
       "yaml: line 1001: exceeded max depth of 1000", ErrorKind::kRefused},
  };
  for (const auto& c : kCases) {
    Result<Document> r = Parse(c.input);
    EXPECT_EQ(r.error.message(), c.error) << c.name;
    EXPECT_TRUE(r.error.Is(c.kind)) << c.name;
  }
  // Exactly 1000 levels pass, which with the 1001 case above pins the limit from both sides.
  EXPECT_TRUE(Parse(std::string(1000, '[') + std::string(1000, ']')).ok());
}

}  // namespace
}  // namespace sdsync::yaml
