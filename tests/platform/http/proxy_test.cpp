// Proxy choice from the environment: upper case first, by scheme, loopback
// always direct.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/http/http.h"

namespace sdsync::http {
namespace {

TEST(Proxy, FromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url, proxy;
  };
  const Case cases[] = {
      {"upper case first", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}},
       "https://b.s3.eu-west-1.amazonaws.com/k", "http://up:1"},
      {"lower case alone", {{"https_proxy", "http://low:2"}}, "https://sts.amazonaws.com", "http://low:2"},
      {"http uses HTTP_PROXY", {{"HTTPS_PROXY", "http://up:1"}, {"HTTP_PROXY", "http://plain:3"}},
       "http://169.254.169.254/latest", "http://plain:3"},
      {"loopback is direct", {{"HTTPS_PROXY", "http://up:1"}, {"HTTP_PROXY", "http://plain:3"}},
       "http://127.0.0.1:9000/b/k", ""},
      {"localhost is direct", {{"HTTP_PROXY", "http://plain:3"}}, "http://localhost:9000/b/k", ""},
      {"nothing set", {}, "https://b.s3.eu-west-1.amazonaws.com/k", ""},
  };
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};
  std::map<std::string, std::string> saved;
  for (const char* n : names)
    if (const char* v = std::getenv(n)) saved[n] = v;
  for (const Case& c : cases) {
    for (const char* n : names) unsetenv(n);
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    EXPECT_EQ(ProxyFor(c.url, ReadProxySettings()), c.proxy) << c.name;
  }
  for (const char* n : names) unsetenv(n);
  for (const auto& [k, v] : saved) setenv(k.c_str(), v.c_str(), 1);
}

TEST(Proxy, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"127.example.org", "localhost.example.org", "10.0.0.1", "::2", "169.254.170.2", ""})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

}  // namespace
}  // namespace sdsync::http
