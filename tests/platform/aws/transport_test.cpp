// URL parts and the S3/STS error text.
#include "platform/aws/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/support.h"

namespace sdsync::aws {
namespace {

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
