// Hostile servers on loopback against both sources: each attack must end
// bounded in time, with the expected entry, the target files kept, and no
// secret (NetBox token, AWS secret key, session token, container token, URL
// password) anywhere in the log. Time limits are shortened through the
// test seams, so the whole suite takes seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "config/request_limit.h"
#include "netbox_exporter/netbox_exporter.h"
#include "netbox_exporter/netbox_exporter_internal.h"
#include "platform/http/http.h"
#include "s3exporter/s3exporter.h"
#include "tests/support/fakes.h"
#include "tests/support/support.h"
#include "tests/support/run_source.h"

namespace sdsync {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using sdsync::testing::LogCapture;
using sdsync::testing::ReadFile;
using sdsync::testing::HostileFake;
using sdsync::testing::TempDir;
using sdsync::testing::WriteFile;

constexpr char kToken[] = "nbtoken0123456789abcdef0123456789abcdef";
constexpr char kSecretKey[] = "awsSecretKey0123456789abcdefghijklmnopqr";
constexpr char kSessionToken[] = "awsSessionToken0123456789abcdefghij";
constexpr char kContainerToken[] = "containerToken0123456789abcdef";
constexpr char kUrlPassword[] = "PW/SECRET#x?y";
const char* const kSecrets[] = {kToken, kSecretKey, kSessionToken, kContainerToken, "SECRET"};

constexpr long kLimitMs = 2000;  // the whole-request limit in this suite

struct Seams {
  Seams() { SetRequestTimeLimitMsForTesting(kLimitMs); }
  ~Seams() {
    SetRequestTimeLimitMsForTesting(0);
    netbox::SetMaxPageBytesForTesting(0);
  }
};

size_t Lines(const std::string& path) {
  std::istringstream in(ReadFile(path));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void ExpectNoSecret(const std::string& log, const std::string& name) {
  for (const char* s : kSecrets) EXPECT_THAT(log, Not(HasSubstr(s))) << name << ": leaks " << s;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TargetFile File(const TempDir& dir, const std::string& name) { return TargetFile{name, dir.path(), {Endpoint{}}}; }

// --- NetBox -----------------------------------------------------------------

struct NetboxAttack {
  const char* name;
  std::vector<std::string> server;  // hostile.py arguments
  bool ssl;
  const char* fqdn;  // {hp}: the server's 127.0.0.1:port
  bool fatal;        // else: an error entry and the files kept
  const char* entry;
  size_t max_requests;
  size_t max_page_bytes = 0;
};

std::string Fill(std::string s, const std::string& hp) {
  for (size_t at = s.find("{hp}"); at != std::string::npos; at = s.find("{hp}")) s.replace(at, 4, hp);
  return s;
}

TEST(HostileNetbox, EveryAttackEndsBoundedWithNoSecret) {
  const NetboxAttack attacks[] = {
      {"next link to another host", {"--mode", "next", "--next", "http://localhost:{port}/p"}, false, "{hp}", false,
       "NetBox next link not followed, the token may not go there: http://localhost:", 2},
      {"next link to http after https",
       {"--tls", "--mode", "next", "--next", "http://127.0.0.1:{port}/p"}, true, "{hp}", false,
       "NetBox next link not followed, the token may not go there: http://127.0.0.1:", 2},
      {"next link with a password", {"--mode", "next", "--next", std::string("http://u:") + kUrlPassword + "@x.invalid/"},
       false, "{hp}", false, "the token may not go there: http://u:xxxxx@x.invalid/", 2},
      {"next link back to the first page",
       {"--mode", "next", "--next", "http://127.0.0.1:{port}/api/dcim/devices?region="}, false, "{hp}", false,
       "NetBox next link not followed, it was requested before in this walk: http://127.0.0.1:", 3},
      {"reason phrase of 90 KB quoting the token", {"--mode", "reason-echo", "--status", "403"}, false, "{hp}",
       false, " [cut, ", 2},
      {"body trickling a byte a second", {"--mode", "trickle", "--hold", "30"}, false, "{hp}", true,
       "timed out after 2 s", 1},
      {"server that never answers", {"--mode", "hang", "--hold", "30"}, false, "{hp}", true, "timed out after 2 s", 1},
      {"page body over the limit", {"--mode", "big-body", "--size", "3000000"}, false, "{hp}", true,
       "body larger than 1000000 bytes", 1, 1000000},
      {"fqdn with a password holding a solidus", {"--mode", "hang"}, false,
       "u:PW/SECRET@{hp}", true, "invalid NetBox URL: http://u:xxxxx@127.0.0.1:", 0},
  };
  for (const NetboxAttack& a : attacks) {
    Seams seams;
    if (a.max_page_bytes > 0) netbox::SetMaxPageBytesForTesting(a.max_page_bytes);
    TempDir dir;
    std::vector<std::string> args = a.server;
    args.insert(args.end(), {"--log", dir.File("requests.log")});
    HostileFake server(args);
    TempDir out;
    WriteFile(out.File("a.json"), "previous");
    Config config;
    config.Netbox.Fqdn = Fill(a.fqdn, "127.0.0.1:" + std::to_string(server.port()));
    config.Netbox.Token = kToken;
    config.Netbox.Ssl = a.ssl;
    config.Netbox.AcceptSelfSigned = a.ssl;
    config.Netbox.Key = {NetboxKey{{"M"}, {File(out, "a.json")}}};
    const auto start = std::chrono::steady_clock::now();
    if (a.fatal) {
      EXPECT_EXIT(testing::RunNetbox(config), ::testing::ExitedWithCode(1),
                  ::testing::AllOf(HasSubstr("\"level\":\"fatal\""), HasSubstr(a.entry), Not(HasSubstr(kToken)),
                                   Not(HasSubstr("SECRET"))))
          << a.name;
    } else {
      LogCapture logs;
      netbox::NetboxTargets(config);
      const std::string text = logs.Text();
      EXPECT_THAT(text, HasSubstr(a.entry)) << a.name;
      EXPECT_THAT(logs.Messages(), ::testing::Contains("Targets kept: " + out.File("a.json"))) << a.name;
      for (const std::string& m : logs.Messages()) EXPECT_LE(m.size(), 1200u) << a.name;
      ExpectNoSecret(text, a.name);
    }
    EXPECT_LT(Seconds(start), 10.0) << a.name;
    EXPECT_EQ(ReadFile(out.File("a.json")), "previous") << a.name;
    EXPECT_LE(Lines(dir.File("requests.log")), a.max_requests) << a.name;
  }
}

// A redirect from https to http on the same host is followed without the
// token; the page still counts.
TEST(HostileNetbox, RedirectToHttpDropsTheToken) {
  Seams seams;
  TempDir dir;
  HostileFake plain({"--mode", "next", "--log", dir.File("plain.log")});
  HostileFake tls({"--tls", "--mode", "redirect", "--next",
                   "http://127.0.0.1:" + std::to_string(plain.port()) + "/api/dcim/devices"});
  Config config;
  config.Netbox.Fqdn = "127.0.0.1:" + std::to_string(tls.port());
  config.Netbox.Token = kToken;
  config.Netbox.Ssl = true;
  config.Netbox.AcceptSelfSigned = true;
  LogCapture logs;
  const Result<netbox::Entities> r = netbox::GetNetboxEntities("hardware", config);
  EXPECT_EQ(r.value.size(), 1u);
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(ReadFile(dir.File("plain.log")), "{\"method\": \"GET\", \"path\": \"/api/dcim/devices\", \"auth\": false}\n");
}

// The token still goes to a subdomain of the first host over the same scheme.
TEST(HostileNetbox, TokenFollowsSubdomainNextLinks) {
  EXPECT_TRUE(netbox::MayFollowNextLink("http://nb.example/a", "http://api.nb.example:81/b"));
  EXPECT_TRUE(netbox::MayFollowNextLink("http://nb.example/a", "https://nb.example/b"));
  EXPECT_FALSE(netbox::MayFollowNextLink("https://nb.example/a", "http://nb.example/b"));
  EXPECT_FALSE(netbox::MayFollowNextLink("http://nb.example/a", "http://evilnb.example/b"));
  EXPECT_FALSE(netbox::MayFollowNextLink("http://nb.example/a", "http://nb.example.evil/b"));
}

// --- S3 and credential endpoints ----------------------------------------------

struct AwsAttack {
  const char* name;
  std::vector<std::string> server;
  bool container;  // the server is the container credential endpoint, not S3
  const char* entry;
  double max_seconds;
};

void RunAwsAttacks(const std::vector<AwsAttack>& attacks) {
  for (const AwsAttack& a : attacks) {
    Seams seams;
    HostileFake server(a.server);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    TempDir out;
    WriteFile(out.File("a.json"), "previous");
    setenv("AWS_CONFIG_FILE", out.File("no-config").c_str(), 1);
    setenv("AWS_SHARED_CREDENTIALS_FILE", out.File("no-credentials").c_str(), 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    setenv("AWS_MAX_ATTEMPTS", "3", 1);
    unsetenv("AWS_PROFILE");
    if (a.container) {
      unsetenv("AWS_ACCESS_KEY_ID");
      unsetenv("AWS_SECRET_ACCESS_KEY");
      unsetenv("AWS_SESSION_TOKEN");
      setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", (url + "/creds").c_str(), 1);
      setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN", kContainerToken, 1);
      setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
    } else {
      unsetenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
      setenv("AWS_ACCESS_KEY_ID", "AKIDHOSTILE", 1);
      setenv("AWS_SECRET_ACCESS_KEY", kSecretKey, 1);
      setenv("AWS_SESSION_TOKEN", kSessionToken, 1);
      setenv("AWS_ENDPOINT_URL", url.c_str(), 1);
      setenv("AWS_ENDPOINT_URL_S3", url.c_str(), 1);
    }
    Config config;
    config.S3.Bucket = "inventory";
    config.S3.Region = "us-east-1";
    config.S3.Key = {S3Key{"f", "hosts.csv", ",", "\n", {File(out, "a.json")}}};
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    s3::S3Targets(config);
    const double took = Seconds(start);
    const std::string text = logs.Text();
    EXPECT_THAT(text, HasSubstr(a.entry)) << a.name;
    EXPECT_THAT(logs.Messages(), ::testing::Contains("Targets kept: " + out.File("a.json"))) << a.name;
    for (const std::string& m : logs.Messages()) EXPECT_LE(m.size(), 3 * 1200u) << a.name;
    ExpectNoSecret(text, a.name);
    EXPECT_LT(took, a.max_seconds) << a.name;
    EXPECT_EQ(ReadFile(out.File("a.json")), "previous") << a.name;
    unsetenv("AWS_ENDPOINT_URL_S3");
    unsetenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    unsetenv("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
}

TEST(HostileS3, EveryAttackEndsBoundedWithNoSecret) {
  RunAwsAttacks({
      {"error message of 90 KB quoting the session token", {"--mode", "s3-error-echo", "--status", "400"}, false,
       "[cut, ", 5},
      {"server that never answers", {"--mode", "hang", "--hold", "30"}, false, "timed out after 2 s", 5},
      {"body trickling a byte a second", {"--mode", "trickle", "--hold", "30"}, false, "timed out after 2 s", 5},
  });
}

TEST(HostileCredentials, EveryAttackEndsBoundedWithNoSecret) {
  RunAwsAttacks({
      {"answer code of 90 KB quoting the token", {"--mode", "cred-code-echo"}, true, "[cut, ", 5},
      // These calls have a 5 s limit of their own.
      {"endpoint that never answers", {"--mode", "hang", "--hold", "30"}, true, "timed out after 5 s", 8},
      {"body trickling a byte a second", {"--mode", "trickle", "--hold", "30"}, true, "timed out after 5 s", 8},
  });
}

TEST(ServerText, CutsAndScrubs) {
  EXPECT_EQ(http::ServerText("503 Service Unavailable", {kToken}), "503 Service Unavailable");
  EXPECT_EQ(http::ServerText(std::string("403 echo Token ") + kToken, {kToken}), "403 echo Token ***");
  const std::string cut = http::ServerText(std::string(1023, 'a') + "\xC3\xA9" + std::string(10, 'b'), {});
  EXPECT_EQ(cut, std::string(1023, 'a') + " [cut, 1035 bytes in all]");
  // A secret across the cut is scrubbed before the cut.
  const std::string across = http::ServerText(std::string(1020, 'a') + kToken, {kToken});
  EXPECT_THAT(across, Not(HasSubstr(std::string(kToken).substr(0, 4))));
}

}  // namespace
}  // namespace sdsync
