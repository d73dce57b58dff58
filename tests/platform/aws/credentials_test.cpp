// The credential chain against the loopback fake: STS (assume role, web
// identity), container credentials, instance metadata, refresh and secrecy.
#include "platform/aws/credentials.h"

#include <gtest/gtest.h>

#include "platform/aws/s3.h"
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
