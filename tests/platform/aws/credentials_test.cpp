// The credential chain against the loopback fake: STS (assume role, web
// identity), container credentials, instance metadata, refresh and secrecy.
#include "platform/aws/credentials_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "platform/aws/s3_internal.h"
#include "tests/platform/aws/fake.h"

namespace sdsync::aws {
namespace {

using testing::WriteFile;

Result<Credentials> Resolve(const Environment& env) {
  auto cfg = LoadConfig(env);
  if (!cfg.ok()) return {{}, cfg.error};
  return cfg.value.credentials->Get();
}

TEST(Credentials, SourcesOfTheChain) {
  Fake fake({"--web-token", "web-token-value-123", "--container-token", "container-token-xyz"});
  WriteFile(fake.dir.File("token"), "web-token-value-123\n");
  WriteFile(fake.dir.File("ctoken"), "container-token-xyz\n");
  WriteFile(fake.dir.File("config"),
            "[profile ar]\nrole_arn = arn:aws:iam::123456789012:role/reader\nsource_profile = base\n"
            "role_session_name = sess-1\n"
            "[profile wi]\nrole_arn = arn:aws:iam::123456789012:role/web\nweb_identity_token_file = " +
                fake.dir.File("token") + "\n"
            "[profile empty]\nregion = eu-west-1\n");
  WriteFile(fake.dir.File("credentials"),
            std::string("[base]\naws_access_key_id = ") + kAccessKey + "\naws_secret_access_key = " + kSecretKey + "\n");
  const std::map<std::string, std::string> files = {{"AWS_CONFIG_FILE", fake.dir.File("config")},
                                                    {"AWS_SHARED_CREDENTIALS_FILE", fake.dir.File("credentials")}};
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(files.begin(), files.end());
    return fake.Env(extra);
  };
  struct Case {
    const char* name;
    Environment env;
    std::string key_prefix, source, route;
  };
  const Case cases[] = {
      {"profile with static keys", with({{"AWS_PROFILE", "base"}}), kAccessKey, "profile \"base\"", ""},
      {"assume role with a source profile", with({{"AWS_PROFILE", "ar"}}), "ASIASTS",
       "profile \"ar\" assume role", "sts"},
      {"web identity from a profile", with({{"AWS_PROFILE", "wi"}}), "ASIASTS", "profile \"wi\" web identity",
       "sts"},
      {"web identity from the environment",
       with({{"AWS_PROFILE", "empty"},
             {"AWS_WEB_IDENTITY_TOKEN_FILE", fake.dir.File("token")},
             {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/k8s"}}),
       "ASIASTS", "web identity", "sts"},
      {"container credentials with a token file",
       with({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + "/creds"},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", fake.dir.File("ctoken")},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ignored-when-file-set"}}),
       "ASIACONT", "container credentials", "container"},
      {"container credentials with a token",
       with({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + "/creds"},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-token-xyz"}}),
       "ASIACONT", "container credentials", "container"},
      {"instance metadata with IMDSv2 token",
       with({{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url() + "/"}}),
       "ASIAIMDS", "instance metadata", "imds"},
  };
  for (const Case& c : cases) {
    size_t before = c.route.empty() ? 0 : fake.Requests(c.route).size();
    auto creds = Resolve(c.env);
    ASSERT_TRUE(creds.ok()) << c.name << ": " << creds.error.message();
    EXPECT_TRUE(creds.value.keys.access_key_id.starts_with(c.key_prefix)) << c.name << ": " << creds.value.keys.access_key_id;
    EXPECT_EQ(creds.value.source, c.source) << c.name;
    if (c.route.empty()) continue;
    EXPECT_FALSE(creds.value.keys.session_token.empty()) << c.name;
    EXPECT_TRUE(creds.value.expires) << c.name;
    auto reqs = fake.Requests(c.route);
    ASSERT_GT(reqs.size(), before) << c.name;
    if (c.route != "imds") {
      const auto& last = reqs.back();
      EXPECT_TRUE(last.HasMember("auth_ok") ? last["auth_ok"].GetBool() : last["token_ok"].GetBool()) << c.name;
    }
  }
  // The assume-role call carried the configured session name, signed with
  // the source profile's keys.
  bool saw = false;
  for (const auto& r : fake.Requests("sts"))
    if (std::string(r["action"].GetString()) == "AssumeRole") {
      saw = true;
      EXPECT_EQ(std::string(r["session"].GetString()), "sess-1");
      EXPECT_EQ(std::string(r["access_key"].GetString()), kAccessKey);
    }
  EXPECT_TRUE(saw);
  // Every IMDS credentials read presented the session token.
  for (const auto& r : fake.Requests("imds")) EXPECT_TRUE(r["token_ok"].GetBool());
}

TEST(Credentials, InstanceMetadataWithoutTokenSupport) {
  Fake fake({"--imds-v1"});
  auto creds = Resolve(fake.Env({{"AWS_EC2_METADATA_DISABLED", ""}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url()}}));
  ASSERT_TRUE(creds.ok()) << creds.error.message();
  EXPECT_TRUE(creds.value.keys.access_key_id.starts_with("ASIAIMDS"));
}

TEST(Credentials, FailuresNameTheirSourceAndHideSecrets) {
  Fake fake({"--web-token", "the-right-token", "--container-token", "right-container-token"});
  WriteFile(fake.dir.File("token"), "wrong-web-identity-token");
  WriteFile(fake.dir.File("config"),
            "[profile ar]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n");
  WriteFile(fake.dir.File("credentials"),
            "[base]\naws_access_key_id = AKIDUNKNOWN\naws_secret_access_key = unknown-secret-value\n"
            "aws_session_token = unknown-session-token\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"assume role refused",
       {{"AWS_PROFILE", "ar"}, {"AWS_CONFIG_FILE", fake.dir.File("config")},
        {"AWS_SHARED_CREDENTIALS_FILE", fake.dir.File("credentials")}},
       "profile \"ar\" assume role: STS AssumeRole: InvalidAccessKeyId: request refused by the fake (HTTP 403, "
       "request id fake-sts-req)",
       {"unknown-secret-value", "unknown-session-token"}},
      {"web identity refused",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", fake.dir.File("token")}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/w"}},
       "web identity: STS AssumeRoleWithWebIdentity: InvalidIdentityToken", {"wrong-web-identity-token"}},
      {"web identity without role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", fake.dir.File("token")}}, "web identity: web identity token file set but no role ARN",
       {"wrong-web-identity-token"}},
      {"web identity token file missing",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", fake.dir.File("absent")}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/w"}},
       "web identity: web identity token: open " + fake.dir.File("absent") + ": no such file or directory", {}},
      {"web identity token file is a device",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/dev/zero"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/w"}},
       "web identity: web identity token: read /dev/zero: not a regular file", {}},
      {"container token file is a device",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + "/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/dev/zero"}},
       "container credentials: authorization token: read /dev/zero: not a regular file", {}},
      {"container token refused",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + "/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong-container-token"}},
       "container credentials " + fake.Url() + "/creds: HTTP 401", {"wrong-container-token"}},
      {"nothing configured", {}, "no AWS credentials found", {}},
  };
  for (const Case& c : cases) {
    auto creds = Resolve(fake.Env(c.env));
    ASSERT_FALSE(creds.ok()) << c.name;
    EXPECT_NE(creds.error.message().find(c.error), std::string::npos) << c.name << ": " << creds.error.message();
    for (const auto& s : c.secrets) EXPECT_EQ(creds.error.message().find(s), std::string::npos) << c.name;
  }
}

TEST(Credentials, TemporaryCredentialsAreCachedAndRefreshedBeforeExpiry) {
  for (int lifetime : {3600, 120}) {
    Fake fake({"--expiry-seconds", std::to_string(lifetime)});
    auto cfg = LoadConfig(fake.Env({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + "/creds"}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error.message();
    auto first = cfg.value.credentials->Get();
    auto second = cfg.value.credentials->Get();
    ASSERT_TRUE(first.ok() && second.ok()) << first.error.message() << second.error.message();
    // Copies of the configuration share the cache.
    AwsConfig copy = cfg.value;
    auto third = copy.credentials->Get();
    size_t calls = fake.Requests("container").size();
    if (lifetime == 3600) {
      EXPECT_EQ(first.value.keys.access_key_id, second.value.keys.access_key_id);
      EXPECT_EQ(first.value.keys.access_key_id, third.value.keys.access_key_id);
      EXPECT_EQ(calls, 1u);
    } else {  // inside the five-minute margin: fetched anew each time
      EXPECT_NE(first.value.keys.access_key_id, second.value.keys.access_key_id);
      EXPECT_EQ(calls, 3u);
    }
  }
}

}  // namespace
}  // namespace sdsync::aws

namespace sdsync::aws {
namespace {

using testing::WriteFile;

// An executable shell script in the fake's directory.
std::string ProcessScript(const Fake& fake, const std::string& name, const std::string& body) {
  std::string path = fake.dir.File(name);
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A script body printing a Version 1 answer whose key counts the runs;
// expiry_seconds of 0 leaves Expiration out.
std::string ProcessAnswer(const std::string& key, int expiry_seconds) {
  std::string text = "n=$(cat \"$0.count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$0.count\"\n";
  if (expiry_seconds == 0)
    return text + "printf '{\"Version\":1,\"AccessKeyId\":\"" + key +
           "%s\",\"SecretAccessKey\":\"s\",\"SessionToken\":\"t\"}\\n' \"$n\"\n";
  return text + "e=$(date -u -d @$(( $(date +%s) + " + std::to_string(expiry_seconds) +
         " )) +%Y-%m-%dT%H:%M:%SZ)\n"
         "printf '{\"Version\":1,\"AccessKeyId\":\"" + key +
         "%s\",\"SecretAccessKey\":\"s\",\"SessionToken\":\"t\",\"Expiration\":\"%s\"}\\n' \"$n\" \"$e\"\n";
}

// The token cache "aws sso login" leaves for a session (or start URL).
void WriteSsoCache(const Fake& fake, const std::string& key, const std::string& token, int expires_in,
                   const std::string& refresh = "") {
  ::mkdir(fake.dir.File(".aws").c_str(), 0700);
  ::mkdir(fake.dir.File(".aws/sso").c_str(), 0700);
  ::mkdir(fake.dir.File(".aws/sso/cache").c_str(), 0700);
  auto at = std::chrono::system_clock::now() + std::chrono::seconds(expires_in);
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  std::string doc = std::string("{\"startUrl\":\"https://corp.example/start\",\"region\":\"eu-west-1\","
                                "\"accessToken\":\"") + token + "\",\"expiresAt\":\"" + buf + "\"";
  if (!refresh.empty())
    doc += ",\"refreshToken\":\"" + refresh + "\",\"clientId\":\"cid\",\"clientSecret\":\"csecret\"";
  WriteFile(SsoCachePath(fake.Env({{"HOME", fake.dir.path()}}), key), doc + "}");
}

const char* kSsoConfig =
    "[profile sso]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Reader\n"
    "[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = eu-west-1\n"
    "[profile legacy]\nsso_start_url = https://corp.example/start\nsso_region = eu-west-1\n"
    "sso_account_id = 111122223333\nsso_role_name = Reader\n";

TEST(Credentials, InstanceMetadataFallsBackToV1AsTheGuideSays) {
  struct Case {
    const char* token_answer;
    bool v1_disabled_env, v1_disabled_file;
    std::string error;  // empty: credentials through IMDSv1
  };
  const Case cases[] = {
      {"403", false, false, ""},
      {"404", false, false, ""},
      {"405", false, false, ""},
      {"timeout", false, false, ""},
      {"400", false, false, "token request answered HTTP 400"},
      {"403", true, false, "token request answered HTTP 403 and IMDSv1 is disabled"},
      {"timeout", false, true, "token request timed out and IMDSv1 is disabled"},
  };
  for (const Case& c : cases) {
    Fake fake({"--imds-token", c.token_answer});
    WriteFile(fake.dir.File("config"), std::string("[default]\n") +
                                           (c.v1_disabled_file ? "ec2_metadata_v1_disabled = true\n" : ""));
    std::map<std::string, std::string> env = {{"AWS_EC2_METADATA_DISABLED", ""},
                                              {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url()},
                                              {"AWS_CONFIG_FILE", fake.dir.File("config")}};
    if (c.v1_disabled_env) env["AWS_EC2_METADATA_V1_DISABLED"] = "true";
    std::string name = std::string(c.token_answer) + (c.v1_disabled_env || c.v1_disabled_file ? " v1 off" : "");
    auto creds = Resolve(fake.Env(env));
    if (c.error.empty()) {
      ASSERT_TRUE(creds.ok()) << name << ": " << creds.error.message();
      EXPECT_TRUE(creds.value.keys.access_key_id.starts_with("ASIAIMDS")) << name;
      auto reads = fake.Requests("imds");
      ASSERT_EQ(reads.size(), 2u) << name;
      EXPECT_TRUE(reads.back()["v1"].GetBool()) << name;
    } else {
      ASSERT_FALSE(creds.ok()) << name;
      EXPECT_NE(creds.error.message().find(c.error), std::string::npos) << name << ": " << creds.error.message();
      EXPECT_TRUE(fake.Requests("imds").empty()) << name;
    }
  }
}

TEST(Credentials, RoleCallsAreSignedForTheRegionTheSdksUse) {
  Fake fake;
  WriteFile(fake.dir.File("config"),
            "[profile own-region]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\nregion = ap-south-2\n"
            "[profile no-region]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n");
  WriteFile(fake.dir.File("credentials"),
            std::string("[base]\naws_access_key_id = ") + kAccessKey + "\naws_secret_access_key = " + kSecretKey + "\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string client_region, signing_region;
  };
  const Case cases[] = {
      {"role profile's region", {{"AWS_PROFILE", "own-region"}, {"AWS_REGION", "eu-west-1"}}, "us-west-2",
       "ap-south-2"},
      {"environment region", {{"AWS_PROFILE", "no-region"}, {"AWS_REGION", "eu-west-1"}}, "us-west-2", "eu-west-1"},
      {"the S3 client's region", {{"AWS_PROFILE", "no-region"}}, "us-west-2", "us-west-2"},
      {"no region at all", {{"AWS_PROFILE", "no-region"}}, "", "us-east-1"},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    env["AWS_CONFIG_FILE"] = fake.dir.File("config");
    env["AWS_SHARED_CREDENTIALS_FILE"] = fake.dir.File("credentials");
    auto cfg = LoadConfig(fake.Env(env));
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error.message();
    S3Client client = NewS3Client(cfg.value, c.client_region);
    auto creds = client.config.credentials->Get();
    ASSERT_TRUE(creds.ok()) << c.name << ": " << creds.error.message();
    auto sts = fake.Requests("sts");
    ASSERT_FALSE(sts.empty()) << c.name;
    EXPECT_TRUE(sts.back()["auth_ok"].GetBool()) << c.name;
    EXPECT_EQ(std::string(sts.back()["region"].GetString()), c.signing_region) << c.name;
  }
}

TEST(Credentials, WhatSignsTheRoleCall) {
  Fake fake({"--cred", "AKIDMIDDLE:middle-secret", "--cred", "AKIDENVKEY:env-secret"});
  WriteFile(fake.dir.File("config"),
            "[profile top]\nrole_arn = arn:aws:iam::1:role/top\nsource_profile = middle\n"
            "[profile middle]\nrole_arn = arn:aws:iam::1:role/middle\nsource_profile = base\n"
            "[profile from-env]\nrole_arn = arn:aws:iam::1:role/env\ncredential_source = Environment\n");
  WriteFile(fake.dir.File("credentials"),
            std::string("[middle]\naws_access_key_id = AKIDMIDDLE\naws_secret_access_key = middle-secret\n"
                        "[base]\naws_access_key_id = ") + kAccessKey + "\naws_secret_access_key = " + kSecretKey + "\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> roles, signers;  // the STS calls in order
  };
  const Case cases[] = {
      {"a source profile's static keys sign, its own role is not assumed", {{"AWS_PROFILE", "top"}},
       {"arn:aws:iam::1:role/top"}, {"AKIDMIDDLE"}},
      {"credential_source Environment assumes the role with the environment keys",
       {{"AWS_PROFILE", "from-env"}, {"AWS_ACCESS_KEY_ID", "AKIDENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}},
       {"arn:aws:iam::1:role/env"}, {"AKIDENVKEY"}},
  };
  for (const Case& c : cases) {
    size_t before = fake.Requests("sts").size();
    auto env = c.env;
    env["AWS_CONFIG_FILE"] = fake.dir.File("config");
    env["AWS_SHARED_CREDENTIALS_FILE"] = fake.dir.File("credentials");
    auto creds = Resolve(fake.Env(env));
    ASSERT_TRUE(creds.ok()) << c.name << ": " << creds.error.message();
    EXPECT_TRUE(creds.value.keys.access_key_id.starts_with("ASIASTS")) << c.name;
    auto sts = fake.Requests("sts");
    ASSERT_EQ(sts.size() - before, c.roles.size()) << c.name;
    for (size_t i = 0; i < c.roles.size(); ++i) {
      EXPECT_EQ(std::string(sts[before + i]["role"].GetString()), c.roles[i]) << c.name;
      EXPECT_EQ(std::string(sts[before + i]["access_key"].GetString()), c.signers[i]) << c.name;
    }
  }
}

TEST(Credentials, SsoProfiles) {
  Fake fake({"--sso-token", "portal-token-1", "--sso-refresh-token", "refresh-1"});
  WriteFile(fake.dir.File("config"), kSsoConfig);
  auto env = [&](const std::string& profile) {
    return fake.Env({{"AWS_PROFILE", profile}, {"HOME", fake.dir.path()}, {"AWS_CONFIG_FILE", fake.dir.File("config")}});
  };
  struct Case {
    const char* name;
    const char* profile;
    std::string cache_key, token;
    int expires_in;
    std::string refresh, error;
  };
  const Case cases[] = {
      {"cached token", "sso", "corp", "portal-token-1", 3600, "", ""},
      {"legacy form keyed by start URL", "legacy", "https://corp.example/start", "portal-token-1", 3600, "", ""},
      {"expired token renewed with its refresh token", "sso", "corp", "old-token", -60, "refresh-1", ""},
      {"expired, refresh refused", "sso", "corp", "old-token", -60, "stale-refresh",
       "profile \"sso\" SSO: the SSO session has expired; run aws sso login for profile sso"},
      {"legacy form is never renewed", "legacy", "https://corp.example/start", "old-token", -60, "refresh-1",
       "the SSO session has expired; run aws sso login for profile legacy"},
      {"portal refuses the token", "sso", "corp", "revoked-token", 3600, "",
       "the portal refused the session (HTTP 401); run aws sso login for profile sso"},
      {"no cache at all", "sso", "", "", 0, "", "no cached token at"},
  };
  for (const Case& c : cases) {
    ::unlink(SsoCachePath(env(c.profile), "corp").c_str());
    ::unlink(SsoCachePath(env(c.profile), "https://corp.example/start").c_str());
    if (!c.cache_key.empty()) WriteSsoCache(fake, c.cache_key, c.token, c.expires_in, c.refresh);
    auto creds = Resolve(env(c.profile));
    if (!c.error.empty()) {
      ASSERT_FALSE(creds.ok()) << c.name;
      EXPECT_NE(creds.error.message().find(c.error), std::string::npos) << c.name << ": " << creds.error.message();
      if (!c.token.empty()) {
        EXPECT_EQ(creds.error.message().find(c.token), std::string::npos) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(creds.ok()) << c.name << ": " << creds.error.message();
    EXPECT_TRUE(creds.value.keys.access_key_id.starts_with("ASIASSO")) << c.name;
    EXPECT_TRUE(creds.value.expires) << c.name;
    auto sso = fake.Requests("sso");
    EXPECT_EQ(std::string(sso.back()["account"].GetString()), "111122223333") << c.name;
    EXPECT_EQ(std::string(sso.back()["role"].GetString()), "Reader") << c.name;
    if (!c.refresh.empty()) {  // the renewed token was written back for the next reader
      std::string cache = testing::ReadFile(SsoCachePath(env(c.profile), c.cache_key));
      EXPECT_NE(cache.find("portal-token-1"), std::string::npos) << c.name;
    }
  }
}

TEST(Credentials, CredentialProcess) {
  Fake fake;
  std::string ok = ProcessScript(fake, "ok creds", ProcessAnswer("AKIDPROC", 0));
  std::string v2 = ProcessScript(fake, "v2", "echo '{\"Version\":2,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\"}'\n");
  std::string fails = ProcessScript(fake, "fails", "echo '{\"Version\":1,\"AccessKeyId\":\"LEAKED\"}'; exit 3\n");
  std::string junk = ProcessScript(fake, "junk", "echo 'secret-looking-output not json'\n");
  std::string broken = ProcessScript(fake, "broken",
      "printf '{\"Version\":1,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\",\"SessionToken\":\"t\\\\r\\\\nX: 1\"}'\n");
  WriteFile(fake.dir.File("config"),
            "[profile ok]\ncredential_process = \"" + ok + "\" --flag\n"
            "[profile v2]\ncredential_process = " + v2 + "\n"
            "[profile fails]\ncredential_process = " + fails + "\n"
            "[profile junk]\ncredential_process = " + junk + "\n"
            "[profile broken]\ncredential_process = " + broken + "\n"
            "[profile missing]\ncredential_process = " + fake.dir.File("absent") + "\n");
  struct Case {
    const char* profile;
    std::string error;
  };
  const Case cases[] = {
      {"ok", ""},
      {"v2", "profile \"v2\" credential_process: output lacks \"Version\": 1"},
      {"fails", "profile \"fails\" credential_process: " + fails + " exited with status 3"},
      {"junk", "profile \"junk\" credential_process: output is not a JSON object"},
      {"broken", "profile \"broken\" credential_process: session token holds a line break (CR or LF); refused"},
      {"missing", "profile \"missing\" credential_process: cannot run " + fake.dir.File("absent") +
                      ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto creds = Resolve(fake.Env({{"AWS_PROFILE", c.profile}, {"AWS_CONFIG_FILE", fake.dir.File("config")}}));
    if (c.error.empty()) {
      ASSERT_TRUE(creds.ok()) << c.profile << ": " << creds.error.message();
      EXPECT_EQ(creds.value.keys.access_key_id, "AKIDPROC1") << c.profile;
      EXPECT_FALSE(creds.value.expires) << c.profile;
      continue;
    }
    ASSERT_FALSE(creds.ok()) << c.profile;
    EXPECT_EQ(creds.error.message(), c.error) << c.profile;
  }
  // A command that does not answer is stopped at the limit.
  std::string slow = ProcessScript(fake, "slow", "sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  auto creds = ProcessCredentials(slow, "p", std::chrono::milliseconds(300));
  ASSERT_FALSE(creds.ok());
  EXPECT_NE(creds.error.message().find("gave no answer within"), std::string::npos) << creds.error.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// An Expiration past the nanosecond clock's end (2262) is far ahead, not
// expired; a date that does not exist is refused.
TEST(Credentials, ProcessExpirationFarAheadOrInvalid) {
  Fake fake;
  struct Case {
    const char* expiration;
    std::string error;  // empty: one run serves both uses
  };
  const Case cases[] = {
      {"2300-01-01T00:00:00Z", ""},
      {"9999-12-31T23:59:59Z", ""},
      {"2027-02-30T00:00:00Z", "profile \"p\" credential_process: unreadable Expiration"},
      {"2027-01-01T25:00:00Z", "profile \"p\" credential_process: unreadable Expiration"},
  };
  for (const Case& c : cases) {
    std::string script = ProcessScript(fake, "far", "n=$(cat \"$0.count\" 2>/dev/null || echo 0); n=$((n+1)); "
                                                    "echo $n > \"$0.count\"\n"
                                                    "printf '{\"Version\":1,\"AccessKeyId\":\"AKIDFAR%s\","
                                                    "\"SecretAccessKey\":\"s\",\"Expiration\":\"" +
                                                        std::string(c.expiration) + "\"}' \"$n\"\n");
    ::unlink((script + ".count").c_str());
    WriteFile(fake.dir.File("config"), "[profile p]\ncredential_process = " + script + "\n");
    auto cfg = LoadConfig(fake.Env({{"AWS_PROFILE", "p"}, {"AWS_CONFIG_FILE", fake.dir.File("config")}}));
    ASSERT_TRUE(cfg.ok()) << c.expiration << ": " << cfg.error.message();
    auto first = cfg.value.credentials->Get();
    if (!c.error.empty()) {
      ASSERT_FALSE(first.ok()) << c.expiration;
      EXPECT_EQ(first.error.message(), c.error) << c.expiration;
      continue;
    }
    auto second = cfg.value.credentials->Get();
    ASSERT_TRUE(first.ok() && second.ok()) << c.expiration << ": " << first.error.message() << second.error.message();
    EXPECT_TRUE(first.value.expires) << c.expiration;
    EXPECT_EQ(first.value.keys.access_key_id, "AKIDFAR1") << c.expiration;
    EXPECT_EQ(second.value.keys.access_key_id, "AKIDFAR1") << c.expiration;
  }
}

TEST(Credentials, LineBreaksFromCredentialEndpointsAreRefused) {
  Fake fake({"--line-break", "--sso-token", "portal-token-1"});
  WriteFile(fake.dir.File("config"), std::string(kSsoConfig) +
                                         "[profile ar]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n");
  WriteFile(fake.dir.File("credentials"),
            std::string("[base]\naws_access_key_id = ") + kAccessKey + "\naws_secret_access_key = " + kSecretKey + "\n");
  WriteSsoCache(fake, "corp", "portal-token-1", 3600);
  const std::map<std::string, std::string> files = {{"AWS_CONFIG_FILE", fake.dir.File("config")},
                                                    {"AWS_SHARED_CREDENTIALS_FILE", fake.dir.File("credentials")},
                                                    {"HOME", fake.dir.path()}};
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + "/creds"}},
       "container credentials: session token holds a line break"},
      {{{"AWS_EC2_METADATA_DISABLED", ""}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url()}},
       "instance metadata: session token holds a line break"},
      {{{"AWS_PROFILE", "ar"}}, "profile \"ar\" assume role: session token holds a line break"},
      {{{"AWS_PROFILE", "sso"}}, "profile \"sso\" SSO: session token holds a line break"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + "/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "tok\r\nX-Injected: 1"}},
       "container credentials: authorization token holds a line break"},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    env.insert(files.begin(), files.end());
    auto creds = Resolve(fake.Env(env));
    ASSERT_FALSE(creds.ok()) << c.error;
    EXPECT_NE(creds.error.message().find(c.error), std::string::npos) << creds.error.message();
    EXPECT_EQ(creds.error.message().find("X-Injected"), std::string::npos) << c.error;
  }
}

// Temporary credentials that expire within the five-minute margin are
// fetched anew at each use; long-lived ones are reused.
TEST(Credentials, EverySourceOfTemporaryCredentialsIsRefreshedBeforeExpiry) {
  for (int lifetime : {120, 3600}) {
    Fake fake({"--expiry-seconds", std::to_string(lifetime), "--web-token", "wt", "--sso-token", "portal-token-1"});
    WriteFile(fake.dir.File("token"), "wt");
    std::string proc = ProcessScript(fake, "proc", ProcessAnswer("AKIDPROC", lifetime));
    WriteFile(fake.dir.File("config"), std::string(kSsoConfig) +
                                           "[profile ar]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n"
                                           "[profile proc]\ncredential_process = " + proc + "\n");
    WriteFile(fake.dir.File("credentials"), std::string("[base]\naws_access_key_id = ") + kAccessKey +
                                                "\naws_secret_access_key = " + kSecretKey + "\n");
    WriteSsoCache(fake, "corp", "portal-token-1", 3600);
    const std::map<std::string, std::string> files = {{"AWS_CONFIG_FILE", fake.dir.File("config")},
                                                      {"AWS_SHARED_CREDENTIALS_FILE", fake.dir.File("credentials")},
                                                      {"HOME", fake.dir.path()}};
    struct Case {
      const char* name;
      std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"STS", {{"AWS_PROFILE", "ar"}}},
        {"web identity", {{"AWS_WEB_IDENTITY_TOKEN_FILE", fake.dir.File("token")}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/w"}}},
        {"instance metadata", {{"AWS_EC2_METADATA_DISABLED", ""}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url()}}},
        {"container", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + "/creds"}}},
        {"SSO", {{"AWS_PROFILE", "sso"}}},
        {"process", {{"AWS_PROFILE", "proc"}}},
    };
    for (const Case& c : cases) {
      auto env = c.env;
      env.insert(files.begin(), files.end());
      auto cfg = LoadConfig(fake.Env(env));
      ASSERT_TRUE(cfg.ok()) << c.name;
      auto first = cfg.value.credentials->Get();
      auto second = cfg.value.credentials->Get();
      ASSERT_TRUE(first.ok() && second.ok()) << c.name << ": " << first.error.message() << second.error.message();
      EXPECT_TRUE(first.value.expires) << c.name;
      if (lifetime == 120)
        EXPECT_NE(first.value.keys.access_key_id, second.value.keys.access_key_id) << c.name << " " << lifetime;
      else
        EXPECT_EQ(first.value.keys.access_key_id, second.value.keys.access_key_id) << c.name << " " << lifetime;
    }
  }
}

}  // namespace
}  // namespace sdsync::aws
