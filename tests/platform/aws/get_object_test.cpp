// GetObject against the loopback fake: the signed GET and the exact bytes in
// odd pieces, a body that breaks off, and a reader that stops early (HTTP
// errors and retries: s3_request_test.cpp).
#include <gtest/gtest.h>

#include "platform/aws/aws.h"
#include "platform/aws/s3_internal.h"
#include "tests/platform/aws/fake.h"

namespace sdsync::aws {
namespace {

S3Client Client(const Fake& fake, std::map<std::string, std::string> env) {
  auto cfg = LoadConfig(fake.Env(env));
  EXPECT_TRUE(cfg.ok()) << cfg.error.message();
  return NewS3Client(cfg.value, "eu-west-1");
}

const std::map<std::string, std::string> kKeys = {{"AWS_ACCESS_KEY_ID", kAccessKey},
                                                  {"AWS_SECRET_ACCESS_KEY", kSecretKey}};

// Bytes until the end or an error, read n at a time.
struct Drained {
  std::string bytes;
  std::string error;
};

Drained Drain(ObjectStream& s, size_t n) {
  Drained d;
  std::string buf(n, '\0');
  for (;;) {
    Result<size_t> got = s.Read(buf.data(), n);
    if (!got.ok()) {
      d.error = got.error.message();
      return d;
    }
    if (got.value == 0) return d;
    d.bytes.append(buf.data(), got.value);
  }
}

std::string Object() {
  std::string text = "ip;name\r\n";
  for (int i = 0; i < 3000; ++i) text += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ";r\xc3\xa9seau-\xe6\x97\xa5\r\n";
  return text;
}

TEST(GetObject, SignedGetGivesTheObjectsExactBytes) {
  Fake fake({"--region", "eu-west-1"});
  const std::string object = Object();
  fake.Put("inventory/dir name/hosts $1.csv", object);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* key_prefix;
    size_t read_size;
  } cases[] = {
      {"static keys", kKeys, "AKID", 7},
      {"session credentials", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + "/creds"}}, "ASIACONT", 100000},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    auto stream = GetObject(Client(fake, c.env), "inventory", "dir name/hosts $1.csv");
    ASSERT_TRUE(stream.ok()) << c.name << ": " << stream.error.message();
    Drained d = Drain(*stream.value, c.read_size);
    EXPECT_EQ(d.error, "") << c.name;
    EXPECT_TRUE(d.bytes == object) << c.name << ": " << d.bytes.size() << " of " << object.size() << " bytes";
    EXPECT_FALSE(stream.value->Finish()) << c.name;

    auto reqs = fake.Requests("s3");
    ASSERT_EQ(reqs.size(), seen + 1) << c.name;
    const auto& r = reqs[seen++];
    EXPECT_TRUE(r["auth_ok"].GetBool()) << c.name << ": " << r["auth_code"].GetString();
    EXPECT_EQ(std::string(r["method"].GetString()), "GET");
    EXPECT_EQ(std::string(r["path"].GetString()), "/inventory/dir%20name/hosts%20%241.csv");
    EXPECT_EQ(std::string(r["query"].GetString()), "");
    EXPECT_TRUE(std::string(r["access_key"].GetString()).starts_with(c.key_prefix)) << c.name;
  }
}

// A body short of its Content-Length is an error of the read, never a
// shorter object; the error stays, and holds no secret.
TEST(GetObject, BodyCutShortIsAReadError) {
  const std::string secret = "cutSecretThatMustNotShow/abc123";
  Fake fake({"--cred", "AKIDCUTEXAMPLE:" + secret});
  const std::string object = Object();
  fake.Put("inventory/a.csv", object);
  fake.SetMode("cut");
  auto stream =
      GetObject(Client(fake, {{"AWS_ACCESS_KEY_ID", "AKIDCUTEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", secret}}),
                "inventory", "a.csv");
  ASSERT_TRUE(stream.ok()) << stream.error.message();
  Drained d = Drain(*stream.value, 1000);
  EXPECT_TRUE(d.error.starts_with("S3 GetObject s3://inventory/a.csv: connection failed: ")) << d.error;
  EXPECT_EQ(d.error.find(secret), std::string::npos) << d.error;
  EXPECT_LT(d.bytes.size(), object.size());
  EXPECT_TRUE(object.starts_with(d.bytes));
  char c;
  EXPECT_EQ(stream.value->Read(&c, 1).error.message(), d.error);
  EXPECT_EQ(stream.value->Finish().message(), d.error);
}

// A reader that stops early: Finish takes the rest and says the body was
// whole; Close before the end ends every later read.
TEST(GetObject, FinishAndCloseBeforeTheEnd) {
  Fake fake;
  const std::string object = Object();
  fake.Put("inventory/a.csv", object);
  S3Client client = Client(fake, kKeys);
  char buf[100];

  auto finished = GetObject(client, "inventory", "a.csv");
  ASSERT_TRUE(finished.ok()) << finished.error.message();
  auto got = finished.value->Read(buf, sizeof buf);
  ASSERT_TRUE(got.ok() && got.value > 0) << got.error.message();
  EXPECT_EQ(std::string(buf, got.value), object.substr(0, got.value));
  EXPECT_FALSE(finished.value->Finish()) << finished.value->Finish().message();
  EXPECT_EQ(finished.value->Read(buf, sizeof buf).value, 0u);

  auto closed = GetObject(client, "inventory", "a.csv");
  ASSERT_TRUE(closed.ok()) << closed.error.message();
  ASSERT_TRUE(closed.value->Read(buf, sizeof buf).ok());
  closed.value->Close();
  EXPECT_EQ(closed.value->Read(buf, sizeof buf).error.message(), "S3 GetObject s3://inventory/a.csv: stream closed");
  closed.value->Close();  // idempotent
}

}  // namespace
}  // namespace sdsync::aws
