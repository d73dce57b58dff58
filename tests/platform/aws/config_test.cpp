// Configuration loading, shared files, endpoint selection and the request
// XML: no network involved.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <sys/stat.h>

#include "platform/aws/credentials_internal.h"
#include "platform/aws/s3_internal.h"
#include "tests/support/support.h"

namespace sdsync::aws {
namespace {

using testing::TempDir;
using testing::WriteFile;

// `[profile svc]` sets no region of its own and reaches its endpoint through `[services local]`.
// `[prod]` lacks the "profile " prefix a config file section needs; it must not make the load
// fail.
const std::string kConfig =
    "# comment\n"
    "[default]\n"
    "region = eu-central-1\n"
    "\n"
    "[profile dev]\n"
    "region = us-west-2\n"
    "endpoint_url = http://127.0.0.1:9000\n"
    "s3 =\n"
    "  addressing_style = path\n"
    "; another comment\n"
    "[profile svc]\n"
    "services = local\n"
    "[services local]\n"
    "s3 =\n"
    "  endpoint_url = http://localhost:7000\n"
    "[prod]\n"
    "region = ignored-without-profile-prefix\n";

// Sections here carry the bare profile name, unlike the config file. `[dev]` leaves out the blanks
// around '=' so that both spellings get parsed. There is no entry for svc, which is why that
// profile ends without credentials.
const std::string kCredentials =
    "[default]\n"
    "aws_access_key_id = AKIDDEFAULT\n"
    "aws_secret_access_key = secretdefault\n"
    "[dev]\n"
    "aws_access_key_id=AKIDDEV\n"
    "aws_secret_access_key=secretdev\n";

// Holds the two shared files of a test in a directory of their own. Env() hands out paths into
// that directory, not file contents, so keep the object alive until LoadConfig and any later
// credential lookup are done.
struct Files {
  TempDir dir;
  // Both files are written even for empty text, so "" in a case means an empty file, not a missing
  // one.
  Files(const std::string& config, const std::string& credentials) {
    WriteFile(dir.File("config"), config);
    WriteFile(dir.File("credentials"), credentials);
  }
  Environment Env(std::map<std::string, std::string> extra) const {
    Environment e;
    // The two path variables keep the loader on the test's files instead of those under a home
    // directory. Disabling instance metadata keeps a credential lookup that finds nothing from
    // going to the network.
    e.vars = {{"AWS_CONFIG_FILE", dir.File("config")},
              {"AWS_SHARED_CREDENTIALS_FILE", dir.File("credentials")},
              {"AWS_EC2_METADATA_DISABLED", "true"}};
    // The caller's variables go in last and overwrite the defaults above; the LoadErrors cases
    // depend on this to point AWS_CONFIG_FILE at /dev/zero or a directory.
    for (auto& [k, v] : extra) e.vars[k] = v;
    return e;
  }
};

// Loading and credential lookup are separate steps: LoadConfig succeeds for svc although that
// profile has no keys, and the failure shows up when Get() is called.
TEST(AwsConfig, RegionProfileAndEndpointSettings) {
  Files files(kConfig, kCredentials);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // Compared exactly, so an empty string demands that the setting stays empty rather than
    // skipping the check.
    std::string region, endpoint;
    bool path_style;
    std::string access_key;  // "" when the chain should find none
  };
  // Region precedence is AWS_REGION, then AWS_DEFAULT_REGION, then the file: with ap-south-1 and x
  // both set, ap-south-1 wins, and sa-east-1 alone still beats eu-central-1. The svc case expects
  // an empty region, so a named profile does not inherit from `[default]`. Ignoring configured
  // endpoints clears dev's URL but leaves path_style true, because the addressing style is not an
  // endpoint setting.
  const Case cases[] = {
      {"defaults", {}, "eu-central-1", "", false, "AKIDDEFAULT"},
      {"AWS_REGION wins", {{"AWS_REGION", "ap-south-1"}, {"AWS_DEFAULT_REGION", "x"}}, "ap-south-1", "", false,
       "AKIDDEFAULT"},
      {"AWS_DEFAULT_REGION", {{"AWS_DEFAULT_REGION", "sa-east-1"}}, "sa-east-1", "", false, "AKIDDEFAULT"},
      {"profile section in config", {{"AWS_PROFILE", "dev"}}, "us-west-2", "http://127.0.0.1:9000", true,
       "AKIDDEV"},
      {"env endpoint beats profile", {{"AWS_PROFILE", "dev"}, {"AWS_ENDPOINT_URL", "http://127.0.0.2:1"}},
       "us-west-2", "http://127.0.0.2:1", true, "AKIDDEV"},
      {"S3 endpoint beats global",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.2:1"}, {"AWS_ENDPOINT_URL_S3", "http://127.0.0.3:2"}}, "eu-central-1",
       "http://127.0.0.3:2", false, "AKIDDEFAULT"},
      {"ignore configured endpoints", {{"AWS_PROFILE", "dev"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "us-west-2", "", true, "AKIDDEV"},
      {"services section", {{"AWS_PROFILE", "svc"}}, "", "http://localhost:7000", false, ""},
      {"env keys beat the profile", {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "eu-central-1", "", false, "AKIDENV"},
  };
  for (const Case& c : cases) {
    auto cfg = LoadConfig(files.Env(c.env));
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error.message();
    EXPECT_EQ(cfg.value.region, c.region) << c.name;
    EXPECT_EQ(cfg.value.s3_endpoint, c.endpoint) << c.name;
    EXPECT_EQ(cfg.value.s3_path_style, c.path_style) << c.name;
    auto creds = cfg.value.credentials->Get();
    if (c.access_key.empty()) {
      ASSERT_FALSE(creds.ok()) << c.name;
      // The message has to tell the user both that the search came up empty and that instance
      // metadata was skipped by a setting, since the second may be the reason for the first.
      EXPECT_NE(creds.error.message().find("no AWS credentials found"), std::string::npos) << creds.error.message();
      EXPECT_NE(creds.error.message().find("instance metadata disabled"), std::string::npos)
          << creds.error.message();
    } else {
      ASSERT_TRUE(creds.ok()) << c.name << ": " << creds.error.message();
      EXPECT_EQ(creds.value.keys.access_key_id, c.access_key) << c.name;
    }
  }
}

// Here the file text itself is often what is wrong, so each case brings its own config and
// credentials instead of sharing one pair.
TEST(AwsConfig, LoadErrors) {
  struct Case {
    const char* name;
    std::string config, credentials;
    std::map<std::string, std::string> env;
    // A substring of the expected message; %config and %dir stand for paths that are not known
    // until the temporary directory exists.
    std::string error;
  };
  const Case cases[] = {
      {"profile named by AWS_PROFILE is missing", kConfig, kCredentials, {{"AWS_PROFILE", "nope"}},
       "failed to get shared config profile, nope"},
      {"section header without bracket", "[default\nregion=x\n", "", {}, "config file %config: line 1: section header"},
      {"line without '='", "[default]\nregion\n", "", {}, "line 2: line is neither a section"},
      {"property before any section", "region = x\n", "", {}, "line 1: property outside any section"},
      {"malformed credentials file", "", "[default]\n  junk\nfoo\n", {}, "shared credentials file"},
      {"bad endpoint URL", "", "", {{"AWS_ENDPOINT_URL_S3", "ftp://x"}}, "S3 endpoint: invalid URL ftp://x"},
      // Files that are not regular files, refused without a read.
      {"a directory as config file", "", "", {{"AWS_CONFIG_FILE", "%dir"}}, "read %dir: is a directory"},
      {"a device as config file", "", "", {{"AWS_CONFIG_FILE", "/dev/zero"}}, "read /dev/zero: not a regular file"},
      {"a device as credentials file", "", "", {{"AWS_SHARED_CREDENTIALS_FILE", "/dev/zero"}},
       "read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    Files files(c.config, c.credentials);
    // Replaces the first occurrence of each placeholder; 7 and 4 are the lengths of "%config" and
    // "%dir" and must change with them. Environment values and expected messages both go through
    // it, so they name the same path.
    auto fill = [&](std::string text) {
      if (size_t at = text.find("%config"); at != std::string::npos) text.replace(at, 7, files.dir.File("config"));
      if (size_t at = text.find("%dir"); at != std::string::npos) text.replace(at, 4, files.dir.path());
      return text;
    };
    // A copy, because the case table is const and the placeholders are filled in place.
    auto env = c.env;
    for (auto& [name, value] : env) value = fill(value);
    auto cfg = LoadConfig(files.Env(env));
    ASSERT_FALSE(cfg.ok()) << c.name;
    const std::string want = fill(c.error);
    EXPECT_NE(cfg.error.message().find(want), std::string::npos) << c.name << ": " << cfg.error.message();
  }
  // Missing files are no error: the defaults under HOME may not exist.
  Environment e;
  // With neither file variable set, the loader falls back to its default paths under this HOME,
  // which does not exist.
  e.vars = {{"HOME", "/nonexistent-home-dir"}, {"AWS_EC2_METADATA_DISABLED", "true"}};
  auto cfg = LoadConfig(e);
  ASSERT_TRUE(cfg.ok()) << cfg.error.message();
  EXPECT_EQ(cfg.value.profile, "default");
  // An empty region is accepted at load time. It becomes an error later, when LocateObject needs
  // one to build a host name.
  EXPECT_EQ(cfg.value.region, "");
}

// A profile that is incomplete or circular still loads; the reason is reported by Get(). The
// credentials file is empty, so no static keys can hide the problem.
TEST(AwsConfig, ProfilesThatCannotYieldCredentialsSayWhy) {
  // What each profile lacks: sso gets its region from the sso-session section but has no
  // sso_start_url; proc runs a program that succeeds and prints nothing, so there is no JSON to
  // read; loop-a and loop-b name each other as source; orphan has a role but nothing to assume it
  // with.
  const std::string config =
      "[profile sso]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\n"
      "[sso-session corp]\nsso_region = eu-west-1\n"
      "[profile proc]\ncredential_process = /bin/true\n"
      "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
      "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n"
      "[profile orphan]\nrole_arn = arn:aws:iam::1:role/o\n";
  Files files(config, "");
  struct Case {
    const char* profile;
    const char* error;
  };
  // For sso the message lists all four required settings, not just the missing one. For loop-a the
  // chain goes loop-a, loop-b, loop-a, and has to stop with an error at the repeated name instead
  // of recursing without end.
  const Case cases[] = {
      {"sso", "profile \"sso\" SSO: needs sso_account_id, sso_role_name, sso_start_url and sso_region"},
      {"proc", "profile \"proc\" credential_process: output is not a JSON object"},
      {"loop-a", "loops back to profile \"loop-a\""},
      {"orphan", "profile \"orphan\": role_arn needs source_profile"},
  };
  for (const Case& c : cases) {
    auto cfg = LoadConfig(files.Env({{"AWS_PROFILE", c.profile}}));
    ASSERT_TRUE(cfg.ok()) << c.profile << ": " << cfg.error.message();
    auto creds = cfg.value.credentials->Get();
    ASSERT_FALSE(creds.ok()) << c.profile;
    EXPECT_NE(creds.error.message().find(c.error), std::string::npos) << c.profile << ": " << creds.error.message();
  }
}

TEST(AwsConfig, ContainerUrlAndStsEndpoint) {
  Environment e;
  // A relative URI is appended to the fixed container credentials host. Every assignment to e.vars
  // replaces the whole map, so the variable of one step is gone in the next.
  e.vars = {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"}};
  EXPECT_EQ(ContainerCredentialsUrl(e).value, "http://169.254.170.2/v2/credentials/abc");
  e.vars = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.1/creds"}};
  EXPECT_FALSE(ContainerCredentialsUrl(e).ok());
  e.vars = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:5/creds"}};
  EXPECT_EQ(ContainerCredentialsUrl(e).value, "http://127.0.0.1:5/creds");

}

// The endpoint and the signing region are checked together because the request signature covers
// the region: a pair that does not match would be rejected by STS.
TEST(AwsConfig, StsGoesToTheRegionalEndpointOfTheFirstRegionFound) {
  struct Case {
    const char* name;
    // The three regions are listed in the order they are consulted. mode is the profile's
    // sts_regional_endpoints value, whereas env can carry the variable for the same choice.
    std::string role_region, region, client_region, mode;
    std::map<std::string, std::string> env;
    std::string endpoint, signing_region;
  };
  // Legacy mode sends eu-west-1 to the global host and signs for us-east-1, yet af-south-1 keeps
  // its regional host and its own signing region. A configured endpoint changes the host alone:
  // port 2 from the STS variable beats port 1 from the general one, and the signing region remains
  // eu-west-1.
  const Case cases[] = {
      {"role profile region first", "ap-south-2", "eu-west-1", "us-west-2", "", {},
       "https://sts.ap-south-2.amazonaws.com", "ap-south-2"},
      {"then the loaded region", "", "eu-west-1", "us-west-2", "", {}, "https://sts.eu-west-1.amazonaws.com",
       "eu-west-1"},
      {"then the S3 client's", "", "", "us-west-2", "", {}, "https://sts.us-west-2.amazonaws.com", "us-west-2"},
      {"none: us-east-1, still regional", "", "", "", "", {}, "https://sts.us-east-1.amazonaws.com", "us-east-1"},
      {"regional mode said aloud", "", "eu-west-1", "", "", {{"AWS_STS_REGIONAL_ENDPOINTS", "regional"}},
       "https://sts.eu-west-1.amazonaws.com", "eu-west-1"},
      {"legacy mode, legacy region", "", "eu-west-1", "", "", {{"AWS_STS_REGIONAL_ENDPOINTS", "legacy"}},
       "https://sts.amazonaws.com", "us-east-1"},
      {"legacy mode from the profile", "", "eu-west-1", "", "legacy", {}, "https://sts.amazonaws.com",
       "us-east-1"},
      {"legacy mode, opt-in region", "", "af-south-1", "", "", {{"AWS_STS_REGIONAL_ENDPOINTS", "legacy"}},
       "https://sts.af-south-1.amazonaws.com", "af-south-1"},
      {"China", "", "cn-north-1", "", "", {}, "https://sts.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"configured endpoint keeps the region", "", "eu-west-1", "", "",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:2"}},
       "http://127.0.0.1:2", "eu-west-1"},
  };
  for (const Case& c : cases) {
    // Filled in by hand rather than through LoadConfig, so that the loaded region and the S3
    // client's region can differ within one case.
    ChainSettings s;
    s.env.vars = c.env;
    s.profile = "default";
    // Added just for the case that wants it; the others also show that a missing profile entry
    // means regional mode.
    if (!c.mode.empty()) s.shared.profiles["default"].values["sts_regional_endpoints"] = c.mode;
    s.region = c.region;
    s.client_region = c.client_region;
    StsTarget t = StsEndpoint(s, c.role_region);
    EXPECT_EQ(t.endpoint, c.endpoint) << c.name;
    EXPECT_EQ(t.signing_region, c.signing_region) << c.name;
  }
}

// One rule for every service: the variable, else the profile's setting;
// "true" in any case ignores the endpoint settings, anything else keeps them.
TEST(AwsConfig, IgnoringConfiguredEndpointsAppliesToS3AndSts) {
  struct Case {
    const char* name;
    // Empty means the setting is left out altogether, not set to an empty value.
    std::string env_value, file_value;
    bool ignored;
  };
  // The variable replaces the file's value, it is not combined with it: false in the environment
  // over true in the file gives false, so the endpoint is kept.
  const Case cases[] = {
      {"nothing set", "", "", false},
      {"variable true", "true", "", true},
      {"variable TRUE", "TRUE", "", true},
      {"variable false", "false", "", false},
      {"file true", "", "true", true},
      {"variable false beats file true", "false", "true", false},
      {"variable true beats file false", "true", "false", true},
  };
  for (const Case& c : cases) {
    // The endpoint is present in every case, so an empty S3 result can come only from the ignore
    // setting.
    std::string config = "[default]\nendpoint_url = http://127.0.0.1:9\n";
    if (!c.file_value.empty()) config += "ignore_configured_endpoint_urls = " + c.file_value + "\n";
    Files files(config, "");
    std::map<std::string, std::string> env;
    if (!c.env_value.empty()) env["AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"] = c.env_value;
    auto cfg = LoadConfig(files.Env(env));
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error.message();
    EXPECT_EQ(cfg.value.s3_endpoint, c.ignored ? "" : "http://127.0.0.1:9") << c.name;
    // S3 was checked through LoadConfig; StsEndpoint takes chain settings instead, so the same
    // text is parsed straight into them and the same variables are passed along.
    ChainSettings s;
    s.env = files.Env(env);
    s.profile = "default";
    // ParseSharedFile returns an error that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(ParseSharedFile(config, "config", SharedFileKind::kConfig, &s.shared)) << c.name;
    s.region = "eu-west-1";
    // Once the endpoint is ignored, the URL is derived from the region set just above.
    EXPECT_EQ(StsEndpoint(s, "").endpoint, c.ignored ? "https://sts.eu-west-1.amazonaws.com" : "http://127.0.0.1:9")
        << c.name;
  }
}

TEST(AwsConfig, InlineCommentsAndHomeInFilePaths) {
  TempDir home;
  ::mkdir(home.File(".aws").c_str(), 0700);
  // A comment marker counts only after a blank: "sec#ret;x ; comment after a blank" keeps its
  // first '#' and ';' and is cut at the second ';'. The header line shows the same for text after
  // the closing bracket.
  WriteFile(home.File(".aws/creds-elsewhere"),
            "[default] ; the CI user\n"
            "aws_access_key_id = AKIDINLINE # ci user\n"
            "aws_secret_access_key = sec#ret;x ; comment after a blank\n");
  // The blank before '#' is a tab here, which must end the value just as a space does.
  WriteFile(home.File(".aws/conf-elsewhere"), "[default]\nregion = eu-north-1\t# Stockholm\n");
  Environment e;
  // The leading "~" is expanded from HOME in this map. The file names differ from the usual
  // defaults, so a loader that ignored the two variables would find neither file and the region
  // would come back empty.
  e.vars = {{"HOME", home.path()},
            {"AWS_SHARED_CREDENTIALS_FILE", "~/.aws/creds-elsewhere"},
            {"AWS_CONFIG_FILE", "~/.aws/conf-elsewhere"},
            {"AWS_EC2_METADATA_DISABLED", "true"}};
  auto cfg = LoadConfig(e);
  ASSERT_TRUE(cfg.ok()) << cfg.error.message();
  EXPECT_EQ(cfg.value.region, "eu-north-1");
  auto creds = cfg.value.credentials->Get();
  ASSERT_TRUE(creds.ok()) << creds.error.message();
  EXPECT_EQ(creds.value.keys.access_key_id, "AKIDINLINE");
  // '#' and ';' inside a word are part of the value.
  EXPECT_EQ(creds.value.keys.secret_access_key, "sec#ret;x");
}

// The session token is sent as an HTTP header, where a line break inside the value would begin
// another header. The check sits in Get(), so loading still succeeds.
TEST(AwsConfig, CredentialsWithALineBreakAreRefusedNamingTheirSource) {
  // The bare "\r" does not end a line for the file parser, so it reaches the token along with the
  // text behind it.
  Files files("", "[cr]\naws_access_key_id = AKIDCR\naws_secret_access_key = s\n"
                  "aws_session_token = tok\rX-Injected: 1\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // The prefix tells the user where to look, "environment" or the quoted profile name, and the
  // rest tells which field is bad.
  const Case cases[] = {
      {"session token from the environment",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_SESSION_TOKEN", "tok\r\nX-Injected: 1"}},
       "environment: session token holds a line break"},
      {"access key from the environment",
       {{"AWS_ACCESS_KEY_ID", "AKID\nENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "environment: access key id holds a line break"},
      {"session token from the credentials file", {{"AWS_PROFILE", "cr"}},
       "profile \"cr\": session token holds a line break"},
  };
  for (const Case& c : cases) {
    auto cfg = LoadConfig(files.Env(c.env));
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error.message();
    auto creds = cfg.value.credentials->Get();
    ASSERT_FALSE(creds.ok()) << c.name;
    EXPECT_NE(creds.error.message().find(c.error), std::string::npos) << c.name << ": " << creds.error.message();
    // The message must not echo the refused value, which is secret and would carry its line break
    // into the output.
    EXPECT_EQ(creds.error.message().find("X-Injected"), std::string::npos) << c.name;
  }
}

// Splits into words by quoting rules alone; no shell is involved.
TEST(AwsConfig, CredentialProcessCommandSplitsAsTheCliDoes) {
  struct Case {
    std::string command;
    std::vector<std::string> words;
  };
  // Quotes vanish from the result, so --a="" becomes the word --a= and not two words. A backslash
  // keeps a quote inside double quotes and a blank outside them. $HOME stays as written, runs of
  // blanks yield no empty words, and an empty command gives an empty list.
  const Case cases[] = {
      {"/opt/bin/creds --username helen", {"/opt/bin/creds", "--username", "helen"}},
      {"  \"/opt/my tools/creds\"   --name \"a b\" ", {"/opt/my tools/creds", "--name", "a b"}},
      {"creds 'single quoted $HOME' \"x\\\"y\"", {"creds", "single quoted $HOME", "x\"y"}},
      {"creds --a=\"\" plain\\ space", {"creds", "--a=", "plain space"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.command), c.words) << c.command;
}

TEST(AwsConfig, IsoTimes) {
  // Seconds since the epoch; nullopt: refused.
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  };
  // Offsets are subtracted to reach UTC: 02:02:03+01:00 and 00:32:03-00:30 both mean 01:02:03Z.
  // Fractions are dropped. The leap second 23:59:60 lands on the same count as midnight of
  // 2017-01-01, while :61 is refused. Fields have a fixed width and are digits only, so
  // "2026-1-16" and "+026" fail, as do a missing zone and trailing text.
  const Case cases[] = {
      {"2026-12-16T01:02:03Z", 1797382923},
      {"2026-12-16T01:02:03.123Z", 1797382923},
      {"2026-12-16T02:02:03+01:00", 1797382923},
      {"2026-12-16T00:32:03-00:30", 1797382923},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2016-12-31T23:59:60Z", 1483228800},  // a leap second
      // Past the nanosecond clock's end (2262-04-11).
      {"2262-04-12T00:00:00Z", 9223372800},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2026-12-16 01:02:03", std::nullopt},
      {"tomorrow", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-10T00:00:00Z", std::nullopt},
      {"2026-12-00T00:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T01:60:00Z", std::nullopt},
      {"2026-12-16T01:02:61Z", std::nullopt},
      {"2026-12-16T01:02:03+24:00", std::nullopt},
      {"2026-12-16T01:02:03+01:60", std::nullopt},
      {"2026-12-16T01:02:03", std::nullopt},
      {"+026-12-16T01:02:03Z", std::nullopt},
      {"2026-1-16T01:02:03Z", std::nullopt},
      {"2026-12-16T 1:02:03Z", std::nullopt},
      {"2026-12-16T01:02:03Zjunk", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<TimePoint> got = ParseIsoTime(c.text);
    // Refused inputs end here; going on would dereference an empty optional.
    if (!c.seconds) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    // The raw tick count is compared, so TimePoint has to count whole seconds. That is also what
    // lets year 9999 fit in 64 bits.
    EXPECT_EQ(got->time_since_epoch().count(), *c.seconds) << c.text;
  }
}

// Decides between bucket.host/key and host/bucket/key. The authority is checked apart from the URL
// because it must agree with it, port included.
TEST(S3Endpoint, AddressingTable) {
  struct Case {
    const char* name;
    std::string endpoint;
    bool path_style;
    std::string region, bucket, key;
    std::string url, authority;  // empty url: an error containing authority
  };
  // Path style is forced where a bucket cannot be a host label: upper case letters, an IP address
  // or localhost as endpoint. A dotted bucket under https is moved too, since a wildcard
  // certificate covers a single label. Keys are taken byte for byte: "//a b/" follows the
  // separating slash, giving "///a%20b/", and é becomes its two UTF-8 bytes, %C3%A9. The region
  // ends up in the host name, so one with a slash is refused.
  const Case cases[] = {
      {"virtual-hosted by default", "", false, "eu-west-1", "inv-bucket", "dir/a.csv",
       "https://inv-bucket.s3.eu-west-1.amazonaws.com/dir/a.csv", "inv-bucket.s3.eu-west-1.amazonaws.com"},
      {"China partition", "", false, "cn-north-1", "b-1", "/x.json", "https://b-1.s3.cn-north-1.amazonaws.com.cn//x.json",
       "b-1.s3.cn-north-1.amazonaws.com.cn"},
      {"upper case bucket is path-style", "", false, "us-east-1", "MyBucket", "k.csv",
       "https://s3.us-east-1.amazonaws.com/MyBucket/k.csv", "s3.us-east-1.amazonaws.com"},
      {"dotted bucket under https is path-style", "", false, "us-east-1", "a.b.c", "k",
       "https://s3.us-east-1.amazonaws.com/a.b.c/k", "s3.us-east-1.amazonaws.com"},
      {"configured path style", "", true, "us-east-1", "bucket", "k", "https://s3.us-east-1.amazonaws.com/bucket/k",
       "s3.us-east-1.amazonaws.com"},
      {"IP endpoint", "http://127.0.0.1:9000", false, "us-east-1", "bucket", "f/n.csv",
       "http://127.0.0.1:9000/bucket/f/n.csv", "127.0.0.1:9000"},
      {"IPv6 endpoint", "http://[::1]:9000/", false, "us-east-1", "bucket", "k", "http://[::1]:9000/bucket/k",
       "[::1]:9000"},
      {"localhost endpoint", "http://localhost:9000", false, "r", "bucket", "k", "http://localhost:9000/bucket/k",
       "localhost:9000"},
      {"named endpoint stays virtual", "https://store.example.net", false, "r", "bucket", "k",
       "https://bucket.store.example.net/k", "bucket.store.example.net"},
      {"key bytes encoded, slashes kept", "", false, "us-east-1", "bucket", "//a b/$x+y/caf\xc3\xa9.csv",
       "https://bucket.s3.us-east-1.amazonaws.com///a%20b/%24x%2By/caf%C3%A9.csv",
       "bucket.s3.us-east-1.amazonaws.com"},
      {"empty region", "", false, "", "bucket", "k", "", "no region set for the S3 client"},
      {"region with a slash", "", false, "us/../x", "bucket", "k", "", "invalid region \"us/../x\""},
  };
  for (const Case& c : cases) {
    S3Client client;
    client.config.s3_endpoint = c.endpoint;
    client.config.s3_path_style = c.path_style;
    client.region = c.region;
    auto loc = LocateObject(client, c.bucket, c.key);
    // An empty url marks an error case, and authority then holds the expected message text.
    if (c.url.empty()) {
      ASSERT_FALSE(loc.ok()) << c.name;
      EXPECT_NE(loc.error.message().find(c.authority), std::string::npos) << c.name << ": " << loc.error.message();
      continue;
    }
    ASSERT_TRUE(loc.ok()) << c.name << ": " << loc.error.message();
    EXPECT_EQ(loc.value.url, c.url) << c.name;
    EXPECT_EQ(loc.value.authority, c.authority) << c.name;
  }
}

// The region argument wins even when empty: there is no fall back to eu-west-1 from the
// configuration. A caller that passes "" gets a client whose LocateObject call fails for want of a
// region.
TEST(S3Endpoint, RegionIsReplacedUnconditionally) {
  AwsConfig cfg;
  cfg.region = "eu-west-1";
  EXPECT_EQ(NewS3Client(cfg, "").region, "");
  EXPECT_EQ(NewS3Client(cfg, "us-east-2").region, "us-east-2");
}

TEST(SelectXml, CsvAndJsonRequestBodies) {
  // input and output are left alone here, so this also pins CSV as the default for both.
  SelectRequest csv;
  csv.bucket = "b";
  csv.key = "k";
  csv.expression = "SELECT * FROM S3Object";
  csv.expression_type = "SQL";
  csv.file_header_info = "USE";
  csv.field_delimiter = "\t";
  csv.record_delimiter = "\r\n";
  // The whole body is compared, which fixes the element order too: RecordDelimiter comes before
  // FieldDelimiter although the fields were set the other way round. Tab, CR and LF are written as
  // character references.
  EXPECT_EQ(SelectRequestXml(csv),
            "<SelectObjectContentRequest xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Expression>SELECT * FROM S3Object</Expression><ExpressionType>SQL</ExpressionType>"
            "<InputSerialization><CSV><FileHeaderInfo>USE</FileHeaderInfo>"
            "<RecordDelimiter>&#13;&#10;</RecordDelimiter><FieldDelimiter>&#9;</FieldDelimiter></CSV>"
            "</InputSerialization><OutputSerialization><CSV></CSV></OutputSerialization>"
            "</SelectObjectContentRequest>");
  // An empty delimiter still produces its element, with nothing inside, and "$RD" passes through
  // untouched because '$' has no meaning in XML.
  csv.field_delimiter = "";
  csv.record_delimiter = "$RD";
  std::string empty_delims = SelectRequestXml(csv);
  EXPECT_NE(empty_delims.find("<RecordDelimiter>$RD</RecordDelimiter><FieldDelimiter></FieldDelimiter>"),
            std::string::npos)
      << empty_delims;

  // The copy still holds the header setting and delimiters from the CSV request; none of them may
  // show up in a JSON body.
  SelectRequest json = csv;
  json.input = SelectFormat::kJson;
  json.output = SelectFormat::kJson;
  EXPECT_EQ(SelectRequestXml(json),
            "<SelectObjectContentRequest xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Expression>SELECT * FROM S3Object</Expression><ExpressionType>SQL</ExpressionType>"
            "<InputSerialization><JSON><Type>DOCUMENT</Type></JSON></InputSerialization>"
            "<OutputSerialization><JSON></JSON></OutputSerialization></SelectObjectContentRequest>");

  // A parser reads back the exact delimiter bytes, CR included.
  csv.field_delimiter = "\t";
  // A lone CR is the telling case: XML parsers turn a raw CR into a newline, so it survives the
  // round trip only when written as &#13;.
  csv.record_delimiter = "\r";
  pugi::xml_document doc;
  std::string body = SelectRequestXml(csv);
  ASSERT_TRUE(doc.load_string(body.c_str()));
  // The node is a handle into doc, so doc has to stay in scope while it is read.
  auto node = doc.child("SelectObjectContentRequest").child("InputSerialization").child("CSV");
  EXPECT_EQ(std::string(node.child_value("RecordDelimiter")), "\r");
  EXPECT_EQ(std::string(node.child_value("FieldDelimiter")), "\t");
}

TEST(SelectXml, EscapingAndOrderMatchTheRecordedRequest) {
  // The recorded request also sets CompressionType, which this service
  // leaves out; everything else is built from the same fields.
  std::string recorded = testing::ReadFile(std::string(SDSYNC_SOURCE_DIR) + "/tests/data/aws/s3select/request-body.xml");
  std::string without_compression = recorded;
  // If the tag were missing from the recording, find would return npos and erase would throw,
  // failing the test rather than comparing the wrong text.
  without_compression.erase(without_compression.find("<CompressionType>NONE</CompressionType>"),
                            std::string("<CompressionType>NONE</CompressionType>").size());
  // Bucket and key stay empty because they belong to the request URL and do not appear in the
  // body. The expression mixes double and single quotes to compare their escaping with the
  // recording.
  SelectRequest r;
  r.expression = "SELECT * FROM s3object s WHERE s.\"Name\" = 'Jane'";
  r.expression_type = "SQL";
  r.file_header_info = "USE";
  std::string mine = SelectRequestXml(r);
  // The recording has no delimiters; drop ours to compare the rest.
  std::string trimmed = mine;
  // Both delimiters are unset, so each element is empty and the erased length fits exactly.
  // Setting one in r would make this cut leave part of the element behind.
  trimmed.erase(trimmed.find("<RecordDelimiter>"), std::string("<RecordDelimiter></RecordDelimiter>").size());
  trimmed.erase(trimmed.find("<FieldDelimiter>"), std::string("<FieldDelimiter></FieldDelimiter>").size());
  EXPECT_EQ(trimmed, without_compression);
}

}  // namespace
}  // namespace sdsync::aws
