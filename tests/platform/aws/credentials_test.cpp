// The credential chain against the loopback fake: STS (assume role, web
// identity), container credentials, instance metadata, refresh and secrecy.
#include "platform/aws/credentials_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <future>
#include <sstream>
#include <thread>

#include "platform/aws/s3_internal.h"
#include "tests/platform/aws/fake.h"

namespace sdsync::aws {
namespace {

using testing::WriteFile;

// Runs the chain once from a bare environment and folds a configuration error into the same
// Result, so callers have a single ok() to check. Each call loads a new configuration; the tests
// about caching and refresh call LoadConfig themselves so that one provider sees several Get
// calls.
Result<Credentials> Resolve(const Environment& env) {
  auto cfg = LoadConfig(env);
  if (!cfg.ok()) return {{}, cfg.error};
  return cfg.value.credentials->Get();
}

// Table test with one case per way of obtaining credentials. All cases share one fake, so its
// request log grows from case to case and the checks compare against a count taken before each
// call.
TEST(Credentials, SourcesOfTheChain) {
  Fake fake({"--web-token", "web-token-value-123", "--container-token", "container-token-xyz"});
  // Both token files end in a newline that the values given to the fake lack, the usual shape of a
  // token file written by a tool.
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
  // These paths are merged into every case, so even the web identity, container and metadata cases
  // run with readable shared files.
  const std::map<std::string, std::string> files = {{"AWS_CONFIG_FILE", fake.dir.File("config")},
                                                    {"AWS_SHARED_CREDENTIALS_FILE", fake.dir.File("credentials")}};
  // Takes the map by value because it adds to it. map::insert keeps an existing key, so a case
  // that set one of the two file variables itself would keep its own value.
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(files.begin(), files.end());
    return fake.Env(extra);
  };
  // An empty route marks a source that needs no request to the fake, which is the static-key case.
  // Otherwise the route names the log in which the case must leave a new entry.
  struct Case {
    const char* name;
    Environment env;
    std::string key_prefix, source, route;
  };
  // Order of precedence shows in the inputs. Profile "empty" exists but holds just a region, so
  // the chain goes on to the web identity variables. One container case sets both a token file and
  // a token, and the file has to win. The metadata endpoint here ends in a slash, while later
  // tests pass it without one; both forms have to work.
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
    // Three cases use the "sts" route, so a log that is merely not empty would prove nothing for
    // the second and third. The count has to grow past this value.
    size_t before = c.route.empty() ? 0 : fake.Requests(c.route).size();
    auto creds = Resolve(c.env);
    ASSERT_TRUE(creds.ok()) << c.name << ": " << creds.error.message();
    EXPECT_TRUE(creds.value.keys.access_key_id.starts_with(c.key_prefix)) << c.name << ": " << creds.value.keys.access_key_id;
    EXPECT_EQ(creds.value.source, c.source) << c.name;
    // Static keys have no session token and no expiry, so the checks for temporary credentials do
    // not apply to them.
    if (c.route.empty()) continue;
    EXPECT_FALSE(creds.value.keys.session_token.empty()) << c.name;
    EXPECT_TRUE(creds.value.expires) << c.name;
    auto reqs = fake.Requests(c.route);
    ASSERT_GT(reqs.size(), before) << c.name;
    // Log entries differ by call: one that has auth_ok is judged by it, the others by token_ok.
    // Metadata reads are left out here because the loop at the end of the test checks all of them,
    // not just the last.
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
  // Without this the loop above would also pass if no AssumeRole call had been logged at all.
  EXPECT_TRUE(saw);
  // Every IMDS credentials read presented the session token.
  for (const auto& r : fake.Requests("imds")) EXPECT_TRUE(r["token_ok"].GetBool());
}

// A metadata service that knows no session tokens still has to yield credentials. The empty
// AWS_EC2_METADATA_DISABLED leaves the source switched on, just as "false" does in the test above.
TEST(Credentials, InstanceMetadataWithoutTokenSupport) {
  Fake fake({"--imds-v1"});
  auto creds = Resolve(fake.Env({{"AWS_EC2_METADATA_DISABLED", ""}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url()}}));
  ASSERT_TRUE(creds.ok()) << creds.error.message();
  EXPECT_TRUE(creds.value.keys.access_key_id.starts_with("ASIAIMDS"));
}

// Each failing source must put its own name into the error, so that an operator knows which link
// of the chain to look at, and must keep the tokens and keys it used out of the text.
TEST(Credentials, FailuresNameTheirSourceAndHideSecrets) {
  // The fake expects tokens other than those the cases present, so web identity and container
  // requests are refused by the server rather than failing locally.
  Fake fake({"--web-token", "the-right-token", "--container-token", "right-container-token"});
  WriteFile(fake.dir.File("token"), "wrong-web-identity-token");
  WriteFile(fake.dir.File("config"),
            "[profile ar]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n");
  // The key pair is well formed but unknown to the fake. It includes a session token so that the
  // test can look for that value in the error as well as for the secret key.
  WriteFile(fake.dir.File("credentials"),
            "[base]\naws_access_key_id = AKIDUNKNOWN\naws_secret_access_key = unknown-secret-value\n"
            "aws_session_token = unknown-session-token\n");
  // The error is a substring the message must contain; each entry of secrets is a string it must
  // not contain. An empty secrets list means the case has nothing confidential to look for.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;
    std::vector<std::string> secrets;
  };
  // /dev/zero has no end, so reading it to the end of file would never finish; the expected text
  // shows that the reader turns it away for not being a regular file. The last case sets nothing,
  // which leaves the chain without a source and gives the general message instead of a source's
  // name.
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
    // A substring is compared, not the whole message, since several expected texts are just the
    // leading part of what is reported.
    EXPECT_NE(creds.error.message().find(c.error), std::string::npos) << c.name << ": " << creds.error.message();
    for (const auto& s : c.secrets) EXPECT_EQ(creds.error.message().find(s), std::string::npos) << c.name;
  }
}

// The two lifetimes lie on either side of the 300-second refresh margin. 3600 seconds leaves
// plenty, so one fetch serves every Get; 120 seconds is already inside the margin when the answer
// arrives, so no Get can reuse it.
TEST(Credentials, TemporaryCredentialsAreCachedAndRefreshedBeforeExpiry) {
  for (int lifetime : {3600, 120}) {
    Fake fake({"--expiry-seconds", std::to_string(lifetime)});
    // The configuration is held for the whole iteration because the cache belongs to its
    // credentials provider. Going through Resolve would load a new configuration for each call.
    auto cfg = LoadConfig(fake.Env({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + "/creds"}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error.message();
    auto first = cfg.value.credentials->Get();
    auto second = cfg.value.credentials->Get();
    ASSERT_TRUE(first.ok() && second.ok()) << first.error.message() << second.error.message();
    // Copies of the configuration share the cache.
    AwsConfig copy = cfg.value;
    auto third = copy.credentials->Get();
    // Counted after all three Get calls. In the short-lived case exactly three requests also show
    // that LoadConfig itself fetches nothing: one fetch while loading would make it four.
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
  // The #! line and the execute bits set next let the script be started directly by its path. The
  // tests reuse a name to replace an earlier script with a new body.
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  // The path is returned unquoted. A name with a space in it, such as "ok creds", has to be quoted
  // by the caller when it goes into a credential_process line.
  return path;
}

// A script body printing a Version 1 answer whose key counts the runs;
// expiry_seconds of 0 leaves Expiration out.
std::string ProcessAnswer(const std::string& key, int expiry_seconds) {
  // The counter lives in a file beside the script, named after $0. A missing file counts as 0, so
  // the first run prints the key with 1 appended and the second with 2. Two Get calls with equal
  // keys therefore mean that the command ran once.
  std::string text = "n=$(cat \"$0.count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$0.count\"\n";
  if (expiry_seconds == 0)
    return text + "printf '{\"Version\":1,\"AccessKeyId\":\"" + key +
           "%s\",\"SecretAccessKey\":\"s\",\"SessionToken\":\"t\"}\\n' \"$n\"\n";
  // The expiry is worked out by the script at each run, not when the script is written, so every
  // new answer has the full lifetime ahead of it. The %s places are filled by the shell's printf,
  // the first with the run count and the second with the date.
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
  // A negative expires_in gives a token that has already expired: -60 dates it one minute ago.
  auto at = std::chrono::system_clock::now() + std::chrono::seconds(expires_in);
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  char buf[32];
  // The text ends in Z, so the time has to be broken down as UTC with gmtime. Local time would
  // shift the expiry by the machine's zone offset.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  // The object is left open here so that the refresh fields can be appended; the closing brace is
  // added when the file is written.
  std::string doc = std::string("{\"startUrl\":\"https://corp.example/start\",\"region\":\"eu-west-1\","
                                "\"accessToken\":\"") + token + "\",\"expiresAt\":\"" + buf + "\"";
  // The refresh token, client id and client secret go in together or not at all. A cache without
  // them describes a session that cannot be renewed.
  if (!refresh.empty())
    doc += ",\"refreshToken\":\"" + refresh + "\",\"clientId\":\"cid\",\"clientSecret\":\"csecret\"";
  // The file name comes from the same function the provider's cache path is built with, given the
  // fake's directory as HOME, so the test need not know how a key turns into a name. The
  // directories made above have to exist before this write.
  WriteFile(SsoCachePath(fake.Env({{"HOME", fake.dir.path()}}), key), doc + "}");
}

// Both profiles lead to the same portal, account and role but find their token differently: "sso"
// through the session name corp, "legacy" through the start URL. Tests write the cache under one
// key or the other to choose which profile finds it.
const char* kSsoConfig =
    "[profile sso]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Reader\n"
    "[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = eu-west-1\n"
    "[profile legacy]\nsso_start_url = https://corp.example/start\nsso_region = eu-west-1\n"
    "sso_account_id = 111122223333\nsso_role_name = Reader\n";

// Checks which outcomes of the token request allow the older, tokenless reads. 403, 404, 405 and a
// timeout do; 400 does not. Disabling version 1 in the environment or in the profile turns the
// permitted outcomes into errors too.
TEST(Credentials, InstanceMetadataFallsBackToV1AsTheGuideSays) {
  // token_answer is handed to the fake as the outcome of its token request. The two flags select
  // where version 1 is disabled, so each of the settings is tested without the other.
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
    // The token outcome is fixed when the fake starts, so each case needs its own. That also makes
    // the request log begin empty, and exact counts can be used below.
    Fake fake({"--imds-token", c.token_answer});
    WriteFile(fake.dir.File("config"), std::string("[default]\n") +
                                           (c.v1_disabled_file ? "ec2_metadata_v1_disabled = true\n" : ""));
    std::map<std::string, std::string> env = {{"AWS_EC2_METADATA_DISABLED", ""},
                                              {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url()},
                                              {"AWS_CONFIG_FILE", fake.dir.File("config")}};
    // The variable is added just for the cases that want it, so the other cases run with it absent
    // rather than set to "false".
    if (c.v1_disabled_env) env["AWS_EC2_METADATA_V1_DISABLED"] = "true";
    std::string name = std::string(c.token_answer) + (c.v1_disabled_env || c.v1_disabled_file ? " v1 off" : "");
    auto creds = Resolve(fake.Env(env));
    if (c.error.empty()) {
      ASSERT_TRUE(creds.ok()) << name << ": " << creds.error.message();
      EXPECT_TRUE(creds.value.keys.access_key_id.starts_with("ASIAIMDS")) << name;
      auto reads = fake.Requests("imds");
      // Exactly two reads are expected for one set of credentials. The token request is not part
      // of this log: in the error cases it was sent and refused, yet the log has to be empty.
      ASSERT_EQ(reads.size(), 2u) << name;
      EXPECT_TRUE(reads.back()["v1"].GetBool()) << name;
    } else {
      ASSERT_FALSE(creds.ok()) << name;
      EXPECT_NE(creds.error.message().find(c.error), std::string::npos) << name << ": " << creds.error.message();
      // A refused fallback must stop before any metadata is read, not just report an error
      // afterwards.
      EXPECT_TRUE(fake.Requests("imds").empty()) << name;
    }
  }
}

// The signing region has an order of precedence: the role profile's region, then the
// environment's, then the region of the S3 client, then us-east-1. Each case removes the winner of
// the one before it.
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
  // The client region us-west-2 stays in place in the first two cases to show that it loses: with
  // own-region and AWS_REGION both set the result is ap-south-2, and without the profile's region
  // it is eu-west-1.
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
    // Credentials are taken from the client's own configuration, not from cfg, because the
    // client's region is known just to the former. With cfg the third case would have nothing from
    // which to get us-west-2.
    S3Client client = NewS3Client(cfg.value, c.client_region);
    auto creds = client.config.credentials->Get();
    ASSERT_TRUE(creds.ok()) << c.name << ": " << creds.error.message();
    auto sts = fake.Requests("sts");
    ASSERT_FALSE(sts.empty()) << c.name;
    // The fake is shared, so back() is the call this case made. The signature has to verify as
    // well as name the expected region, since the region is part of what a Signature Version 4 key
    // is derived from.
    EXPECT_TRUE(sts.back()["auth_ok"].GetBool()) << c.name;
    EXPECT_EQ(std::string(sts.back()["region"].GetString()), c.signing_region) << c.name;
  }
}

// Checks whose keys sign an AssumeRole call, and how many calls are made, when the source could
// itself be a role or is the environment.
TEST(Credentials, WhatSignsTheRoleCall) {
  // The fake verifies signatures, so it has to be told the two additional key pairs the cases sign
  // with.
  Fake fake({"--cred", "AKIDMIDDLE:middle-secret", "--cred", "AKIDENVKEY:env-secret"});
  WriteFile(fake.dir.File("config"),
            "[profile top]\nrole_arn = arn:aws:iam::1:role/top\nsource_profile = middle\n"
            "[profile middle]\nrole_arn = arn:aws:iam::1:role/middle\nsource_profile = base\n"
            "[profile from-env]\nrole_arn = arn:aws:iam::1:role/env\ncredential_source = Environment\n");
  // Profile "middle" has a role in the config file and static keys here. That overlap is what the
  // first case is about: its keys are to be used directly.
  WriteFile(fake.dir.File("credentials"),
            std::string("[middle]\naws_access_key_id = AKIDMIDDLE\naws_secret_access_key = middle-secret\n"
                        "[base]\naws_access_key_id = ") + kAccessKey + "\naws_secret_access_key = " + kSecretKey + "\n");
  // roles and signers run in parallel: entry i of both describes the i-th STS call of the case, so
  // they need the same length.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> roles, signers;  // the STS calls in order
  };
  // If middle's role were assumed first, the "top" case would make two calls, the first signed
  // with the base keys. In the second case environment keys are present, yet the result is a
  // role's key, so the named profile takes precedence over using those keys as they are.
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
    // The exact number of new calls is asserted before indexing from "before", so the loop below
    // stays within the log and an extra call cannot go unnoticed.
    ASSERT_EQ(sts.size() - before, c.roles.size()) << c.name;
    for (size_t i = 0; i < c.roles.size(); ++i) {
      EXPECT_EQ(std::string(sts[before + i]["role"].GetString()), c.roles[i]) << c.name;
      EXPECT_EQ(std::string(sts[before + i]["access_key"].GetString()), c.signers[i]) << c.name;
    }
  }
}

// Follows an SSO profile from its cached token to role credentials, through renewal of an expired
// token, and into the failures that send the user back to "aws sso login".
TEST(Credentials, SsoProfiles) {
  Fake fake({"--sso-token", "portal-token-1", "--sso-refresh-token", "refresh-1"});
  WriteFile(fake.dir.File("config"), kSsoConfig);
  // HOME points into the fake's directory, so cache files are looked up and rewritten there and
  // not in the home of whoever runs the tests.
  auto env = [&](const std::string& profile) {
    return fake.Env({{"AWS_PROFILE", profile}, {"HOME", fake.dir.path()}, {"AWS_CONFIG_FILE", fake.dir.File("config")}});
  };
  // An empty cache_key means that no cache is written. expires_in counts from now and is negative
  // for an expired token; an empty error means that credentials are expected.
  struct Case {
    const char* name;
    const char* profile;
    std::string cache_key, token;
    int expires_in;
    std::string refresh, error;
  };
  // Renewal needs an expired token, a refresh token the portal accepts and the sso_session form.
  // The legacy case has a valid refresh token in its cache and still has to fail, which separates
  // the form from the contents of the file.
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
  // Both possible cache files are removed first, because a file left or rewritten by the previous
  // case would otherwise be found by the next one. Nothing being there to remove is fine.
  for (const Case& c : cases) {
    ::unlink(SsoCachePath(env(c.profile), "corp").c_str());
    ::unlink(SsoCachePath(env(c.profile), "https://corp.example/start").c_str());
    if (!c.cache_key.empty()) WriteSsoCache(fake, c.cache_key, c.token, c.expires_in, c.refresh);
    auto creds = Resolve(env(c.profile));
    if (!c.error.empty()) {
      ASSERT_FALSE(creds.ok()) << c.name;
      EXPECT_NE(creds.error.message().find(c.error), std::string::npos) << c.name << ": " << creds.error.message();
      // Searching for an empty string succeeds at position 0, so the case without a token would
      // fail this check if it were not skipped.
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
    // Among the successful cases just the renewed one has a refresh token. Its cache held
    // "old-token" before the call, so finding the new token in the file proves that it was
    // rewritten.
    if (!c.refresh.empty()) {  // the renewed token was written back for the next reader
      std::string cache = testing::ReadFile(SsoCachePath(env(c.profile), c.cache_key));
      EXPECT_NE(cache.find("portal-token-1"), std::string::npos) << c.name;
    }
  }
}

// Covers the contract of an external command: the version, the exit status, the form of the output
// and the quoting of its path. The expected errors are compared whole, which also shows that none
// of the command's output gets into them.
TEST(Credentials, CredentialProcess) {
  Fake fake;
  // The space in the name makes the quoting in the config line matter: unquoted, the path would be
  // split at the space into a command and an argument.
  std::string ok = ProcessScript(fake, "ok creds", ProcessAnswer("AKIDPROC", 0));
  std::string v2 = ProcessScript(fake, "v2", "echo '{\"Version\":2,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\"}'\n");
  // The output comes before a failing exit. The status has to decide, and the key that was printed
  // must not be used or repeated in the error.
  std::string fails = ProcessScript(fake, "fails", "echo '{\"Version\":1,\"AccessKeyId\":\"LEAKED\"}'; exit 3\n");
  std::string junk = ProcessScript(fake, "junk", "echo 'secret-looking-output not json'\n");
  // The backslashes pass through three layers. C++ leaves two before each letter, the shell's
  // printf turns them into one, and the JSON parser then reads the escapes \r and \n as a real CR
  // and LF inside the token.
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
      // The trailing 1 is the script's run count, so loading the configuration and getting the
      // credentials ran the command once in total.
      EXPECT_EQ(creds.value.keys.access_key_id, "AKIDPROC1") << c.profile;
      // The answer had no Expiration, and the credentials must then carry no expiry rather than
      // some default one.
      EXPECT_FALSE(creds.value.expires) << c.profile;
      continue;
    }
    ASSERT_FALSE(creds.ok()) << c.profile;
    EXPECT_EQ(creds.error.message(), c.error) << c.profile;
  }
  // A command that does not answer is stopped at the limit.
  std::string slow = ProcessScript(fake, "slow", "sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  // Called directly because a config line offers no way here to pass a limit. 300 ms against a
  // 30-second sleep, with 5 seconds allowed in all, leaves room for a slow machine while still
  // telling a stopped command from one that was waited for.
  auto creds = ProcessCredentials(slow, "p", std::chrono::milliseconds(300));
  ASSERT_FALSE(creds.ok());
  EXPECT_NE(creds.error.message().find("gave no answer within"), std::string::npos) << creds.error.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Answers and files nested a million deep, and a source_profile chain of
// 10,000 profiles: each is refused with one error naming its source, where
// a recursive parse or walk ran out of stack.
TEST(Credentials, DepthBombsAreRefusedNamingTheirSource) {
  Fake fake({"--deep-answers", "--sso-token", "portal-token-1", "--cred", "AKIDCHAIN:chain-secret"});
  std::string chain;
  // Profile p0 points to p1 and so on up to p9999, which points to p10000. That last one has
  // static keys and no role, so the chain is valid in every respect but its length.
  for (int i = 0; i < 10000; ++i)
    chain += "[profile p" + std::to_string(i) + "]\nrole_arn = arn:aws:iam::1:role/p" + std::to_string(i) +
             "\nsource_profile = p" + std::to_string(i + 1) + "\n";
  chain += "[profile p10000]\naws_access_key_id = AKIDCHAIN\naws_secret_access_key = chain-secret\n";
  // Prints 60,000 opening brackets by turning zero bytes into '[', so the nesting comes from the
  // command itself and the script stays short.
  std::string deep_output = ProcessScript(fake, "deep", "head -c 60000 /dev/zero | tr '\\0' '['\n");
  WriteFile(fake.dir.File("config"), std::string(kSsoConfig) + chain + "[profile proc]\ncredential_process = " +
                                         deep_output + "\n");
  // This cache is well formed, so profile "sso" gets as far as the portal and fails on the
  // portal's answer. The legacy profile's cache, written next, is the deep one, so that profile
  // fails while reading its file.
  WriteSsoCache(fake, "corp", "portal-token-1", 3600);
  const std::string deep_cache = SsoCachePath(fake.Env({{"HOME", fake.dir.path()}}), "https://corp.example/start");
  WriteFile(deep_cache, std::string(4000000, '['));
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Each expected text is the whole message. Instance metadata comes at the end of the chain, so
  // its failure is reported inside the list of sources tried rather than at the front like the
  // others.
  const Case cases[] = {
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + "/creds"}},
       "container credentials: answer: JSON nested deeper than 64 levels"},
      {{{"AWS_EC2_METADATA_DISABLED", ""}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url()}},
       "no AWS credentials found (environment, profile \"default\" in the shared files, web identity, container; "
       "instance metadata: answer: JSON nested deeper than 64 levels)"},
      {{{"AWS_PROFILE", "sso"}}, "profile \"sso\" SSO: GetRoleCredentials: answer: JSON nested deeper than 64 levels"},
      {{{"AWS_PROFILE", "legacy"}}, "profile \"legacy\" SSO: cached token " + deep_cache +
                                        ": JSON nested deeper than 64 levels; run aws sso login for profile legacy"},
      {{{"AWS_PROFILE", "proc"}}, "profile \"proc\" credential_process: output: JSON nested deeper than 64 levels"},
      {{{"AWS_PROFILE", "p0"}}, "profile \"p0\": source_profile chain holds more than 32 role profiles"},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    env["AWS_CONFIG_FILE"] = fake.dir.File("config");
    env["HOME"] = fake.dir.path();
    auto creds = Resolve(fake.Env(env));
    ASSERT_FALSE(creds.ok()) << c.error;
    EXPECT_EQ(creds.error.message(), c.error);
  }
  // The chain's length has to be checked before the first call is made; otherwise roles would be
  // assumed for a chain that is refused in the end.
  EXPECT_TRUE(fake.Requests("sts").empty()) << "the chain was refused before any role call";
  // The longest chain allowed: 32 roles, assumed from the bottom up.
  auto creds = Resolve(fake.Env({{"AWS_CONFIG_FILE", fake.dir.File("config")}, {"AWS_PROFILE", "p9968"}}));
  // Profiles p9968 to p9999 are 9999 - 9968 + 1 = 32 roles, exactly the limit. Starting one
  // profile earlier would make 33.
  ASSERT_TRUE(creds.ok()) << creds.error.message();
  EXPECT_EQ(creds.value.source, "profile \"p9968\" assume role");
  auto sts = fake.Requests("sts");
  ASSERT_EQ(sts.size(), 32u);
  // p9999 stands next to the static keys, so its role is the one they can sign for and its call
  // has to come first. The role that was asked for, p9968, comes last.
  EXPECT_EQ(std::string(sts.front()["role"].GetString()), "arn:aws:iam::1:role/p9999");
  EXPECT_EQ(std::string(sts.front()["access_key"].GetString()), "AKIDCHAIN");
  EXPECT_EQ(std::string(sts.back()["role"].GetString()), "arn:aws:iam::1:role/p9968");
}

// An Expiration past the nanosecond clock's end (2262) is far ahead, not
// expired; a date that does not exist is refused.
TEST(Credentials, ProcessExpirationFarAheadOrInvalid) {
  Fake fake;
  struct Case {
    const char* expiration;
    std::string error;  // empty: one run serves both uses
  };
  // Dates that cannot be represented but are valid have to work; 30 February and hour 25 have to
  // be refused rather than carried over into the next month or day.
  const Case cases[] = {
      {"2300-01-01T00:00:00Z", ""},
      {"9999-12-31T23:59:59Z", ""},
      {"2027-02-30T00:00:00Z", "profile \"p\" credential_process: unreadable Expiration"},
      {"2027-01-01T25:00:00Z", "profile \"p\" credential_process: unreadable Expiration"},
  };
  for (const Case& c : cases) {
    // The script keeps a run counter and is rewritten under the same name for every case. The
    // counter file is removed afterwards, so each case's first run prints AKIDFAR1.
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
    // The second Get is the real check. Had the date wrapped into the past, the command would run
    // again and answer AKIDFAR2.
    auto second = cfg.value.credentials->Get();
    ASSERT_TRUE(first.ok() && second.ok()) << c.expiration << ": " << first.error.message() << second.error.message();
    EXPECT_TRUE(first.value.expires) << c.expiration;
    EXPECT_EQ(first.value.keys.access_key_id, "AKIDFAR1") << c.expiration;
    EXPECT_EQ(second.value.keys.access_key_id, "AKIDFAR1") << c.expiration;
  }
}

// Whether process pid has ended (gone, or a zombie), waiting up to 5 s for
// a killed one to go.
bool Ended(pid_t pid, bool wait) {
  // With wait there are up to 500 looks 10 ms apart, about 5 seconds; without it there is a single
  // look that tells the state right now.
  for (int i = 0; i < (wait ? 500 : 1); ++i) {
    const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");  // "" once gone
    // In /proc/<pid>/stat the command name stands in parentheses and may itself contain spaces or
    // a ')'. Searching from the end finds the real closing one, and the state letter follows two
    // characters later.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z')) return true;
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The limit covers the whole call, the command's exit included: at the
// limit the command and what it started are killed and an answer already
// whole is used; a command that ended is not waited for past its end, even
// when a process it left holds its output open.
TEST(Credentials, CredentialProcessLimitCoversTheWholeCall) {
  Fake fake;
  const std::string answer =
      "printf '{\"Version\":1,\"AccessKeyId\":\"AKIDLIMIT\",\"SecretAccessKey\":\"s\"}'\n";
  // The child sleeps far longer than any limit, so it ends during the test just if it is killed.
  // Its pid is appended after the script's own, which fixes the order in which the test reads
  // them.
  const std::string child = "sleep 3601 &\necho $! >> \"$0.pids\"\n";
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds limit;
    std::string error;    // after "p: <script>"; empty: the answer's keys
    bool child_survives;  // left behind by a command that ended by itself
  };
  // In the first case stdout is closed before the child starts, so the reader sees the end of the
  // output while the command is still running. In the second the child inherits stdout and keeps
  // it open, so waiting for the end of the output would use up the whole 20 seconds.
  const Case cases[] = {
      {"answers, closes its output and runs on", answer + "exec >&-\n" + child + "sleep 3601\n",
       std::chrono::seconds(1), "", false},
      {"answers and ends, its child holding the output", answer + child, std::chrono::seconds(20), "", true},
      {"never answers", child + "sleep 3601\n", std::chrono::seconds(1), " gave no answer within 1 s", false},
      {"half an answer", "printf '{\"Version\":1,'\n" + child + "sleep 3601\n", std::chrono::seconds(1),
       " did not finish its answer within 1 s", false},
  };
  for (const Case& c : cases) {
    // The script first writes its own pid with >, which empties the file, so pids from the
    // previous case do not carry over.
    const std::string script = ProcessScript(fake, "limit", "echo $$ > \"$0.pids\"\n" + c.body);
    // The file is read each time this is called, because the pids are not known until the script
    // has run.
    auto pids = [&] {
      std::vector<pid_t> out;
      std::istringstream in(testing::ReadFile(script + ".pids"));
      for (pid_t pid; in >> pid;) out.push_back(pid);
      return out;
    };
    const auto start = std::chrono::steady_clock::now();
    // The call runs on its own thread so that the test can notice an overrun. Made directly, a
    // call that never returned would hang the whole test run.
    auto call = std::async(std::launch::async, [&] { return ProcessCredentials(script, "p", c.limit); });
    if (call.wait_for(c.limit + std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the call outlived its limit by 10 s";
      // Killing the recorded processes lets the overrunning call come to an end; without that,
      // get() below could block for as long as the scripts sleep.
      for (pid_t pid : pids()) ::kill(pid, SIGKILL);
    }
    auto creds = call.get();
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(creds.ok()) << c.name << ": " << creds.error.message();
      EXPECT_EQ(creds.value.keys.access_key_id, "AKIDLIMIT") << c.name;
    } else {
      ASSERT_FALSE(creds.ok()) << c.name;
      EXPECT_EQ(creds.error.message(), "p: " + script + c.error) << c.name;
      EXPECT_TRUE(creds.error.Is(ErrorKind::kTimedOut)) << c.name;
    }
    // An ended command is not waited for up to the limit.
    if (c.child_survives) {
      // For the 20-second limit this allows 10 seconds, which separates returning at the command's
      // exit from returning at the limit.
      EXPECT_LT(took, c.limit / 2) << c.name;
    }
    const std::vector<pid_t> started = pids();
    ASSERT_EQ(started.size(), 2u) << c.name;
    // Looked at once, without waiting: by the time the call returns the command must already have
    // ended.
    EXPECT_TRUE(Ended(started[0], false)) << c.name << ": the command itself was not reaped";
    // A child that should have been killed gets up to 5 seconds to disappear. One that should
    // survive is looked at once and must still be running; the kill that follows then clears it
    // away.
    EXPECT_EQ(Ended(started[1], !c.child_survives), !c.child_survives) << c.name;
    ::kill(started[1], SIGKILL);
  }
}

// The command gets none of the service's descriptors beyond the standard
// three, no blocked signal (the service blocks SIGTERM for its watcher),
// and a process group of its own.
TEST(Credentials, CredentialProcessStartsClean) {
  Fake fake;
  // F_DUPFD returns the lowest free descriptor from 100 up and does not carry over close-on-exec,
  // so this copy is one that a plain fork and exec would hand to the command. The high number
  // keeps it clear of descriptors the shell opens for itself.
  const int inherited = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 100);  // not close-on-exec
  ASSERT_GE(inherited, 100);
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A child process inherits the signal mask of the thread that starts it, so SIGTERM is blocked
  // in this thread before the call. The old mask is saved and put back right after it.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
  // The script reports what it finds through the access key id, the one channel the test can read.
  // $1 has to be used before "set --" replaces the arguments with the fields of the stat line, of
  // which the fifth is the process group.
  const std::string script = ProcessScript(
      fake, "clean",
      "if [ -e /proc/$$/fd/$1 ]; then f=OPEN; else f=SHUT; fi\n"
      "m=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)\n"
      "set -- $(cat /proc/$$/stat)\n"
      "if [ \"$5\" = \"$$\" ]; then g=OWN; else g=SHARED; fi\n"
      "printf '{\"Version\":1,\"AccessKeyId\":\"FD%sMASK%sGROUP%s\",\"SecretAccessKey\":\"s\"}' $f $m $g\n");
  auto creds = ProcessCredentials(script + " " + std::to_string(inherited), "p");
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(inherited);
  ASSERT_TRUE(creds.ok()) << creds.error.message();
  // SigBlk is a 64-bit mask in hexadecimal, in which signal n is bit n - 1. An inherited SIGTERM,
  // number 15, would show as 0000000000004000 instead of all zeros.
  EXPECT_EQ(creds.value.keys.access_key_id, "FDSHUTMASK0000000000000000GROUPOWN");
}

// The renewed token (with the refresh token and client secret) is written
// to a file that is 0600 from its creation, never through whatever lies at
// the temporary name.
TEST(Credentials, RenewedSsoTokenIsWrittenPrivately) {
  Fake fake({"--sso-token", "portal-token-1", "--sso-refresh-token", "refresh-1"});
  WriteFile(fake.dir.File("config"), kSsoConfig);
  WriteSsoCache(fake, "corp", "old-token", -60, "refresh-1");
  const auto env = fake.Env({{"AWS_PROFILE", "sso"}, {"HOME", fake.dir.path()}, {"AWS_CONFIG_FILE", fake.dir.File("config")}});
  const std::string cache = SsoCachePath(env, "corp");
  const std::string planted = fake.dir.File("planted");
  WriteFile(planted, "");
  // The link leads to an empty file elsewhere in the directory. Opening the temporary name without
  // care would follow it and put the token into that file.
  ASSERT_EQ(::symlink(planted.c_str(), (cache + ".tmp").c_str()), 0);
  // With no umask the file's mode is the one it was created with.
  const mode_t umask_before = ::umask(0);
  auto creds = Resolve(env);
  ::umask(umask_before);
  ASSERT_TRUE(creds.ok()) << creds.error.message();
  // Still empty, so nothing was written through the link.
  EXPECT_EQ(testing::ReadFile(planted), "");
  struct stat st {};
  // lstat does not follow links, so this also catches the case in which the link itself was moved
  // into the cache's place.
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(testing::ReadFile(cache).find("portal-token-1"), std::string::npos);
  // The temporary name must be gone after the renewal, whether it was the planted link or the new
  // file.
  EXPECT_NE(::lstat((cache + ".tmp").c_str(), &st), 0);
}

// A session token is sent on as a request header, where a CR or LF would end the value and start
// another header. Every source that takes a token from a service is therefore expected to refuse
// one with a line break.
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
  // In the first four cases the break is in the service's answer. In the last it is in the
  // authorization token from the environment, so the error names that token and not the session
  // token.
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
    // The refused value must not be quoted in the error, where its line break would carry over
    // into logs.
    EXPECT_EQ(creds.error.message().find("X-Injected"), std::string::npos) << c.error;
  }
}

// Temporary credentials that expire within the five-minute margin are
// fetched anew at each use; long-lived ones are reused.
TEST(Credentials, EverySourceOfTemporaryCredentialsIsRefreshedBeforeExpiry) {
  for (int lifetime : {120, 3600}) {
    Fake fake({"--expiry-seconds", std::to_string(lifetime), "--web-token", "wt", "--sso-token", "portal-token-1"});
    WriteFile(fake.dir.File("token"), "wt");
    // The command's answer does not come from the fake, so the lifetime is given to the script
    // separately to match the others.
    std::string proc = ProcessScript(fake, "proc", ProcessAnswer("AKIDPROC", lifetime));
    WriteFile(fake.dir.File("config"), std::string(kSsoConfig) +
                                           "[profile ar]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n"
                                           "[profile proc]\ncredential_process = " + proc + "\n");
    WriteFile(fake.dir.File("credentials"), std::string("[base]\naws_access_key_id = ") + kAccessKey +
                                                "\naws_secret_access_key = " + kSecretKey + "\n");
    // The portal token lasts an hour in both rounds. Just the role credentials obtained with it
    // change their lifetime, so a difference between the rounds comes from them.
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
      // Each case loads its own configuration and so starts with an empty cache; both Get calls
      // then go through that one provider.
      auto cfg = LoadConfig(fake.Env(env));
      ASSERT_TRUE(cfg.ok()) << c.name;
      auto first = cfg.value.credentials->Get();
      auto second = cfg.value.credentials->Get();
      ASSERT_TRUE(first.ok() && second.ok()) << c.name << ": " << first.error.message() << second.error.message();
      EXPECT_TRUE(first.value.expires) << c.name;
      // 120 seconds is below the 300-second margin, so the second Get has to bring a new key; for
      // the process source that is AKIDPROC2 after AKIDPROC1. At 3600 seconds both calls return
      // the first key.
      if (lifetime == 120)
        EXPECT_NE(first.value.keys.access_key_id, second.value.keys.access_key_id) << c.name << " " << lifetime;
      else
        EXPECT_EQ(first.value.keys.access_key_id, second.value.keys.access_key_id) << c.name << " " << lifetime;
    }
  }
}

}  // namespace
}  // namespace sdsync::aws
