// Debian's Prometheus discovers the service's targets twice, through
// http_sd_configs on the service's endpoint (TLS with a client certificate
// and basic auth) and through file_sd_configs on the same files: both give
// the same targets with the same labels. It scrapes /metrics the same way.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/deploy/prometheus.h"
#include "tests/support/fakes.h"
#include "tests/support/support.h"
#include "tests/support/tls.h"

namespace sdsync::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "5d0123456789abcdef0123456789abcdef012345";

// Per source (the URL of http_sd, the path of file_sd), the discovered
// targets as "label=value" lines (their address and the group's labels;
// Prometheus' own "__" labels and the job's name left out), sorted.
std::map<std::string, std::vector<std::string>> Discovered(const std::string& body) {
  std::map<std::string, std::vector<std::string>> out;
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("data")) return out;
  for (const char* list : {"activeTargets", "droppedTargets"}) {
    if (!doc["data"].HasMember(list)) continue;
    for (const auto& t : doc["data"][list].GetArray()) {
      std::map<std::string, std::string> labels;
      for (const auto& m : t["discoveredLabels"].GetObject()) labels[m.name.GetString()] = m.value.GetString();
      const std::string source = labels.count("__meta_url") ? labels["__meta_url"] : labels["__meta_filepath"];
      std::string line;
      for (const auto& [k, v] : labels) {
        if ((k.rfind("__", 0) == 0 && k != "__address__") || (k == "job" && (v == "http" || v == "file"))) continue;
        line += k + "=" + v + " ";
      }
      out[source].push_back(line);
    }
  }
  for (auto& [job, lines] : out) std::sort(lines.begin(), lines.end());
  return out;
}

// The one value of an instant query; -1 when there is none.
double Value(const PrometheusProcess& p, const std::string& promql) {
  const std::map<std::string, double> values = Query(p, promql);
  return values.size() == 1 ? values.begin()->second : -1;
}

TEST(HttpSd, PrometheusDiscoversOverTlsWithBasicAuthWhatFileSdReads) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " not installed (scripts/setup installs it)";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  NetboxFake netbox(kToken, {"--generate-devices", "30", "--generate-vms", "10"});
  TempDir dir;
  const TestPki pki = MakeTestPki(dir);
  ASSERT_TRUE(pki.ok) << ReadFile(dir.File("openssl.log"));
  const std::string password = "scrape-password";
  WriteFile(dir.File("web.yml"), "tls_server_config:\n  cert_file: " + pki.server_cert + "\n  key_file: " +
                                     pki.server_key + "\n  client_ca_file: " + pki.ca +
                                     "\n  client_auth_type: RequireAndVerifyClientCert\n"
                                     "basic_auth_users:\n  prometheus: '" + Bcrypt(password) + "'\n");
  const int port = FreePort();
  const std::string targets = dir.File("targets");
  ASSERT_EQ(::mkdir(targets.c_str(), 0755), 0);
  WriteFile(dir.File("config.yml"),
            "netbox:\n  fqdn: " + netbox.HostPort() + "\n  token: $NB_TOKEN\n  cron: \"@every 1h\"\n  key:\n"
            "    - models: [model-00, model-01, model-02]\n"
            "      targets:\n"
            "        - name: nb.json\n          path: " + targets + "\n"
            "          endpoints:\n"
            "            - {suffix: {v4: \":9100\"}, labels: [{name: exporter, value: node}]}\n"
            "            - {suffix: {v4: \":9200\"}, labels: [{name: job, value: blackbox}, {name: zone, value: x}]}\n"
            "    - models: [no-such-model]\n"
            "      targets: [{name: empty.json, path: " + targets + "}]\n"
            "metrics:\n  listen: \"127.0.0.1:" + std::to_string(port) + "\"\n  http_sd: yes\n  web_config: " +
            dir.File("web.yml") + "\n");
  Service svc({BinaryPath(), "-config", dir.File("config.yml")}, {{"NB_TOKEN", kToken}, {"NO_PROXY", "*"}},
              dir.File("err"));
  ASSERT_TRUE(svc.WaitForErr("\"msg\":\"Application started\"", 20s)) << ReadFile(dir.File("err"));

  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  auto auth = [&](const std::string& indent) {
    return indent + "tls_config: {ca_file: " + pki.ca + ", cert_file: " + pki.client_cert + ", key_file: " +
           pki.client_key + "}\n" + indent + "basic_auth: {username: prometheus, password: " + password + "}\n";
  };
  const std::string drop = "    relabel_configs: [{source_labels: [__address__], regex: '.*', action: drop}]\n";
  // Every discovered target is dropped, so nothing but the service is
  // scraped, while the discovered labels stay visible.
  WriteFile(dir.File("prometheus.yml"),
            "global: {scrape_interval: 1h, evaluation_interval: 1h}\n"
            "scrape_configs:\n"
            "  - job_name: http\n"
            "    http_sd_configs:\n"
            "      - url: " + base + "/sd/nb.json\n        refresh_interval: 1s\n" +
            auth("        ") + drop +
            "  - job_name: http_empty\n"
            "    http_sd_configs:\n"
            "      - url: " + base + "/sd/empty.json\n        refresh_interval: 1s\n" +
            auth("        ") + drop +
            "  - job_name: file\n"
            "    file_sd_configs: [{files: ['" + targets + "/nb.json'], refresh_interval: 1s}]\n" + drop +
            "  - job_name: self\n    scheme: https\n    scrape_interval: 1s\n    scrape_timeout: 1s\n" + auth("    ") +
            "    static_configs: [{targets: ['127.0.0.1:" + std::to_string(port) + "']}]\n");
  PrometheusProcess prometheus(dir.File("prometheus.yml"), dir.File("data"), dir.File("prometheus.log"), FreePort());

  const std::string url = base + "/sd/nb.json", file = targets + "/nb.json";
  std::map<std::string, std::vector<std::string>> seen;
  double up = -1, groups = -1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && prometheus.Running()) {
    std::string body;
    if (Get(prometheus.Url("/api/v1/targets?state=any"), &body) == 200) seen = Discovered(body);
    up = Value(prometheus, "up{job=\"self\"}");
    groups = Value(prometheus, "sdsync_target_file_groups{path=\"" + targets + "/nb.json\"}");
    if (!seen[file].empty() && seen[url] == seen[file] && up == 1 && groups > 0) break;
    std::this_thread::sleep_for(250ms);
  }
  std::string all;
  for (const auto& line : seen[file]) all += line + "\n";
  ASSERT_FALSE(seen[file].empty()) << prometheus.Log();
  EXPECT_EQ(seen[url], seen[file]) << "file_sd:\n" << all << prometheus.Log();
  // Two endpoints per device of the three models, each a group.
  EXPECT_EQ(static_cast<double>(seen[file].size()), groups);
  EXPECT_EQ(seen.count(base + "/sd/empty.json"), 0u);
  EXPECT_EQ(up, 1) << prometheus.Log();
  // Every refresh of both URLs went through (the empty file is "[]").
  std::string own;
  ASSERT_EQ(Get(prometheus.Url("/metrics"), &own), 200);
  EXPECT_NE(own.find("\nprometheus_sd_http_failures_total 0\n"), std::string::npos) << own;
  // The password and its hash appear in no entry of the service.
  const std::string err = ReadFile(dir.File("err"));
  EXPECT_EQ(err.find(password), std::string::npos) << err;
  EXPECT_EQ(err.find("$2b$"), std::string::npos) << err;
  curl_global_cleanup();
}

}  // namespace
}  // namespace sdsync::testing
