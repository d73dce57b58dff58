// SigV4 against the public signing test suites and the S3 documentation
// examples: canonical request, string to sign and signature for each case.
#include "platform/aws/sigv4_internal.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/support/support.h"

namespace sdsync::aws {
namespace {

using testing::ReadFile;

const std::string kData = std::string(SDSYNC_SOURCE_DIR) + "/tests/data/aws/sigv4/";

// The request line, headers and body of a suite .req / request.txt file.
SignInput ParseRequest(const std::string& text) {
  SignInput in;
  size_t eol = text.find('\n');
  std::string line = text.substr(0, eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  in.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  in.path = target.substr(0, q);
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    size_t i = 0;
    while (i <= query.size()) {
      size_t amp = query.find('&', i);
      if (amp == std::string::npos) amp = query.size();
      std::string kv = query.substr(i, amp - i);
      size_t eq = kv.find('=');
      in.query.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
      i = amp + 1;
    }
  }
  size_t pos = eol == std::string::npos ? text.size() : eol + 1;
  std::string body;
  while (pos < text.size()) {
    size_t next = text.find('\n', pos);
    std::string h = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    pos = next == std::string::npos ? text.size() : next + 1;
    if (h.empty()) {
      body = text.substr(pos);
      break;
    }
    size_t colon = h.find(':');
    in.headers.emplace_back(h.substr(0, colon), h.substr(colon + 1));
  }
  in.payload_hash = Sha256Hex(body);
  return in;
}

std::string LastLine(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string NoBlanks(std::string s) {
  for (size_t at = s.find(", "); at != std::string::npos; at = s.find(", ")) s.erase(at + 1, 1);
  return s;
}

TEST(SigV4, ClassicSuiteAndS3Examples) {
  struct Case {
    std::string dir;
    bool s3;
    bool normalize;
  };
  const Case cases[] = {
      {"aws-sig-v4-test-suite/get-vanilla/get-vanilla", false, true},
      {"aws-sig-v4-test-suite/get-vanilla-query-order-key-case/get-vanilla-query-order-key-case", false, true},
      {"aws-sig-v4-test-suite/get-vanilla-query-unreserved/get-vanilla-query-unreserved", false, true},
      {"aws-sig-v4-test-suite/get-vanilla-utf8-query/get-vanilla-utf8-query", false, true},
      {"aws-sig-v4-test-suite/get-utf8/get-utf8", false, true},
      {"aws-sig-v4-test-suite/post-vanilla/post-vanilla", false, true},
      {"aws-sig-v4-test-suite/normalize-path/get-space/get-space", false, true},
      {"aws-sig-v4-test-suite/normalize-path/get-slashes/get-slashes", false, true},
      {"aws-sig-v4-test-suite/post-sts-token/post-sts-header-before/post-sts-header-before", false, true},
      {"s3-doc-examples/get-object-range/get-object-range", true, false},
      {"s3-doc-examples/get-bucket-lifecycle/get-bucket-lifecycle", true, false},
      {"s3-doc-examples/list-objects/list-objects", true, false},
      {"s3-doc-examples/put-object/put-object", true, false},
  };
  for (const Case& c : cases) {
    SignInput in = ParseRequest(ReadFile(kData + c.dir + ".req"));
    SigningKeys keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    in.region = "us-east-1";
    in.service = "service";
    if (c.s3) {
      keys = {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
      in.service = "s3";
      // The examples carry the payload hash as a header already.
      for (const auto& [k, v] : in.headers)
        if (k == "x-amz-content-sha256") in.payload_hash = v;
    }
    in.normalize_path = c.normalize;
    Signature sig = SignV4(in, keys);
    EXPECT_EQ(sig.canonical_request, ReadFile(kData + c.dir + ".creq")) << c.dir;
    EXPECT_EQ(sig.string_to_sign, ReadFile(kData + c.dir + ".sts")) << c.dir;
    // The S3 examples write the header without blanks after the commas.
    EXPECT_EQ(NoBlanks(sig.authorization), NoBlanks(ReadFile(kData + c.dir + ".authz"))) << c.dir;
    EXPECT_TRUE(sig.added_headers.empty()) << c.dir << ": date and token came with the request";
  }
}

TEST(SigV4, NewFormatSuite) {
  const char* cases[] = {"get-space-unnormalized", "get-slashes-unnormalized", "post-x-www-form-urlencoded",
                         "get-vanilla-with-session-token"};
  for (const char* name : cases) {
    std::string dir = kData + "aws-signing-test-suite-v4/" + name + "/";
    rapidjson::Document ctx;
    ctx.Parse(ReadFile(dir + "context.json").c_str());
    ASSERT_FALSE(ctx.HasParseError()) << name;
    SignInput in = ParseRequest(ReadFile(dir + "request.txt"));
    SigningKeys keys{ctx["credentials"]["access_key_id"].GetString(),
                     ctx["credentials"]["secret_access_key"].GetString(),
                     ctx["credentials"].HasMember("token") ? ctx["credentials"]["token"].GetString() : ""};
    in.region = ctx["region"].GetString();
    in.service = ctx["service"].GetString();
    in.normalize_path = ctx["normalize"].GetBool();
    in.content_sha256_header = ctx["sign_body"].GetBool();
    in.time = 1440938160;  // 2015-08-30T12:36:00Z
    Signature sig = SignV4(in, keys);
    EXPECT_EQ(sig.canonical_request, Trimmed(ReadFile(dir + "header-canonical-request.txt"))) << name;
    EXPECT_EQ(sig.string_to_sign, Trimmed(ReadFile(dir + "header-string-to-sign.txt"))) << name;
    EXPECT_EQ(sig.signature, Trimmed(ReadFile(dir + "header-signature.txt"))) << name;
    std::string signed_request = ReadFile(dir + "header-signed-request.txt");
    EXPECT_NE(signed_request.find("Authorization:" + sig.authorization + "\n"), std::string::npos) << name;
    for (const auto& [k, v] : sig.added_headers)
      EXPECT_NE(signed_request.find(":" + v + "\n"), std::string::npos) << name << " " << k;
  }
}

TEST(SigV4, S3SelectRequestRules) {
  SignInput in;
  in.method = "POST";
  in.path = "/bucket/in ventory//$dev/caf\xc3\xa9.csv";
  in.query = {{"select", ""}, {"select-type", "2"}};
  in.headers = {{"Host", "127.0.0.1:9000"}};
  in.payload_hash = Sha256Hex("<x/>");
  in.region = "eu-west-1";
  in.service = "s3";
  in.time = 1440938160;
  in.content_sha256_header = true;
  Signature sig = SignV4(in, {"AKID", "SECRET", "TOKEN-VALUE"});
  std::istringstream lines(sig.canonical_request);
  std::string method, path, query;
  std::getline(lines, method);
  std::getline(lines, path);
  std::getline(lines, query);
  EXPECT_EQ(path, "/bucket/in%20ventory//%24dev/caf%C3%A9.csv");  // no normalisation, '/' kept
  EXPECT_EQ(query, "select=&select-type=2");
  EXPECT_EQ(LastLine(sig.canonical_request), in.payload_hash);
  EXPECT_NE(sig.authorization.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos)
      << sig.authorization;
  HeaderList want = {{"x-amz-date", "20150830T123600Z"}, {"x-amz-security-token", "TOKEN-VALUE"},
                     {"x-amz-content-sha256", in.payload_hash}};
  EXPECT_EQ(sig.added_headers, want);
  EXPECT_EQ(sig.authorization.find("SECRET"), std::string::npos);
}

TEST(SigV4, UriEncode) {
  EXPECT_EQ(UriEncode("a b/c~d-e_f.g", true), "a%20b/c~d-e_f.g");
  EXPECT_EQ(UriEncode("a/b+c=d&\x7f\xff", false), "a%2Fb%2Bc%3Dd%26%7F%FF");
}

}  // namespace
}  // namespace sdsync::aws
