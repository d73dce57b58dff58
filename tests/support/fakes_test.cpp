// The fakes clean up after themselves: stopped the way the tests stop them
// (SIGTERM), each leaves nothing behind, and what one makes for itself (the
// throw-away certificate of a TLS fake) goes under TMPDIR, not /tmp.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fakes.h"
#include "tests/support/support.h"

namespace sdsync::testing {
namespace {

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Entries of dir made by a fake itself: Python's temporary directories.
size_t FakesOwn(const std::string& dir) {
  size_t n = 0;
  for (const std::string& name : Entries(dir)) n += name.rfind("tmp", 0) == 0;
  return n;
}

TEST(Fakes, RemoveWhatTheyMadeAndHonourTmpdir) {
  TempDir tmp;
  const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const struct {
    const char* name;
    std::function<size_t()> run;  // the fake's own entries while it runs
    size_t own;
  } cases[] = {
      {"NetBox", [&] { NetboxFake f("t", {}); return FakesOwn(tmp.path()); }, 0},
      {"NetBox over TLS", [&] { NetboxFake f("t", {"--tls"}); return FakesOwn(tmp.path()); }, 1},
      {"hostile over TLS", [&] { HostileFake f({"--mode", "hang", "--tls"}); return FakesOwn(tmp.path()); }, 1},
      {"S3", [&] { S3Fake f("AKID", "secret"); return FakesOwn(tmp.path()); }, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(), c.own) << c.name;
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{}) << c.name << " left these behind";
  }
  if (saved.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
}

}  // namespace
}  // namespace sdsync::testing
