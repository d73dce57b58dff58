// Debian's Prometheus scrapes the service's endpoint over IPv6 loopback;
// what it stored, read back through its query API, is what the service
// exposed, and the example alerting rules load and fire as documented.
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/deploy/prometheus.h"
#include "tests/support/fakes.h"
#include "tests/support/support.h"

namespace sdsync::testing {
namespace {

using namespace std::chrono_literals;

// Both credentials are searched for in the service's /metrics text near the end of the first test,
// so each must be a string that would not turn up there by chance.
const std::string kToken = "c0ffee0123456789abcdef0123456789abcdef00";
const std::string kSecret = "scrape-secret/never+exposed";

// One S3 run and one NetBox run at start, then Prometheus scrapes: the
// outcomes and the groups of each file are those the runs wrote.
TEST(MetricsScrape, PrometheusStoresWhatTheServiceExposes) {
  // The check precedes all setup, because a skip returns from the test at once.
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " not installed (scripts/setup installs it)";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // 30 devices over 20 models: model-00 holds two of them.
  NetboxFake netbox(kToken, {"--generate-devices", "30"});
  S3Fake s3("AKIDSCRAPE", kSecret);
  // Three valid addresses and one that is not.
  s3.Put("inventory/inv/hosts.csv", "ip,name\n192.0.2.1,a\n192.0.2.2,b\n2001:db8::3,c\nbogus,d\n");
  TempDir dir;
  // The port is picked before the service starts because its config, the readiness URL, the scrape
  // target and the last fetch all have to name it.
  const int port = FreePort();
  // Both cron lines have six fields, seconds first, and fire every 15 minutes: 15 * 60 gives the
  // 900 expected of sdsync_run_interval_seconds. The single empty endpoint yields one group per
  // valid address, hence 3 groups for s3.json and 2 for nb.json.
  WriteFile(dir.File("config.yml"),
            "s3:\n  bucket: inventory\n  region: us-east-1\n  cron: \"0 */15 * * * *\"\n  key:\n"
            "    - {folder: inv, name: hosts.csv, field_delimiter: \",\", record_delimiter: \"\\n\",\n"
            "       targets: [{name: s3.json, path: " + dir.path() + ", endpoints: [{}]}]}\n"
            "netbox:\n  fqdn: 127.0.0.1:" + std::to_string(netbox.port()) +
                "\n  token: $NB_TOKEN\n  cron: \"0 */15 * * * *\"\n  key:\n    - models: [model-00]\n"
                "      targets: [{name: nb.json, path: " + dir.path() + ", endpoints: [{}]}]\n"
                "metrics:\n  listen: \"[::1]:" + std::to_string(port) + "\"\n");
  // HOME and the two AWS file settings point into the temporary directory, where no file called
  // none is created, so the settings of whoever runs the test cannot leak in. NO_PROXY keeps the
  // loopback requests away from a proxy.
  std::map<std::string, std::string> env = {{"NB_TOKEN", kToken},
                                            {"NO_PROXY", "*"},
                                            {"HOME", dir.path()},
                                            {"AWS_CONFIG_FILE", dir.File("none")},
                                            {"AWS_SHARED_CREDENTIALS_FILE", dir.File("none")},
                                            {"AWS_EC2_METADATA_DISABLED", "true"}};
  // Has to come before Service is constructed, which is handed env.
  s3.AddTo(env);
  Service svc({BinaryPath(), "-config", dir.File("config.yml")}, env, dir.File("err"));
  ASSERT_TRUE(svc.WaitForErr("Application started", 20s)) << ReadFile(dir.File("err"));
  // Both sources wrote their files: ready.
  std::string ready;
  EXPECT_EQ(Get("http://[::1]:" + std::to_string(port) + "/readyz", &ready), 200) << ready;

  // The rule file is named by absolute path, as this config lies in the temporary directory. The
  // IPv6 target needs its inner quotes, since YAML would read a bare bracket as the start of a
  // list.
  WriteFile(dir.File("prometheus.yml"),
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "rule_files: ['" + SourceDir() + "/examples/alerts.yml']\n"
            "scrape_configs:\n  - job_name: sdsync\n    static_configs:\n"
            "      - targets: ['[::1]:" + std::to_string(port) + "']\n");
  PrometheusProcess prometheus(dir.File("prometheus.yml"), dir.File("data"), dir.File("prometheus.log"), FreePort());

  std::map<std::string, double> up;
  // Waits at most 240 * 250 ms, one minute, and gives up early if Prometheus exits. Indexing with
  // an empty key inserts 0 when the series is not there yet, so a missing sample counts as not up.
  for (int i = 0; i < 240 && up[""] != 1 && prometheus.Running(); ++i) {
    std::this_thread::sleep_for(250ms);
    up = Query(prometheus, "up{job=\"sdsync\"}");
  }
  ASSERT_EQ(up[""], 1) << prometheus.Log();

  // The keys of want are the labels in name order, each followed by a comma, and an empty key
  // means none are left. Whole maps are compared, so an extra series fails as a missing one does,
  // and an empty want demands no series at all. Of the 4 S3 records read, 1 is invalid and 3
  // become groups; all 30 devices are read though only 2 match the model. Values that differ
  // between runs are filtered by a comparison and counted, so both sources having a timestamp
  // above 1e9 gives 2.
  struct Case {
    std::string query;
    std::map<std::string, double> want;
  } cases[] = {
      {"sdsync_build_info", {{"version=" SDSYNC_TEST_VERSION ",", 1}}},
      {"sdsync_run_interval_seconds", {{"source=netbox,", 900}, {"source=s3,", 900}}},
      {"sdsync_runs_total",
       {{"outcome=failed,source=netbox,", 0}, {"outcome=kept,source=netbox,", 0}, {"outcome=written,source=netbox,", 1},
        {"outcome=failed,source=s3,", 0}, {"outcome=kept,source=s3,", 0}, {"outcome=written,source=s3,", 1}}},
      {"sdsync_runs_in_progress", {{"source=netbox,", 0}, {"source=s3,", 0}}},
      {"sdsync_target_file_groups", {{"path=" + dir.File("nb.json") + ",", 2}, {"path=" + dir.File("s3.json") + ",", 3}}},
      {"sdsync_records_read_total", {{"source=netbox,", 30}, {"source=s3,", 4}}},
      {"sdsync_invalid_addresses_total", {{"source=netbox,", 0}, {"source=s3,", 1}}},
      {"sdsync_http_responses_total", {{"code=200,source=netbox,", 2}, {"code=200,source=s3,", 1}}},
      {"sdsync_target_file_write_failures_total", {}},
      {"count(sdsync_last_successful_run_timestamp_seconds > 1e9)", {{"", 2}}},
      {"count(process_start_time_seconds > 0)", {{"", 1}}},
      {"count(process_resident_memory_bytes > 1e6)", {{"", 1}}},
      {"count(process_open_fds < process_max_fds)", {{"", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Query(prometheus, c.query), c.want) << c.query;
  std::string exposed;
  // Fetched from the service itself, so that help texts are searched too, not just stored samples.
  ASSERT_EQ(Get("http://[::1]:" + std::to_string(port) + "/metrics", &exposed), 200);
  for (const std::string& secret : {kToken, kSecret, std::string("AKIDSCRAPE")}) {
    EXPECT_EQ(exposed.find(secret), std::string::npos) << secret << " exposed";
  }

  // The rule file loaded: its groups are listed by the rules API.
  std::string rules;
  ASSERT_EQ(Get(prometheus.Url("/api/v1/rules"), &rules), 200);
  for (const char* alert : {"SdsyncSourceFailing", "SdsyncNoSuccessfulRun", "SdsyncTargetFileEmpty"}) {
    EXPECT_NE(rules.find(alert), std::string::npos) << alert << "\n" << rules;
  }
  // A rule that loads can still fail when evaluated, which the API reports as its health. The
  // pattern leaves the value's closing quote off to match anything beginning with err.
  EXPECT_EQ(rules.find("\"health\":\"err"), std::string::npos) << rules;
  curl_global_cleanup();
}

// promtool checks the example rules and runs their unit tests (series in,
// alerts out) from examples/alerts_test.yml.
TEST(MetricsScrape, ExampleAlertsPassPromtool) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool not installed";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"check rules", {"/usr/bin/promtool", "check", "rules", SourceDir() + "/examples/alerts.yml"}},
      {"test rules", {"/usr/bin/promtool", "test", "rules", SourceDir() + "/tests/data/prometheus/alerts_test.yml"}},
  };
  // A failed expectation does not end the loop, so the unit tests run even when the syntax check
  // fails.
  for (const Case& c : cases) {
    ProcessOptions o;
    o.args = c.args;
    o.cwd = SourceDir() + "/tests/data/prometheus";
    const ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.exit_status, 0) << c.name << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace sdsync::testing
