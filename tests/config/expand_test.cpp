// Environment expansion: only values that start with '$', and every
// reference form inside them.
#include <cstdlib>

#include <gtest/gtest.h>

#include "config/config.h"

namespace sdsync {
namespace {

TEST(CheckIfEnvVar, ExpandsReferences) {
  ::setenv("SDSYNC_T", "tok", 1);
  ::setenv("SDSYNC_EMPTY", "", 1);
  ::unsetenv("SDSYNC_UNSET");
  ::setenv("1", "one", 1);
  ::setenv("$", "dollar", 1);
  ::setenv("A B", "spaced", 1);
  ::setenv("SDSYNC_T_2", "two", 1);
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"", ""},
      {"plain", "plain"},
      {"x$SDSYNC_T", "x$SDSYNC_T"},  // a later dollar does not count
      {"$", "$"},
      {"$SDSYNC_T", "tok"},
      {"${SDSYNC_T}", "tok"},
      {"$SDSYNC_T_2", "two"},           // longest run of name bytes
      {"$SDSYNC_T-x", "tok-x"},
      {"${SDSYNC_T}_2", "tok_2"},
      {"$SDSYNC_T$SDSYNC_T", "toktok"},
      {"$SDSYNC_T$", "tok$"},           // a final dollar is copied
      {"$SDSYNC_EMPTY", ""},
      {"$SDSYNC_UNSET/x", "/x"},
      {"$1", "one"},                    // a digit is one special name
      {"$12", "one2"},
      {"${1}", "one"},
      {"$$", "dollar"},
      {"${$}", "dollar"},
      {"${A B}", "spaced"},             // braces take anything
      {"${}a", "a"},                    // empty braces dropped
      {"${SDSYNC_T", "SDSYNC_T"},       // unclosed: only "${" dropped
      {"$/x", "$/x"},                   // not a name: dollar kept
      {"$ x$SDSYNC_T", "$ xtok"},
      {"$-", ""},
      {"$SDSYNC_T\xc3\xa9", "tok\xc3\xa9"},
  };
  for (const auto& c : kCases) EXPECT_EQ(CheckIfEnvVar(c.in), c.out) << c.in;
  for (const char* v : {"SDSYNC_T", "SDSYNC_EMPTY", "1", "$", "A B", "SDSYNC_T_2"}) ::unsetenv(v);
}

TEST(CheckIfEnvVar, NameWithEqualsMatchesNoVariable) {
  ::setenv("SDSYNC_K", "a=b", 1);
  EXPECT_EQ(CheckIfEnvVar("${SDSYNC_K=a}"), "");
  ::unsetenv("SDSYNC_K");
}

}  // namespace
}  // namespace sdsync
