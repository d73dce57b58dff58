// The real consumer: Debian's Prometheus reads the target files we write via
// file_sd_configs; every target and label must come out as written, and a
// device removed from the next file must disappear.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "netbox_exporter/netbox_exporter.h"
#include "targets/targets.h"
#include "tests/deploy/prometheus.h"
#include "tests/support/fakes.h"
#include "tests/support/support.h"

namespace sdsync::testing {
namespace {

constexpr char kJob[] = "inventory";

using LabelMap = std::map<std::string, std::string>;

// One discovered target as the file gave it: __address__ and the labels that
// are not Prometheus' own (no "__" prefix; "job" only when not the default).
// Empty values are left out, as Prometheus treats them as absent.
std::string Canonical(const LabelMap& labels) {
  std::string s;
  for (const auto& [k, v] : labels) {
    if (v.empty()) continue;
    if (k.rfind("__", 0) == 0 && k != "__address__") continue;
    s += k + "=" + v + "\n";
  }
  return s;
}

std::string Canonical(const std::string& target, LabelMap labels) {
  labels["__address__"] = target;
  labels.emplace("job", kJob);
  return Canonical(labels);
}

// Discovered labels of every target (active and dropped) that came from file.
std::vector<std::string> DiscoveredFrom(const std::string& body, const std::string& file) {
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  std::vector<std::string> found;
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("data")) return found;
  for (const char* list : {"activeTargets", "droppedTargets"}) {
    const auto& data = doc["data"];
    if (!data.HasMember(list) || !data[list].IsArray()) continue;
    for (const auto& t : data[list].GetArray()) {
      LabelMap labels;
      for (const auto& m : t["discoveredLabels"].GetObject()) {
        labels[std::string(m.name.GetString(), m.name.GetStringLength())] =
            std::string(m.value.GetString(), m.value.GetStringLength());
      }
      if (labels["__meta_filepath"] == file) found.push_back(Canonical(labels));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Sum of the named counter in Prometheus' own metrics; -1 when absent.
double Counter(const std::string& metrics, const std::string& name) {
  std::istringstream lines(metrics);
  double sum = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name, 0) != 0 || (line[name.size()] != ' ' && line[name.size()] != '{')) continue;
    sum = std::max(sum, 0.0) + std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += "  {" + e + "}\n";
  return s;
}

struct Expected {
  std::string target;
  LabelMap labels;
};

TEST(PrometheusConsumerTest, DiscoversEveryTargetAndLabelAsWrittenAndDropsRemovedDevices) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " not installed (scripts/setup installs it)";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TempDir dir;
  const std::string targets_dir = dir.File("targets");
  ASSERT_EQ(::mkdir(targets_dir.c_str(), 0755), 0);

  TargetFile file;
  file.Name = "devices.json";
  file.Path = targets_dir;
  Endpoint node;
  node.Prefix = {"", "["};
  node.Suffix = {":9100", "]:9100"};
  node.Labels = {{"job", "node"}, {"site", "<HQ> & \"main\" \\ hall"}};
  file.Endpoints = {node};
  TargetFile empty = file;
  empty.Name = "empty.json";
  const std::string path = targets_dir + "/devices.json";

  std::vector<Labels> records = {
      {"192.0.2.10", "sw-01", "eu-west", "prod"},
      {"2001:db8::1", "rtr <core> & \"edge\"", "Z\xC3\xBCrich \xE4\xB8\xAD", "stage"},
      {"::ffff:192.0.2.5", "mapped", "line\xE2\x80\xA8sep", ""},
      {"10.1.2.3", "bad\xFF" "byte", "tab\tzone", "prod"},
      {"not-an-ip", "never", "", ""},
      {"fe80::1:2", "to-be-removed", "lab", "stage"},
  };
  const std::vector<Expected> want = {
      {"192.0.2.10:9100",
       {{"target_ip", "192.0.2.10"}, {"name", "sw-01"}, {"zone", "eu-west"}, {"notificationtype", "prod"}}},
      {"[2001:db8::1]:9100",
       {{"target_ip", "2001:db8::1"},
        {"name", "rtr <core> & \"edge\""},
        {"zone", "Z\xC3\xBCrich \xE4\xB8\xAD"},
        {"notificationtype", "stage"}}},
      // Written with colons: classed 6, so the IPv6 affixes apply.
      {"[::ffff:192.0.2.5]:9100", {{"target_ip", "::ffff:192.0.2.5"}, {"name", "mapped"}, {"zone", "line\xE2\x80\xA8sep"}}},
      // A byte that is not UTF-8 is written as U+FFFD.
      {"10.1.2.3:9100",
       {{"target_ip", "10.1.2.3"}, {"name", "bad\xEF\xBF\xBD" "byte"}, {"zone", "tab\tzone"}, {"notificationtype", "prod"}}},
      {"[fe80::1:2]:9100",
       {{"target_ip", "fe80::1:2"}, {"name", "to-be-removed"}, {"zone", "lab"}, {"notificationtype", "stage"}}},
  };
  auto expect = [&](size_t count) {
    std::vector<std::string> v;
    for (size_t i = 0; i < count; ++i) {
      LabelMap labels = want[i].labels;
      for (const auto& l : node.Labels) labels[l.Name] = l.Value;
      v.push_back(Canonical(want[i].target, labels));
    }
    std::sort(v.begin(), v.end());
    return v;
  };

  {
    LogCapture logs;
    CreateTargetFile(records, file);
    CreateTargetFile({}, empty);
    const auto msgs = logs.Messages();
    ASSERT_NE(std::find(msgs.begin(), msgs.end(), "Targets created: " + path), msgs.end()) << logs.Text();
  }
  ASSERT_EQ(ReadFile(targets_dir + "/empty.json"), "null");

  // Every target is dropped by relabelling, so nothing is ever scraped (no
  // traffic leaves loopback), while the discovered labels stay visible.
  const std::string config = dir.File("prometheus.yml");
  WriteFile(config,
            "global:\n"
            "  scrape_interval: 1h\n"
            "  evaluation_interval: 1h\n"
            "scrape_configs:\n"
            "  - job_name: " + std::string(kJob) + "\n"
            "    file_sd_configs:\n"
            "      - files: ['" + targets_dir + "/*.json', '" + targets_dir + "/*.yml']\n"
            "        refresh_interval: 1s\n"
            "    relabel_configs:\n"
            "      - source_labels: [__address__]\n"
            "        regex: '.*'\n"
            "        action: drop\n");
  PrometheusProcess prometheus(config, dir.File("data"), dir.File("prometheus.log"), FreePort());

  // Polls (bounded) until the discovered set from path equals want; returns the last seen.
  auto poll_until = [&](const std::vector<std::string>& wanted, auto also) {
    std::vector<std::string> seen;
    std::string body;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && prometheus.Running()) {
      if (Get(prometheus.Url("/api/v1/targets"), &body) == 200) {
        seen = DiscoveredFrom(body, path);
        if (seen == wanted && also()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return seen;
  };
  auto read_errors = [&] {
    std::string metrics;
    if (Get(prometheus.Url("/metrics"), &metrics) != 200) return -1.0;
    return Counter(metrics, "prometheus_sd_file_read_errors_total");
  };

  const std::vector<std::string> all = expect(want.size());
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> seen = poll_until(all, [] { return true; });
  ASSERT_EQ(seen, all) << "discovered:\n" << Join(seen) << "written:\n" << Join(all) << "log:\n" << prometheus.Log();
  // Both our files, the one holding "null" included, were read without error.
  EXPECT_EQ(read_errors(), 0) << prometheus.Log();

  // The next run no longer has the last device; a file Prometheus cannot
  // read appears beside ours and must count as an error and yield nothing.
  records.pop_back();
  {
    LogCapture logs;
    CreateTargetFile(records, file);
  }
  WriteFile(targets_dir + "/control.yml", ReadFile(SourceDir() + "/tests/data/prometheus/file_sd-invalid_nil.yml"));
  const std::vector<std::string> remaining = expect(want.size() - 1);
  seen = poll_until(remaining, [&] { return read_errors() > 0; });
  EXPECT_EQ(seen, remaining) << "discovered:\n" << Join(seen) << "log:\n" << prometheus.Log();
  EXPECT_GT(read_errors(), 0) << prometheus.Log();
  std::string body;
  ASSERT_EQ(Get(prometheus.Url("/api/v1/targets"), &body), 200);
  EXPECT_EQ(DiscoveredFrom(body, targets_dir + "/control.yml"), std::vector<std::string>{}) << body;
  curl_global_cleanup();
}

// Labels from NetBox steer the scrape: a device's custom fields give
// __scheme__ and __metrics_path__, its platform __param_module, and
// Prometheus' API shows the URL it scrapes with them. Every address is
// relabelled to a closed loopback port, so no scrape leaves the machine.
TEST(PrometheusConsumerTest, ScrapeUrlFromNetboxLabels) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " not installed (scripts/setup installs it)";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TempDir dir;
  const std::string data = SourceDir() + "/tests/data/netbox/v4/";
  const std::string token = "0123456789abcdef0123456789abcdef01234567";
  NetboxFake fake(token, {"--devices", data + "devices.json", "--vms", data + "vms.json"});
  Config config;
  config.Netbox.Fqdn = fake.HostPort();
  config.Netbox.Token = token;
  config.Netbox.Labels = {{"__scheme__", "custom_fields.scheme"},
                          {"__metrics_path__", "custom_fields.metrics_path"},
                          {"__param_module", "platform.slug"}};
  Endpoint node;
  node.Prefix = {"", "["};
  node.Suffix = {":9100", "]:9100"};
  config.Netbox.Key = {NetboxKey{{"R640", "Ubuntu"}, {TargetFile{"netbox.json", dir.path(), {node}}}}};
  {
    LogCapture logs;
    ASSERT_EQ(netbox::NetboxTargets(config).kind, RunOutcome::Kind::kWritten) << logs.Text();
  }

  const int closed = FreePort();
  const std::string at = "127.0.0.1:" + std::to_string(closed);
  WriteFile(dir.File("prometheus.yml"),
            "global:\n"
            "  scrape_interval: 1h\n"
            "scrape_configs:\n"
            "  - job_name: netbox\n"
            "    file_sd_configs:\n"
            "      - files: ['" + dir.File("netbox.json") + "']\n"
            "        refresh_interval: 1s\n"
            "    relabel_configs:\n"
            "      - target_label: __address__\n"
            "        replacement: '" + at + "'\n");
  PrometheusProcess prometheus(dir.File("prometheus.yml"), dir.File("data"), dir.File("prometheus.log"), FreePort());

  // name -> scrape URL of each active target.
  const std::map<std::string, std::string> want = {
      {"web-01", "https://" + at + "/probe/node?module=linux"},
      {"db-01", "http://" + at + "/metrics?module=linux"},  // no scheme or path in NetBox: the defaults
      {"vm-01", "http://" + at + "/metrics?module=ubuntu"},
      {"vm-02", "http://" + at + "/metrics?module=ubuntu"},
  };
  std::map<std::string, std::string> seen;
  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && prometheus.Running() && seen != want) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (Get(prometheus.Url("/api/v1/targets?state=active"), &body) != 200) continue;
    rapidjson::Document doc;
    doc.Parse(body.data(), body.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("data")) continue;
    seen.clear();
    for (const auto& t : doc["data"]["activeTargets"].GetArray()) {
      if (t.HasMember("labels") && t["labels"].HasMember("name") && t.HasMember("scrapeUrl"))
        seen[t["labels"]["name"].GetString()] = t["scrapeUrl"].GetString();
    }
  }
  EXPECT_EQ(seen, want) << body << "\nlog:\n" << prometheus.Log();
  curl_global_cleanup();
}

}  // namespace
}  // namespace sdsync::testing
