// Proxy choice from the environment, URL parts and the S3/STS error text.
#include "platform/aws/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/support.h"

namespace sdsync::aws {
namespace {

TEST(Transport, ProxyFromTheEnvironment) {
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
    EXPECT_EQ(ProxyFor(c.url), c.proxy) << c.name;
  }
  for (const char* n : names) unsetenv(n);
  for (const auto& [k, v] : saved) setenv(k.c_str(), v.c_str(), 1);
}

TEST(Transport, UrlParts) {
  auto u = ParseUrl("HTTP://[::1]:9000/base/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u.value.scheme, "http");
  EXPECT_EQ(u.value.host, "::1");
  EXPECT_EQ(u.value.Authority(), "[::1]:9000");
  EXPECT_EQ(u.value.path, "/base/");
  EXPECT_FALSE(ParseUrl("s3.amazonaws.com").ok());
  EXPECT_FALSE(ParseUrl("ftp://host/").ok());
  EXPECT_FALSE(ParseUrl("http://user:pw@host/").ok());
  EXPECT_FALSE(ParseUrl("http://host:9x/").ok());
  EXPECT_TRUE(IsIpAddress("10.1.2.3"));
  EXPECT_TRUE(IsIpAddress("fd00:ec2::254"));
  EXPECT_FALSE(IsIpAddress("bucket.s3.amazonaws.com"));
  EXPECT_FALSE(IsIpAddress("10.1.2"));
}

TEST(Transport, ErrorTextFromXmlBodies) {
  std::string doc = testing::ReadFile(std::string(SDSYNC_SOURCE_DIR) + "/tests/data/aws/s3select/error-nosuchkey.xml");
  EXPECT_EQ(XmlErrorText(doc, 404, ""),
            "NoSuchKey: The resource you requested does not exist (HTTP 404, request id 4442587FB7D0A2F9)");
  EXPECT_EQ(XmlErrorText(doc, 404, "HDR1"),
            "NoSuchKey: The resource you requested does not exist (HTTP 404, request id HDR1)");
  EXPECT_EQ(XmlErrorText("<html>bad gateway</html>", 502, ""), "HTTP 502");
  EXPECT_EQ(XmlErrorText("", 503, "R9"), "HTTP 503 (request id R9)");
  EXPECT_EQ(Scrub("key sk-1234 and tok-5678 and sk-1234", {"sk-1234", "tok-5678", ""}),
            "key *** and *** and ***");
}

}  // namespace
}  // namespace sdsync::aws
