// The built service end to end against both loopback fakes: runs at start,
// target files, orderly shutdown, fatal exits, and secrets kept out of the log.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>

#include "tests/support/fakes.h"
#include "tests/support/support.h"

namespace sdsync {
namespace {

using testing::ProcessOptions;
using testing::ReadFile;
using testing::RunProcess;
using testing::NetboxFake;
using testing::S3Fake;
using testing::TempDir;

// Given to the fakes as the token to expect and to the service as NB_TOKEN, then searched for in
// its log.
const std::string kToken = "0123456789abcdef0123456789abcdef01234567";
const std::string kSecret = "e2e-secret/never+logged";

// Holds the temporary directory for the config and the target files, so a Service must stay alive
// until the test has read its output.
struct Service {
  TempDir dir;
  std::string config;

  // netbox_extra is spliced in between cron and key, so it must be whole lines, indented two
  // spaces and ending in a newline.
  explicit Service(const std::string& netbox_fqdn, bool with_s3, const std::string& netbox_extra = "") {
    config = dir.File("config.yml");
    std::string yml;
    if (with_s3) {
      // $BUCKET is written literally, as is $NB_TOKEN below; the values reach the process only
      // through the environment that Run passes.
      yml += "s3:\n  bucket: $BUCKET\n  region: us-east-1\n  cron: \"@every 1h\"\n  key:\n"
             "    - {folder: inv, name: hosts.csv, field_delimiter: \",\", record_delimiter: \"\\n\",\n"
             "       targets: [{name: s3.json, path: " + dir.path() + ", endpoints: [{suffix: {v4: \":9100\"}}]}]}\n";
    }
    // An hourly schedule outlasts the 30 s limit in Run, so only the run at start happens and
    // request counts stay exact.
    yml += "netbox:\n  fqdn: " + netbox_fqdn + "\n  token: $NB_TOKEN\n  cron: \"@every 1h\"\n" + netbox_extra +
           "  key:\n"
           "    - models: [model-00, model-07, model-13]\n"
           "      targets: [{name: nb.json, path: " + dir.path() + ", endpoints: [{suffix: {v4: \":9100\"}}]}]\n";
    testing::WriteFile(config, yml);
  }

  // Takes env by value, so the caller's map is unchanged, and the settings made here win over its
  // entries. With stop_when_started false no signal is sent and the service has to end by itself.
  testing::ProcessResult Run(std::map<std::string, std::string> env, bool stop_when_started) {
    ProcessOptions o;
    o.args = {testing::BinaryPath(), "-config", config};
    o.env = std::move(env);
    o.env["NB_TOKEN"] = kToken;
    o.env["AWS_EC2_METADATA_DISABLED"] = "true";
    // The fixture never creates "none", so the SDK finds no profile or credentials files of the
    // host machine.
    o.env["AWS_CONFIG_FILE"] = dir.File("none");
    o.env["AWS_SHARED_CREDENTIALS_FILE"] = dir.File("none");
    // Inherited proxy settings could divert the requests meant for the loopback fakes.
    o.unset_env = {"AWS_PROFILE", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"};
    o.timeout = std::chrono::seconds(30);
    if (stop_when_started) {
      o.signal = SIGTERM;
      o.signal_when_err_contains = "Application started";
    }
    return RunProcess(o);
  }
};

// Offsets in the log stand for time: a smaller one means an earlier entry.
size_t Find(const std::string& text, const std::string& what) { return text.find(what); }

TEST(Service, BothSourcesWriteFilesThenShutDownOnSigterm) {
  // With pages of 7, entry 20 is the last of the third page (14 to 20), so finding it below also
  // proves that paging works.
  NetboxFake netbox(kToken, {"--generate-devices", "30", "--generate-vms", "10", "--page-size", "7"});
  S3Fake s3("AKIDE2E", kSecret);
  s3.Put("inventory/inv/hosts.csv", "ip,name\n192.0.2.7,web\n");

  Service svc(netbox.HostPort(), true);
  std::map<std::string, std::string> env = {{"BUCKET", "inventory"}};
  // Must come before Run, which works on its own copy of the map.
  s3.AddTo(env);
  auto r = svc.Run(env, true);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string& log = r.err;
  const size_t s3_done = Find(log, "Targets created: " + svc.dir.File("s3.json"));
  const size_t nb_done = Find(log, "Targets created: " + svc.dir.File("nb.json"));
  const size_t started = Find(log, "\"msg\":\"Application started\"");
  const size_t stopped = Find(log, "\"msg\":\"Application gracefully shutdown\"");
  // npos is the largest size_t, so a missing "stopped" would pass the order checks below. A
  // missing "started" needs no assertion, as it fails the last of them.
  ASSERT_NE(s3_done, std::string::npos) << log;
  ASSERT_NE(nb_done, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(s3_done, nb_done);  // S3 runs first at start
  EXPECT_LT(nb_done, started);
  EXPECT_LT(started, stopped);
  EXPECT_EQ(Find(log, kToken), std::string::npos);
  EXPECT_EQ(Find(log, kSecret), std::string::npos);

  // The address from the CSV row joined with the configured v4 suffix.
  EXPECT_NE(ReadFile(svc.dir.File("s3.json")).find("\"192.0.2.7:9100\""), std::string::npos);
  // 40 generated entries over 20 models: model-00 holds entries 0 and 20.
  const std::string nb = ReadFile(svc.dir.File("nb.json"));
  EXPECT_NE(nb.find("\"host-000000\""), std::string::npos) << nb;
  EXPECT_NE(nb.find("\"host-000020\""), std::string::npos) << nb;
  EXPECT_EQ(nb.find("\"host-000001\""), std::string::npos) << nb;
}

// The NetBox settings for real servers, against a fake with NetBox's
// default page size of 50: page_size cuts the requests twentyfold, fields
// cuts the bytes, and neither changes a byte of the target files.
TEST(Service, NetboxPageSizeAndFields) {
  struct Case {
    const char* name;
    std::string settings;
    // Device pages plus virtual-machine pages: 5000/50 + 1000/50 = 120 by default, 5000/1000 +
    // 1000/1000 = 6 with page_size.
    size_t requests;
  } cases[] = {
      {"plain", "", 100 + 20},
      {"page size", "  page_size: 1000\n", 5 + 1},
      {"fields", "  fields: yes\n", 100 + 20},
      {"both", "  page_size: 1000\n  fields: yes\n", 5 + 1},
  };
  std::string plain;
  for (const Case& c : cases) {
    // A new fake for each case keeps its request lines from adding up across cases.
    NetboxFake netbox(kToken, {"--generate-devices", "5000", "--generate-vms", "1000"});
    Service svc(netbox.HostPort(), false, c.settings);
    auto r = svc.Run({}, true);
    ASSERT_EQ(r.exit_status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(netbox.RequestLines().size(), c.requests) << c.name;
    const std::string nb = ReadFile(svc.dir.File("nb.json"));
    // 4987 mod 20 is 7, so this host belongs to model-07, and it sits on the last device page at
    // either page size.
    EXPECT_NE(nb.find("\"host-004987\""), std::string::npos) << c.name;
    // The first case supplies the reference, so "plain" has to stay first in the table.
    if (plain.empty()) plain = nb;
    EXPECT_EQ(nb, plain) << c.name;
  }
}

TEST(Service, NetboxFailuresAtStartAreFatal) {
  struct Case {
    const char* name;
    std::vector<std::string> fake_args;  // empty: nothing listens
  } cases[] = {
      {"garbage page", {"--garbage", "devices:1"}},
      {"unreachable server", {}},
  };
  for (const auto& c : cases) {
    // Declared outside the if so that the fake lives through the run.
    std::unique_ptr<NetboxFake> netbox;
    // Stays in use only for the unreachable case, where no fake is started; otherwise the fake's
    // own port replaces it.
    int port = testing::FreePort();
    if (!c.fake_args.empty()) {
      std::vector<std::string> args = {"--generate-devices", "3"};
      args.insert(args.end(), c.fake_args.begin(), c.fake_args.end());
      netbox = std::make_unique<NetboxFake>(kToken, args);
      port = netbox->port();
    }
    Service svc("127.0.0.1:" + std::to_string(port), false);
    // No signal is sent, so exit status 1 comes from the service's own fatal path.
    auto r = svc.Run({}, false);
    EXPECT_EQ(r.exit_status, 1) << c.name << "\n" << r.err;
    EXPECT_NE(Find(r.err, "\"level\":\"fatal\""), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(Find(r.err, "Application started"), std::string::npos) << c.name;
    EXPECT_EQ(Find(r.err, kToken), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace sdsync
