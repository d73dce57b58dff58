// The example configurations against the demo's inventories: with only the
// connection settings filled in (as a user copying one next to the demo
// would), every target file they name must get groups, not "null".
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/support/fakes.h"
#include "tests/support/support.h"

namespace sdsync::testing {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "0123456789abcdef0123456789abcdef01234567";
const std::string kSecret = "demo-secret-key";

// Replaces the value after the one match of key_pattern (a group ending just
// before the value) in text; fails when there is not exactly one.
void SetValue(std::string& text, const std::string& key_pattern, const std::string& value) {
  const std::regex re(key_pattern);
  const auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
  ASSERT_EQ(n, 1) << "pattern " << key_pattern;
  std::smatch m;
  std::regex_search(text, m, re);
  text = m.prefix().str() + m[1].str() + value + m.suffix().str();
}

TEST(Examples, FilledInNextToTheDemoEveryTargetFileGetsGroups) {
  const std::string src = SourceDir();
  // As scripts/demo starts them.
  NetboxFake netbox(kToken, {"--generate-devices", "300", "--generate-vms", "120", "--page-size", "50"});
  S3Fake s3("AKIDDEMO", kSecret);
  {
    ProcessOptions o;
    o.args = {"/usr/bin/python3", src + "/examples/demo/make_inventory.py", s3.root(), "demo-inventory"};
    const ProcessResult r = RunProcess(o);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  for (const char* example : {"examples/config.yml", "packaging/config.yml"}) {
    SCOPED_TRACE(example);
    TempDir dir;
    std::string yml = ReadFile(src + "/" + example);
    SetValue(yml, R"re((\n\s+bucket: )"")re", "demo-inventory");
    SetValue(yml, R"re((\n\s+fqdn: )"")re", netbox.HostPort());
    SetValue(yml, R"((\n\s+ssl: )\S+)", "no");
    SetValue(yml, R"((\n\s+token: )\$NETBOX_TOKEN)", kToken);
    yml = std::regex_replace(yml, std::regex("/var/lib/sdsync/targets"), dir.File("targets"));
    ::mkdir(dir.File("targets").c_str(), 0755);
    WriteFile(dir.File("config.yml"), yml);

    ProcessOptions o;
    o.args = {BinaryPath(), "-config", dir.File("config.yml")};
    o.env = {{"AWS_REGION", "eu-central-1"},
             {"AWS_EC2_METADATA_DISABLED", "true"},
             {"AWS_CONFIG_FILE", "/dev/null"},
             {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}};
    s3.AddTo(o.env);
    o.unset_env = {"AWS_PROFILE", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"};
    // Both sources run once before the service reports that it started.
    o.signal = SIGTERM;
    o.signal_when_err_contains = "Application started";
    o.timeout = std::chrono::seconds(60);
    const ProcessResult r = RunProcess(o);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("\"level\":\"error\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Targets kept"), std::string::npos) << r.err;

    int files = 0;
    for (const auto& e : fs::directory_iterator(dir.File("targets"))) {
      const std::string path = e.path().string();
      ++files;
      EXPECT_NE(r.err.find("Targets created: " + path), std::string::npos) << path << "\n" << r.err;
      rapidjson::Document doc;
      doc.Parse(ReadFile(path).c_str());
      ASSERT_FALSE(doc.HasParseError()) << path;
      ASSERT_TRUE(doc.IsArray()) << path << " holds no list of groups";
      EXPECT_GT(doc.Size(), 0u) << path;
      for (const auto& group : doc.GetArray()) {
        ASSERT_TRUE(group.IsObject() && group.HasMember("targets") && group["targets"].IsArray()) << path;
        EXPECT_GT(group["targets"].Size(), 0u) << path;
      }
    }
    // One file per source in each example.
    EXPECT_EQ(files, 2);
  }
}

}  // namespace
}  // namespace sdsync::testing
