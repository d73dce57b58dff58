// The address syntax: which texts are addresses, in which form, and the
// bytes they stand for.
#include "platform/ip/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace sdsync::ip {
namespace {

struct Case {
  const char* text;
  int form;  // 0: invalid
};

const Case kCases[] = {
    // IPv4
    {"1.2.3.4", 4},
    {"0.0.0.0", 4},
    {"255.255.255.255", 4},
    {"10.0.254.1", 4},
    {"256.1.1.1", 0},
    {"1.2.3.256", 0},
    {"1.2.3.1000", 0},
    {"01.2.3.4", 0},
    {"1.2.3.00", 0},
    {"1.2.3.040", 0},
    {"1.2.3", 0},
    {"1.2.3.4.5", 0},
    {"1..3.4", 0},
    {"1.2.3.", 0},
    {".1.2.3", 0},
    {"1.2.3.4:80", 0},
    {"1.2.3.4/24", 0},
    {" 1.2.3.4", 0},
    {"1.2.3.4 ", 0},
    {"1.2.3.4\n", 0},
    {"1.2.3.a", 0},
    {"+1.2.3.4", 0},
    {"1.2.3.4%eth0", 0},
    {"%1.2.3.4", 0},
    // IPv6
    {"::1", 6},
    {"::", 6},
    {"1::", 6},
    {"1:2:3:4:5:6:7:8", 6},
    {"1:2:3:4:5:6:7::", 6},
    {"::2:3:4:5:6:7:8", 6},
    {"1:2:3::6:7:8", 6},
    {"fe80::1", 6},
    {"FE80::ABCD:ef01", 6},
    {"0001:0002::0000ffff", 6},
    {"::ffff", 6},
    {"::10000", 0},
    {"::fffff", 0},
    {"::g", 0},
    {"1:2:3:4:5:6:7", 0},
    {"1:2:3:4:5:6:7:8:9", 0},
    {"1:2:3:4:5:6:7:8::", 0},
    {"::1:2:3:4:5:6:7:8", 0},
    {"1:2:3:4::5:6:7:8", 0},
    {"1::2::3", 0},
    {"::1::", 0},
    {":::", 0},
    {":::1", 0},
    {"1:::2", 0},
    {":1::2", 0},
    {"1::2:", 0},
    {":", 0},
    {"1:", 0},
    {":1", 0},
    {"[::1]", 0},
    {"[::1]:80", 0},
    {"::1/128", 0},
    {"fe80::1%eth0", 0},
    {"fe80::1%", 0},
    {"fe80::%1", 0},
    {"%", 0},
    {"::1 ", 0},
    // Dotted tail
    {"::ffff:1.2.3.4", 6},
    {"::1.2.3.4", 6},
    {"1:2:3:4:5:6:1.2.3.4", 6},
    {"1::6:1.2.3.4", 6},
    {"1:2:3:4:5::1.2.3.4", 6},
    {"1:2:3:4:5:6::1.2.3.4", 0},
    {"1:2:3:4:5:1.2.3.4", 0},
    {"1:2:3:4:5:6:7:1.2.3.4", 0},
    {"::ffff:01.2.3.4", 0},
    {"::ffff:1.2.3", 0},
    {"::ffff:1.2.3.4.5", 0},
    {"::1.2.3.4:5", 0},
    {"::ffff:256.2.3.4", 0},
    {"::ffff:1.2.3.4%0", 0},
    // Neither form
    {"", 0},
    {"localhost", 0},
    {"1234", 0},
    {"ab", 0},
};

TEST(IpParse, Table) {
  for (const Case& c : kCases) {
    Address a;
    const bool ok = Parse(c.text, &a);
    EXPECT_EQ(ok, c.form != 0) << "\"" << c.text << "\"";
    if (ok) {
      EXPECT_EQ(a.form, c.form) << "\"" << c.text << "\"";
    }
  }
}

TEST(IpParse, EmbeddedNulIsInvalid) {
  EXPECT_FALSE(IsValid(std::string_view("1.2.3.4\0", 8)));
  EXPECT_FALSE(IsValid(std::string_view("::1\0", 4)));
}

// Where the two rule sets agree, the bytes must match the C library's.
TEST(IpParse, BytesMatchInetPton) {
  const char* texts[] = {"1.2.3.4", "255.0.128.7", "::", "::1", "1::", "1:2:3:4:5:6:7:8",
                         "ab:CD::ef", "::ffff:1.2.3.4", "1:2:3:4:5:6:9.8.7.6", "2001:db8::8:800:200c:417a"};
  for (const char* t : texts) {
    Address a;
    ASSERT_TRUE(Parse(t, &a)) << t;
    uint8_t want[16] = {};
    ASSERT_EQ(inet_pton(a.form == 4 ? AF_INET : AF_INET6, t, want), 1) << t;
    EXPECT_EQ(std::memcmp(a.bytes.data(), want, a.form == 4 ? 4 : 16), 0) << t;
  }
}

TEST(IpParse, LongGroupWithLeadingZeros) {
  Address a;
  ASSERT_TRUE(Parse("0000000000001::00000ffff", &a));
  const uint8_t want[16] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  EXPECT_EQ(std::memcmp(a.bytes.data(), want, 16), 0);
}

}  // namespace
}  // namespace sdsync::ip
