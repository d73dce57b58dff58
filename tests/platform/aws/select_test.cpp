// SelectObjectContent end to end against the loopback fake: signed request,
// request XML, the event stream in odd chunks, stream failures, HTTP errors
// and retries, and secrets kept out of every error text.
#include <gtest/gtest.h>

#include "platform/aws/aws.h"
#include "platform/aws/s3_internal.h"
#include "platform/http/http.h"
#include "tests/platform/aws/fake.h"

namespace sdsync::aws {
namespace {

// Records payloads concatenated, the names of all events, why it ended
// (empty after End).
struct Drained {
  std::string records;
  // Holds the name of every event in order of arrival, so tests can check the sequence as well as
  // the data.
  std::vector<std::string> names;
  std::string error;
};

// Reads events until Next gives false, which stands for both a clean end and a failure; the error
// text tells them apart.
Drained Drain(SelectStream& s) {
  Drained d;
  Event e;
  for (;;) {
    Result<bool> next = s.Next(&e);
    if (!next.value) {
      d.error = next.error.message();
      return d;
    }
    EXPECT_TRUE(next.ok()) << "an event comes with no error";
    d.names.push_back(e.name);
    if (e.type == EventType::kRecords) d.records += e.payload;
  }
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
S3Client Client(const Fake& fake, std::map<std::string, std::string> env, const std::string& region = "eu-west-1") {
  auto cfg = LoadConfig(fake.Env(env));
  EXPECT_TRUE(cfg.ok()) << cfg.error.message();
  return NewS3Client(cfg.value, region);
}

// Fake::Env sets no keys of its own, so a test that wants static credentials passes these as extra
// variables.
const std::map<std::string, std::string> kKeys = {{"AWS_ACCESS_KEY_ID", kAccessKey},
                                                  {"AWS_SECRET_ACCESS_KEY", kSecretKey}};

// Multi-byte names so that the fake's odd cuts fall inside characters.
const std::string kCsv =
    "ip;name;zone\r\n"
    "10.0.0.1;r\xc3\xa9seau-\xe6\x97\xa5\xe6\x9c\xac;z1\r\n"
    "10.0.0.2;\"semi;colon\";z\xf0\x9f\x98\x80\r\n"
    "2001:db8::1;plain;z3\r\n";
// The rows of kCsv with "," and "\n" as delimiters. The header line is gone, having served as
// column names, and semi;colon loses its quotes because it contains no comma.
const std::string kCsvOut =
    "10.0.0.1,r\xc3\xa9seau-\xe6\x97\xa5\xe6\x9c\xac,z1\n"
    "10.0.0.2,semi;colon,z\xf0\x9f\x98\x80\n"
    "2001:db8::1,plain,z3\n";

TEST(Select, CsvObjectWithItsDelimitersEndToEnd) {
  Fake fake({"--region", "eu-west-1"});
  // The space and the dollar sign must be percent-encoded in the path, while the slash must stay.
  fake.Put("inventory/dir name/hosts $1.csv", kCsv);
  S3Client client = Client(fake, kKeys);
  auto stream = SelectObjectContent(client, Csv("dir name/hosts $1.csv", ";", "\r\n"));
  ASSERT_TRUE(stream.ok()) << stream.error.message();
  Drained d = Drain(*stream.value);
  EXPECT_EQ(d.records, kCsvOut);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.names.front(), "Cont");
  EXPECT_EQ(d.names.back(), "End");
  EXPECT_NE(std::find(d.names.begin(), d.names.end(), "Progress"), d.names.end());
  EXPECT_NE(std::find(d.names.begin(), d.names.end(), "Stats"), d.names.end());
  // Three rows arrive in more than ten Records events, so an event is not a row: only the joined
  // payloads have meaning.
  EXPECT_GT(std::count(d.names.begin(), d.names.end(), "Records"), 10);
  Event e;
  // Next may be called again after the end and repeats its answer, false with no error.
  Result<bool> after = stream.value->Next(&e);  // nothing after End
  EXPECT_FALSE(after.value);
  EXPECT_TRUE(after.ok()) << after.error.message();

  auto reqs = fake.Requests("s3");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_TRUE(r["auth_ok"].GetBool()) << r["auth_code"].GetString();
  EXPECT_EQ(std::string(r["region"].GetString()), "eu-west-1");
  // Space became %20 and $ became %24. Together with auth_ok this shows that the path was signed
  // in the form in which it was sent.
  EXPECT_EQ(std::string(r["path"].GetString()), "/inventory/dir%20name/hosts%20%241.csv");
  EXPECT_EQ(std::string(r["query"].GetString()), "select&select-type=2");
  // The key travels in the path and not in the body, so a request with an empty key gives the same
  // XML.
  EXPECT_EQ(std::string(r["body"].GetString()), SelectRequestXml(Csv("", ";", "\r\n")));
  // XML parsers turn a literal CR LF into a single LF, so the CR arrives only if it was written as
  // a character reference.
  EXPECT_EQ(std::string(r["request"]["RecordDelimiter"].GetString()), "\r\n");  // CR survived the XML parser
  EXPECT_EQ(std::string(r["request"]["FieldDelimiter"].GetString()), ";");
  EXPECT_EQ(std::string(r["request"]["FileHeaderInfo"].GetString()), "USE");
}

TEST(Select, JsonDocumentWithSessionCredentials) {
  Fake fake;
  fake.Put("inventory/folder/devices.json", "{ \"devices\" : [ {\"ip\": \"10.1.1.1\", \"name\": \"\xe2\x82\xac\"} ] }");
  // Temporary credentials from the container endpoint sign with their token.
  S3Client client = Client(fake, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + "/creds"}}, "us-east-2");
  // Csv fills in the bucket, key and expression; the delimiters have no use here, and both formats
  // are switched to JSON below.
  SelectRequest r = Csv("folder/devices.json", "", "");
  r.input = SelectFormat::kJson;
  r.output = SelectFormat::kJson;
  auto stream = SelectObjectContent(client, r);
  ASSERT_TRUE(stream.ok()) << stream.error.message();
  Drained d = Drain(*stream.value);
  // The whole document is one record, written without its optional spaces and ended by a newline.
  EXPECT_EQ(d.records, "{\"devices\":[{\"ip\":\"10.1.1.1\",\"name\":\"\xe2\x82\xac\"}]}\n");
  EXPECT_EQ(d.error, "");
  auto reqs = fake.Requests("s3");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["auth_ok"].GetBool()) << reqs[0]["auth_code"].GetString();
  // The prefix shows that the key came from the container endpoint. The environment holds no
  // static keys that could have been used instead.
  EXPECT_TRUE(std::string(reqs[0]["access_key"].GetString()).starts_with("ASIACONT"));
  EXPECT_EQ(std::string(reqs[0]["request"]["Type"].GetString()), "DOCUMENT");
}

TEST(Select, StreamFailuresSayWhy) {
  Fake fake;
  fake.Put("inventory/a.csv", kCsv);
  S3Client client = Client(fake, kKeys);
  struct Case {
    const char* mode;
    std::string error;
  };
  // Only the start of each text is compared; for "cut" it is followed by the transport's own
  // words.
  const Case cases[] = {
      {"error-event",
       "S3 SelectObjectContent s3://inventory/a.csv: error event InternalError: We encountered an internal error. "
       "Please try again."},
      {"no-end", "S3 SelectObjectContent s3://inventory/a.csv: response ended before the End event"},
      {"bad-crc", "S3 SelectObjectContent s3://inventory/a.csv: event stream: message CRC mismatch"},
      {"cut", "S3 SelectObjectContent s3://inventory/a.csv: connection failed: "},
  };
  for (const Case& c : cases) {
    fake.SetMode(c.mode);
    auto stream = SelectObjectContent(client, Csv("a.csv", ";", "\r\n"));
    // These failures come after the response has begun, so opening succeeds and the error is seen
    // only while reading events.
    ASSERT_TRUE(stream.ok()) << c.mode << ": " << stream.error.message();
    Drained d = Drain(*stream.value);
    EXPECT_TRUE(d.error.starts_with(c.error)) << c.mode << ": " << d.error;
    // What came is in order and intact; only no-end delivers every record.
    if (std::string(c.mode) == "no-end") {
      EXPECT_EQ(d.records, kCsvOut);
    } else {
      // Must be strictly shorter, because a complete result together with an error would mean that
      // the failure came too late to test anything.
      EXPECT_LT(d.records.size(), kCsvOut.size()) << c.mode;
      EXPECT_TRUE(kCsvOut.starts_with(d.records)) << c.mode;
    }
  }
}

TEST(Select, RequestErrorsWithoutReachingTheService) {
  Fake fake;
  fake.Put("inventory/a.csv", kCsv);
  struct Case {
    const char* name;
    S3Client client;
    std::string error;
  };
  int closed_port = testing::FreePort();
  // The extra variables replace those of Env, so the endpoint points away from the fake here.
  // AWS_MAX_ATTEMPTS limits this case to two tries.
  auto refused = LoadConfig(fake.Env({{"AWS_ENDPOINT_URL", "http://127.0.0.1:" + std::to_string(closed_port)},
                                      {"AWS_ACCESS_KEY_ID", kAccessKey},
                                      {"AWS_SECRET_ACCESS_KEY", kSecretKey},
                                      {"AWS_MAX_ATTEMPTS", "2"}}));
  ASSERT_TRUE(refused.ok());
  // The second client has no keys at all, and Env points the shared files at unused names and
  // turns instance metadata off, so no source of credentials is left.
  const Case cases[] = {
      {"empty region", Client(fake, kKeys, ""), "S3 SelectObjectContent s3://inventory/a.csv: no region set for the S3 client"},
      {"no credentials", Client(fake, {}), "S3 SelectObjectContent s3://inventory/a.csv: no AWS credentials found"},
      {"connection refused", NewS3Client(refused.value, "eu-west-1"),
       "S3 SelectObjectContent s3://inventory/a.csv: connection failed: "},
  };
  for (const Case& c : cases) {
    auto stream = SelectObjectContent(c.client, Csv("a.csv", ";", "\r\n"));
    ASSERT_FALSE(stream.ok()) << c.name;
    EXPECT_TRUE(stream.error.message().starts_with(c.error)) << c.name << ": " << stream.error.message();
  }
  // Region and credentials are checked before anything is sent, and the refused connection went to
  // another port, so the fake's log stays empty.
  EXPECT_TRUE(fake.Requests("s3").empty());
}

TEST(Select, SecretsNeverInErrors) {
  Fake fake;
  fake.Put("inventory/a.csv", kCsv);
  // Not the secret the fake has for this key ID, so the signature cannot match.
  const std::string secret = "wrongSecretThatMustNotShow/abc123";
  const std::string token = "sessionTokenThatMustNotShow";
  S3Client client = Client(fake, {{"AWS_ACCESS_KEY_ID", kAccessKey},
                                  {"AWS_SECRET_ACCESS_KEY", secret},
                                  {"AWS_SESSION_TOKEN", token}});
  for (const char* mode : {"normal", "status:500", "error-event"}) {
    fake.SetMode(mode);
    auto stream = SelectObjectContent(client, Csv("a.csv", ";", "\r\n"));
    // The failure may come from opening or from a later event, so both texts are collected before
    // searching.
    std::string text = stream.error.message();
    if (stream.ok()) text += Drain(*stream.value).error;
    // Without an error text the two searches below would pass without having checked anything.
    EXPECT_FALSE(text.empty()) << mode;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
}

// Texts the service puts in an error event or an exception are its own and
// may quote anything of the request; the secrets of the signing keys are
// scrubbed from them as from the XML errors.
TEST(Select, SecretsScrubbedFromEventStreamErrors) {
  const std::string secret = "echoSecretThatMustNotShow/xyz789";
  const std::string token = "echoSessionTokenThatMustNotShow";
  // The fake is told this key ID, secret and token, so the request is accepted and the failure
  // comes from the stream itself.
  Fake fake({"--cred", "AKIDECHOEXAMPLE:" + secret + ":" + token});
  fake.Put("inventory/a.csv", kCsv);
  S3Client client = Client(fake, {{"AWS_ACCESS_KEY_ID", "AKIDECHOEXAMPLE"},
                                  {"AWS_SECRET_ACCESS_KEY", secret},
                                  {"AWS_SESSION_TOKEN", token}});
  struct Case {
    const char* mode;
    std::string error;
  } cases[] = {
      {"error-event-echo", "S3 SelectObjectContent s3://inventory/a.csv: error event InternalError: secret *** token ***"},
      {"exception-echo", "S3 SelectObjectContent s3://inventory/a.csv: exception InternalError: secret *** token ***"},
  };
  for (const Case& c : cases) {
    fake.SetMode(c.mode);
    auto stream = SelectObjectContent(client, Csv("a.csv", ";", "\r\n"));
    ASSERT_TRUE(stream.ok()) << c.mode << ": " << stream.error.message();
    // Compared in full, so both values must have been replaced by *** and the rest of the
    // service's text kept.
    EXPECT_EQ(Drain(*stream.value).error, c.error) << c.mode;
  }
  auto reqs = fake.Requests("s3");
  // One request for each mode: an error inside the event stream does not cause a retry.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0]["auth_ok"].GetBool()) << reqs[0]["auth_code"].GetString();
}

// "." and ".." segments of a key are part of its name: sent and signed as
// written, never resolved on the way.
TEST(Select, DotSegmentsOfTheKeyAreSentAndSignedAsWritten) {
  Fake fake;
  fake.Put("inventory/a/placeholder", "");
  fake.Put("inventory/hosts.csv", kCsv);
  S3Client client = Client(fake, kKeys);
  auto stream = SelectObjectContent(client, Csv("a/../hosts.csv", ";", "\r\n"));
  ASSERT_TRUE(stream.ok()) << stream.error.message();
  EXPECT_EQ(Drain(*stream.value).records, kCsvOut);
  auto reqs = fake.Requests("s3");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["auth_ok"].GetBool()) << reqs[0]["auth_code"].GetString();
  // Had the segments been resolved on the way, the path would be /inventory/hosts.csv.
  EXPECT_EQ(std::string(reqs[0]["path"].GetString()), "/inventory/a/../hosts.csv");
}

// A decoder may stop long before the end; the rest is taken and the stream
// reports how the delivery ended.
TEST(Select, RecordsThenFinishTakesTheRestAndSaysHowItEnded) {
  Fake fake;
  std::string big = "ip,name\n";
  // Dividing by 250 keeps both numbers valid as address parts: the last row, i = 19999, is
  // 10.0.79.249.
  for (int i = 0; i < 20000; ++i) big += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ",host\n";
  fake.Put("inventory/big.csv", big);
  S3Client client = Client(fake, kKeys);
  for (const char* mode : {"normal", "error-event"}) {
    fake.SetMode(mode);
    auto stream = SelectObjectContent(client, Csv("big.csv", ",", "\n"));
    ASSERT_TRUE(stream.ok()) << stream.error.message();
    // Reads the payloads of the Records events as one run of bytes from the stream, which has to
    // outlive it.
    SelectRecords records(*stream.value);
    char buf[100];
    auto got = records.Read(buf, sizeof buf);
    ASSERT_TRUE(got.ok());
    ASSERT_GT(got.value, 0u);
    // The header line "ip,name\n" is 8 bytes long and is not returned, so the records start at
    // offset 8.
    EXPECT_EQ(std::string(buf, got.value), big.substr(8, got.value)) << mode;
    // Reads on to the end of the response, so an error event far behind the 100 bytes taken so far
    // is still reported.
    const Error end = records.Finish();
    if (std::string(mode) == "normal") {
      EXPECT_FALSE(end) << end.message();
    } else {
      EXPECT_NE(end.message().find("error event InternalError"), std::string::npos) << end.message();
    }
    auto after = records.Read(buf, sizeof buf);
    EXPECT_EQ(after.value, 0u) << mode;
    EXPECT_EQ(after.error.message(), end.message()) << mode;  // a broken delivery stays an error of Read
  }
}

TEST(Select, CloseEndsDelivery) {
  Fake fake;
  std::string big = "ip,name\n";
  for (int i = 0; i < 20000; ++i) big += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ",host\n";
  fake.Put("inventory/big.csv", big);
  S3Client client = Client(fake, kKeys);
  auto stream = SelectObjectContent(client, Csv("big.csv", ",", "\n"));
  ASSERT_TRUE(stream.ok()) << stream.error.message();
  Event e;
  // One event is taken first, so the stream is closed in the middle of a delivery.
  ASSERT_TRUE(stream.value->Next(&e).value);
  stream.value->Close();
  Result<bool> next = stream.value->Next(&e);
  EXPECT_FALSE(next.value);
  // Closing early is an error for later reads, so a caller cannot mistake it for the normal end,
  // where the error is empty.
  EXPECT_EQ(next.error.message(), "S3 SelectObjectContent s3://inventory/big.csv: stream closed");
  stream.value->Close();  // idempotent
  EXPECT_EQ(stream.value->Next(&e).error.message(), next.error.message());
}

// A response that stalls ends at the key's time limit: the records read so
// far, then the time-out as an error of the read, on every later read too.
TEST(Select, StalledResponseEndsAtTheTimeLimitAsAReadError) {
  Fake fake;
  fake.Put("inventory/a.csv", kCsv);
  fake.SetMode("stall");
  S3Client client = Client(fake, kKeys);
  // Set on the client before the request is made. It is 1.5 seconds here, which is also about how
  // long this test waits.
  client.request_time_limit_ms = 1500;
  auto stream = SelectObjectContent(client, Csv("a.csv", ";", "\r\n"));
  // The response starts before it stalls, so opening succeeds and the time-out belongs to a read.
  ASSERT_TRUE(stream.ok()) << stream.error.message();
  SelectRecords records(*stream.value);
  std::string got;
  // Seven bytes are less than a row, so a row is put together from several reads.
  char buf[7];
  // Declared outside the loop because its last value, the failed read, is examined below.
  Result<size_t> read;
  while ((read = records.Read(buf, sizeof buf)).ok() && read.value > 0) got.append(buf, read.value);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error.Is(ErrorKind::kTimedOut)) << read.error.message();
  EXPECT_TRUE(read.error.message().starts_with("S3 SelectObjectContent s3://inventory/a.csv: connection failed: "))
      << read.error.message();
  // Something must have arrived before the stall, and the next two checks make it a true prefix of
  // the expected records.
  EXPECT_FALSE(got.empty());
  EXPECT_TRUE(kCsvOut.starts_with(got));
  EXPECT_LT(got.size(), kCsvOut.size());
  EXPECT_EQ(records.Read(buf, sizeof buf).error.message(), read.error.message());
  // Finish has to report the same time-out and not take the broken delivery for a complete one.
  EXPECT_EQ(records.Finish().message(), read.error.message());
}

}  // namespace
}  // namespace sdsync::aws
