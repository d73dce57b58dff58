// The signed request that S3 Select and GetObject share: the same HTTP
// errors, retries and error texts both ways.
#include <gtest/gtest.h>

#include <memory>

#include "platform/aws/aws.h"
#include "platform/aws/s3_internal.h"
#include "tests/platform/aws/fake.h"

namespace sdsync::aws {
namespace {

enum class Way { kSelect, kGetObject };

// What one request gave: its error, else the bytes read to the end.
struct Outcome {
  // Tests as false on success. After a failed read, bytes still holds what came before it.
  Error error;
  std::string bytes;
};

// Opens the object in one of the two ways, then reads both through the same ByteSource loop, so
// the cases can share their checks.
Outcome Request(Way way, const S3Client& client, const std::string& key) {
  Outcome out;
  // Declared before owned so that it is destroyed after it: the SelectRecords in owned is built on
  // this stream.
  std::unique_ptr<SelectStream> select;
  std::unique_ptr<io::ByteSource> owned;
  io::ByteSource* source = nullptr;
  if (way == Way::kSelect) {
    auto opened = SelectObjectContent(client, Csv(key, ",", "\n"));
    if (!opened.ok()) {
      // A failed open must give no stream along with its error.
      EXPECT_EQ(opened.value, nullptr);
      out.error = opened.error;
      return out;
    }
    select = std::move(opened.value);
    owned = std::make_unique<SelectRecords>(*select);
  } else {
    auto opened = GetObject(client, "inventory", key);
    if (!opened.ok()) {
      EXPECT_EQ(opened.value, nullptr);
      out.error = opened.error;
      return out;
    }
    owned = std::move(opened.value);
  }
  source = owned.get();
  char buf[4096];
  for (;;) {
    Result<size_t> got = source->Read(buf, sizeof buf);
    if (!got.ok()) {
      out.error = got.error;
      return out;
    }
    // Zero bytes without an error mean the end of the data.
    if (got.value == 0) return out;
    out.bytes.append(buf, got.value);
  }
}

TEST(S3Request, HttpErrorsAndRetriesBothWays) {
  Fake fake;
  fake.Put("inventory/a.csv", "ip\n10.0.0.1\n");
  auto cfg = LoadConfig(fake.Env({{"AWS_ACCESS_KEY_ID", kAccessKey}, {"AWS_SECRET_ACCESS_KEY", kSecretKey}}));
  ASSERT_TRUE(cfg.ok()) << cfg.error.message();
  const S3Client client = NewS3Client(cfg.value, "eu-west-1");
  struct Case {
    const char* mode;
    std::string key;
    // Requests the fake must have logged: 403 and 404 are final at once, 500 is tried three times,
    // and a single 503 is followed by a successful second try.
    size_t attempts;
    long status;        // 0: succeeds
    std::string error;  // after "<what>: "
  } cases[] = {
      {"status:403", "a.csv", 1, 403, "AccessDenied: AccessDenied (HTTP 403, request id FAKEREQ"},
      {"normal", "missing.csv", 1, 404,
       "NoSuchKey: The specified key does not exist. (HTTP 404, request id FAKEREQ"},
      {"status:500", "a.csv", 3, 500, "InternalError: InternalError (HTTP 500, request id FAKEREQ"},
      {"fail-first:1:503", "a.csv", 2, 0, ""},
  };
  // The log grows over the whole test, so each case counts only what it added: 403 and 404 bring
  // it to 2, the three tries of 500 to 5, and 5 - 2 = 3.
  size_t seen = 0;
  for (Way way : {Way::kSelect, Way::kGetObject}) {
    const std::string operation = way == Way::kSelect ? "S3 SelectObjectContent" : "S3 GetObject";
    for (const Case& c : cases) {
      const std::string name = operation + " " + c.mode;
      fake.SetMode(c.mode);
      Outcome got = Request(way, client, c.key);
      const size_t now = fake.Requests("s3").size();
      EXPECT_EQ(now - seen, c.attempts) << name;
      seen = now;
      if (c.status == 0) {
        EXPECT_FALSE(got.error) << name << ": " << got.error.message();
        // Select takes the first line as column names and returns only the row, while GetObject
        // returns the object as stored.
        EXPECT_EQ(got.bytes, way == Way::kSelect ? "10.0.0.1\n" : "ip\n10.0.0.1\n") << name;
        continue;
      }
      const std::string& text = got.error.message();
      EXPECT_TRUE(text.starts_with(operation + " s3://inventory/" + c.key + ": " + c.error)) << name << ": " << text;
      EXPECT_TRUE(got.error.Is(ErrorKind::kHttpStatus)) << name;
      EXPECT_EQ(got.error.http_status(), c.status) << name;
      // Checked in both directions: the suffix must be there after three attempts and must be
      // missing after one.
      EXPECT_EQ(text.ends_with("(after 3 attempts)"), c.attempts == 3) << name << ": " << text;
    }
  }
}

}  // namespace
}  // namespace sdsync::aws
