// URL parts, where an object's request goes, and the S3/STS error text.
#include "platform/aws/s3_internal.h"
#include "platform/aws/transport_internal.h"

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
}

// A bucket goes in front of the endpoint host unless its name or the host
// rules that out: a name formatted as an IPv4 address (by its text alone),
// or a host that is an address.
TEST(Transport, PathStyleForAddresses) {
  EXPECT_FALSE(IsDnsCompatibleBucket("10.1.2.3"));
  EXPECT_FALSE(IsDnsCompatibleBucket("999.1.2.3"));
  EXPECT_TRUE(IsDnsCompatibleBucket("10.1.2"));
  EXPECT_TRUE(IsDnsCompatibleBucket("bucket.s3"));
  struct Case {
    const char* endpoint;
    const char* url;
  } cases[] = {
      {"http://10.1.2.3:9000", "http://10.1.2.3:9000/inventory/a.csv"},
      {"http://[fd00:ec2::254]", "http://[fd00:ec2::254]/inventory/a.csv"},
      {"http://s3.example", "http://inventory.s3.example/a.csv"},
  };
  for (const Case& c : cases) {
    S3Client client;
    client.region = "eu-west-1";
    client.config.s3_endpoint = c.endpoint;
    auto loc = LocateObject(client, "inventory", "a.csv");
    ASSERT_TRUE(loc.ok()) << c.endpoint << ": " << loc.error.message();
    EXPECT_EQ(loc.value.url, c.url);
  }
}

TEST(Transport, ErrorTextFromXmlBodies) {
  std::string doc = testing::ReadFile(std::string(SDSYNC_SOURCE_DIR) + "/tests/data/aws/s3select/error-nosuchkey.xml");
  EXPECT_EQ(XmlErrorText(doc, 404, ""),
            "NoSuchKey: The resource you requested does not exist (HTTP 404, request id 4442587FB7D0A2F9)");
  EXPECT_EQ(XmlErrorText(doc, 404, "HDR1"),
            "NoSuchKey: The resource you requested does not exist (HTTP 404, request id HDR1)");
  EXPECT_EQ(XmlErrorText("<html>bad gateway</html>", 502, ""), "HTTP 502");
  EXPECT_EQ(XmlErrorText("", 503, "R9"), "HTTP 503 (request id R9)");
  EXPECT_EQ(http::ScrubSecrets("key sk-1234 and tok-5678 and sk-1234", {"sk-1234", "tok-5678", ""}),
            "key *** and *** and ***");
}

}  // namespace
}  // namespace sdsync::aws
