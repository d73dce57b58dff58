// Option parsing, the usage listing and the error lines, on a set that
// keeps its output in memory and returns errors instead of exiting.
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

namespace sdsync::flags {
namespace {

// Parsing errors and help requests both print this text. The default of -debug is false and is
// left out, and its empty description still leaves an indented line behind.
const char kUsage[] =
    "Usage of prog:\n"
    "  -config string\n"
    "    \tpath to config file (default \"./config.yml\")\n"
    "  -debug\n"
    "    \t\n";

// Holds copies, so that nothing refers to the FlagSet, which is gone once ParseWith returns.
struct Outcome {
  std::string config;
  bool debug;
  std::string error;   // empty: none
  bool config_kind;    // the error, if any, is a kConfig one
  std::string output;  // what was written (error line and usage)
  std::vector<std::string> rest;
};

// Bool and String return pointers to values that Parse fills in, so they are read after Parse and
// while the set is still alive. The options and defaults have to match kUsage, which the error
// cases compare in full.
Outcome ParseWith(const std::vector<std::string>& args) {
  FlagSet set("prog");
  set.SetOutput(-1);
  bool* debug = set.Bool("debug", false, "");
  std::string* config = set.String("config", "./config.yml", "path to config file");
  Error err = set.Parse(args);
  return Outcome{*config, *debug, err ? err.message() : "", err.Is(ErrorKind::kConfig), set.Output(), set.Args()};
}

TEST(FlagSet, ParsesArguments) {
  // A bool takes a value only after an equals sign: in "-debug false" the option becomes true and
  // "false", as the first argument that is no option, ends parsing. A string option takes the next
  // argument whatever it looks like, even "-debug". The terminator "--" is dropped from the rest,
  // while a lone "-" stays in it.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    bool debug;
    std::vector<std::string> rest;
  } kCases[] = {
      {"none", {}, "./config.yml", false, {}},
      {"separate value", {"-config", "a.yml"}, "a.yml", false, {}},
      {"equals", {"-config=a.yml"}, "a.yml", false, {}},
      {"double hyphen", {"--config", "a.yml"}, "a.yml", false, {}},
      {"double hyphen equals keeps later equals", {"--config=a=b.yml"}, "a=b.yml", false, {}},
      {"empty value", {"-config="}, "", false, {}},
      {"value that looks like an option", {"-config", "-debug"}, "-debug", false, {}},
      {"last value wins", {"-config", "a", "-config=b"}, "b", false, {}},
      {"bool alone", {"-debug"}, "./config.yml", true, {}},
      {"bool false", {"-debug=false"}, "./config.yml", false, {}},
      {"bool T", {"--debug=T"}, "./config.yml", true, {}},
      {"bool 0 after true", {"-debug", "-debug=0"}, "./config.yml", false, {}},
      {"bool value after blank ends parsing", {"-debug", "false", "-config", "x"}, "./config.yml", true,
       {"false", "-config", "x"}},
      {"non-option ends parsing", {"a", "-debug"}, "./config.yml", false, {"a", "-debug"}},
      {"lone hyphen ends parsing", {"-", "-debug"}, "./config.yml", false, {"-", "-debug"}},
      {"terminator consumed", {"--", "-debug"}, "./config.yml", false, {"-debug"}},
      {"options then terminator", {"-debug", "--", "x"}, "./config.yml", true, {"x"}},
  };
  for (const auto& c : kCases) {
    const Outcome o = ParseWith(c.args);
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.output, "") << c.name;
    EXPECT_EQ(o.config, c.config) << c.name;
    EXPECT_EQ(o.debug, c.debug) << c.name;
    EXPECT_EQ(o.rest, c.rest) << c.name;
  }
}

TEST(FlagSet, ReportsErrorsWithUsage) {
  // Messages show the name with one hyphen and without its value, so --nope=1 is reported as
  // -nope. A rejected value is quoted with escapes, which keeps a line feed in it from breaking
  // the error line. In the last case parsing ends at -x, so the later -config is not reached.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } kCases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Config", "a"}, "flag provided but not defined: -Config"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-debug", "-config"}, "flag needs an argument: -config"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"-debug=a\"b\\c\n"}, "invalid boolean value \"a\\\"b\\\\c\\n\" for -debug: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-config", "a", "-x", "-config", "b"}, "flag provided but not defined: -x"},
  };
  for (const auto& c : kCases) {
    const Outcome o = ParseWith(c.args);
    EXPECT_EQ(o.error, c.error) << c.args[0];
    EXPECT_TRUE(o.config_kind) << c.args[0];
    // The error line comes first and the full usage follows, written once.
    EXPECT_EQ(o.output, c.error + "\n" + kUsage) << c.args[0];
  }
}

TEST(FlagSet, HelpPrintsUsageOnly) {
  // None of these names is declared in the set, yet they ask for help instead of counting as
  // undefined, with or without a value.
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    FlagSet set("prog");
    set.SetOutput(-1);
    set.Bool("debug", false, "");
    set.String("config", "./config.yml", "path to config file");
    // Help comes back as an error of its own kind, so a caller can tell it from a faulty command
    // line; no error line precedes the usage.
    const Error e = set.Parse({arg});
    EXPECT_TRUE(e.Is(ErrorKind::kUsage)) << arg;
    EXPECT_EQ(set.Output(), kUsage) << arg;
  }
}

// Options are sorted by name, not by order of declaration, and an empty program name shortens the
// heading. The word in backquotes replaces "string" as the value's name and loses its quotes in
// the text. Empty and false defaults are not shown. A bool with a one-letter name has its
// description on the same line, and further lines are indented.
TEST(FlagSet, UsageListsOptionsSortedWithDefaults) {
  FlagSet set("");
  set.String("zeta", "", "no default shown");
  set.Bool("v", true, "verbose\nsecond line");
  set.String("addr", "a\tb", "listen on `host:port`");
  set.Bool("a", false, "");
  EXPECT_EQ(set.Usage(),
            "Usage:\n"
            "  -a\t\n"
            "  -addr host:port\n"
            "    \tlisten on host:port (default \"a\\tb\")\n"
            "  -v\tverbose\n"
            "    \tsecond line (default true)\n"
            "  -zeta string\n"
            "    \tno default shown\n");
}

TEST(Quote, EscapesQuotesControlsAndInvalidBytes) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"", "\"\""},
      {"./config.yml", "\"./config.yml\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},  // printable non-ASCII kept
      {"\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", "\"\\u00a0\\u2028\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"\xff\xc3(", "\"\\xff\\xc3(\""},         // invalid bytes one by one
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
  };
  for (const auto& c : kCases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace sdsync::flags
