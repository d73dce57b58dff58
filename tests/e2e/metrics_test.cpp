// The built service with metrics.listen set: the endpoint is up while the
// run at start is still going, refuses bad requests without harm, keeps its
// counters rising while runs go on, and an address it cannot bind ends
// start-up. Also the -debug entries, at start-up and during runs.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fakes.h"
#include "tests/support/support.h"

namespace sdsync {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::ReadFile;
using testing::Send;
using testing::NetboxFake;
using testing::S3Fake;
using testing::TempDir;

const std::string kToken = "feedc0de0123456789abcdef0123456789abcdef";

std::map<std::string, std::string> Env(const TempDir& dir) { return testing::ServiceEnv(dir, kToken); }

// NetBox on (the fake), S3 off, the endpoint at listen.
std::string Config(const TempDir& dir, int netbox_port, const std::string& listen, const std::string& extra = "") {
  return "netbox:\n  fqdn: 127.0.0.1:" + std::to_string(netbox_port) +
         "\n  token: $NB_TOKEN\n  cron: \"@every 1h\"\n" + extra +
         "  key:\n    - models: [model-00]\n      targets: [{name: nb.json, path: " + dir.path() +
         "}]\n"
         "metrics:\n  listen: \"" + listen + "\"\n";
}

size_t OpenFds(int pid) {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(MetricsEndpoint, UpDuringTheRunAtStartAndBadRequestsAreRefused) {
  // Four pages, each answered after 1 s: the run at start takes about 4 s.
  NetboxFake netbox(kToken, {"--generate-devices", "30", "--page-size", "10", "--delay", "1"});
  TempDir dir;
  const int port = testing::FreePort();
  testing::WriteFile(dir.File("config.yml"), Config(dir, netbox.port(), "[::1]:" + std::to_string(port)));
  testing::Service svc({testing::BinaryPath(), "-config", dir.File("config.yml")}, Env(dir), dir.File("err"));

  testing::Response health;
  for (int i = 0; i < 300 && health.status != 200; ++i) {
    std::this_thread::sleep_for(10ms);
    health = Send(port, HttpRequest("GET", "/healthz"), true);
  }
  ASSERT_EQ(health.status, 200) << ReadFile(dir.File("err"));
  EXPECT_EQ(health.body, "ok");
  const testing::Response ready = Send(port, HttpRequest("GET", "/readyz"), true);
  const testing::Response metrics = Send(port, HttpRequest("GET", "/metrics"), true);
  // All three answered before the run at start ended.
  EXPECT_EQ(ReadFile(dir.File("err")).find("Application started"), std::string::npos)
      << "endpoint checked too late:\n" << ReadFile(dir.File("err"));
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "no run has written its target files yet: netbox");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("\nsdsync_runs_total{source=\"netbox\",outcome=\"written\"} 0\n"), std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("\nsdsync_run_interval_seconds{source=\"netbox\"} 3600\n"), std::string::npos);
  ASSERT_TRUE(svc.WaitForErr("\"msg\":\"Application started\"", 20s)) << ReadFile(dir.File("err"));

  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: any refusal (an error status or a closed connection)
  } cases[] = {
      {"unknown path", HttpRequest("GET", "/targets"), 404},
      {"POST", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 405},
      {"PUT", HttpRequest("PUT", "/healthz"), 405},
      {"1 MB header", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1 << 20, 'x') + "\r\n\r\n", 0},
      {"not HTTP", std::string(4096, '\x01') + "\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    const testing::Response r = Send(port, c.request, true);
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status) << c.name;
    } else {
      EXPECT_TRUE(r.status == 0 || r.status >= 400) << c.name << ": " << r.status;
    }
    EXPECT_EQ(Send(port, HttpRequest("GET", "/healthz"), true).status, 200) << "after " << c.name;
  }

  // 1,000 idle connections: the service holds a bounded number of them.
  std::vector<int> idle;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  addr.sin6_addr = in6addr_loopback;
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0) << i;
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  const size_t fds = OpenFds(svc.pid());
  EXPECT_LT(fds, 64u + 40u) << "descriptors of the service with 1,000 idle connections";
  EXPECT_EQ(svc.Wait(0ms), -1) << "the service ended:\n" << ReadFile(dir.File("err"));
  for (int fd : idle) ::close(fd);
  health = {};
  for (int i = 0; i < 100 && health.status != 200; ++i) {
    health = Send(port, HttpRequest("GET", "/healthz"), true);
    if (health.status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(health.status, 200) << "after the idle connections closed";

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(10s), 0) << ReadFile(dir.File("err"));
  // Nothing of the endpoint reached the log.
  const std::string err = ReadFile(dir.File("err"));
  EXPECT_EQ(testing::Count(err, "\n"), 3u) << err;  // Targets created, started, shutdown
}

// The service on dir's config.yml ends with status 1 and the one fatal
// entry message, before any run: no target file was written.
void ExpectFatalStart(const TempDir& dir, const std::string& name, const std::string& message) {
  testing::ProcessOptions o;
  o.args = {testing::BinaryPath(), "-config", dir.File("config.yml")};
  o.env = Env(dir);
  o.timeout = 15s;
  const testing::ProcessResult r = testing::RunProcess(o);
  EXPECT_EQ(r.exit_status, 1) << name << "\n" << r.err;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("\\{\"level\":\"fatal\",\"msg\":\"" + message + "\",\"time\":\"[^\"]+\"\\}\n")))
      << name << "\n" << r.err;
  EXPECT_NE(::access(dir.File("nb.json").c_str(), F_OK), 0) << name << ": a run wrote its file";
}

TEST(MetricsEndpoint, AddressThatCannotBeBoundIsFatal) {
  NetboxFake netbox(kToken, {"--generate-devices", "3"});
  const testing::HeldPort held;
  const std::string& in_use = held.address();

  struct Case {
    std::string listen;
    std::string message;
  } cases[] = {
      {in_use, "Failed to listen on metrics address: " + in_use + " bind: address already in use"},
      {"localhost", "Failed to listen on metrics address: localhost invalid address: missing port"},
      {"192.0.2.1:9100", "Failed to listen on metrics address: 192.0.2.1:9100 bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::WriteFile(dir.File("config.yml"), Config(dir, netbox.port(), c.listen));
    ExpectFatalStart(dir, c.listen, c.message);
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Mistakes that the log shows only with -debug or not at all, on the
// endpoint: the count of unknown keys, and a rejected schedule as interval 0
// while the run at start still makes the service ready. Without -debug the
// log of misspelt keys is that of the clean file.
TEST(MetricsEndpoint, UnknownKeysAndARejectedSchedule) {
  NetboxFake netbox(kToken, {"--generate-devices", "3"});
  struct Case {
    const char* name;
    std::string cron;
    std::string extra;  // netbox keys
    bool misspelt_models;
    double unknown;
    double interval;
  } cases[] = {
      {"clean", "@every 1h", "", false, 0, 3600},
      {"misspelt", "@every 1h", "  fdqn: other.example\n", true, 2, 3600},
      {"rejected schedule", "0 0 0 * * 7", "", false, 0, 0},
  };
  std::map<std::string, std::vector<std::string>> logs;
  for (const Case& c : cases) {
    TempDir dir;
    const int port = testing::FreePort();
    std::string yml = Config(dir, netbox.port(), "127.0.0.1:" + std::to_string(port), c.extra);
    yml.replace(yml.find("@every 1h"), 9, c.cron);
    if (c.misspelt_models) yml.replace(yml.find("- models:"), 9, "- model: [x]\n      models:");
    testing::WriteFile(dir.File("config.yml"), yml);
    testing::Service svc({testing::BinaryPath(), "-config", dir.File("config.yml")}, Env(dir), dir.File("err"));
    ASSERT_TRUE(svc.WaitForErr("\"msg\":\"Application started\"", 20s)) << c.name << "\n" << ReadFile(dir.File("err"));
    EXPECT_EQ(Send(port, HttpRequest("GET", "/readyz")).status, 200) << c.name;
    const std::string metrics = Send(port, HttpRequest("GET", "/metrics")).body;
    EXPECT_EQ(testing::Sample(metrics, "sdsync_config_unknown_keys"), c.unknown) << c.name << "\n" << metrics;
    EXPECT_EQ(testing::Sample(metrics, "sdsync_run_interval_seconds{source=\"netbox\"}"), c.interval) << c.name;
    svc.Signal(SIGTERM);
    ASSERT_EQ(svc.Wait(10s), 0) << c.name;
    std::string err = ReadFile(dir.File("err"));
    for (size_t at; (at = err.find(dir.path())) != std::string::npos;) err.replace(at, dir.path().size(), "DIR");
    err = std::regex_replace(err, std::regex("\"time\":\"[^\"]+\""), "");
    logs[c.name] = Lines(err);
  }
  EXPECT_EQ(logs["misspelt"], logs["clean"]);
  ASSERT_EQ(logs["clean"].size(), 3u);  // Targets created, started, shutdown
  std::vector<std::string> rejected = logs["clean"];
  rejected.insert(rejected.begin(), "{\"level\":\"error\",\"msg\":\"NetBox schedule: Invalid cron expression: "
                                    "0 0 0 * * 7 day of week range \\\"7\\\" ends above 6\",}");
  EXPECT_EQ(logs["rejected schedule"], rejected);
}

// Settings of the endpoint that cannot be used end the start with one fatal
// entry naming the file, line and reason, before any run.
TEST(MetricsEndpoint, UnusableHttpSdOrWebConfigurationIsFatal) {
  NetboxFake netbox(kToken, {"--generate-devices", "3"});
  TempDir dir;
  const std::string listen = "127.0.0.1:" + std::to_string(testing::FreePort());
  const std::string web = dir.File("web.yml");
  const std::string twice = "  key:\n    - models: [model-00]\n      targets: [{name: nb.json, path: " + dir.path() +
                            "/a}]\n    - models: [model-01]\n      targets: [{name: nb.json, path: " + dir.path() + "/b}]\n";
  auto config = [&](const std::string& metrics, const std::string& keys) {
    return "netbox:\n  fqdn: 127.0.0.1:" + std::to_string(netbox.port()) + "\n  token: $NB_TOKEN\n" +
           (keys.empty() ? "  key:\n    - models: [model-00]\n      targets: [{name: nb.json, path: " + dir.path() + "}]\n"
                         : keys) +
           "metrics:\n" + metrics;
  };
  struct Case {
    const char* name;
    std::string yml;
    std::string web;  // the web configuration file's text; empty: none
    std::string message;
  } cases[] = {
      {"two files of one name", config("  listen: \"" + listen + "\"\n  http_sd: yes\n", twice), "",
       "HTTP service discovery serves one file per name: nb.json is both " + dir.path() + "/a/nb.json and " +
           dir.path() + "/b/nb.json"},
      {"http_sd without listen", config("  http_sd: yes\n", ""), "",
       "metrics.http_sd and metrics.web_config need metrics.listen"},
      {"missing web configuration", config("  listen: \"" + listen + "\"\n  web_config: " + web + "\n", ""), "",
       "Failed to load web configuration: open " + web + ": no such file or directory"},
      {"not a bcrypt hash", config("  listen: \"" + listen + "\"\n  web_config: " + web + "\n", ""),
       "basic_auth_users:\n  a: b\n",
       "Failed to load web configuration: " + web + ": line 2: basic_auth_users.a: not a bcrypt hash"},
  };
  for (const Case& c : cases) {
    ::unlink(web.c_str());
    if (!c.web.empty()) testing::WriteFile(web, c.web);
    testing::WriteFile(dir.File("config.yml"), c.yml);
    ExpectFatalStart(dir, c.name, c.message);
  }
}

// Each start-up entry of -debug appears with it and never without; no entry
// holds the token or the value of a misspelt key.
TEST(Debug, StartUpEntriesOnlyWithDebug) {
  NetboxFake netbox(kToken, {"--generate-devices", "3"});
  TempDir dir;
  const int port = testing::FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // Line 5: fdqn; line 8: model (in the first key).
  std::string yml = Config(dir, netbox.port(), listen, "  fdqn: private-host.example\n");
  yml.replace(yml.find("    - models: [model-00]\n"), 25, "    - models: [model-00]\n      model: [hidden-model]\n");
  testing::WriteFile(dir.File("config.yml"), yml);
  const std::string t = "\",\"time\":\"[^\"]+\"\\}";
  const std::string when = "20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z";
  const struct {
    const char* name;
    std::string line;  // regex of the whole line
  } entries[] = {
      {"configuration path", "\\{\"level\":\"debug\",\"msg\":\"Configuration file: " + dir.File("config.yml") + t},
      {"misspelt fqdn", "\\{\"level\":\"debug\",\"msg\":\"Unknown configuration key: netbox.fdqn line 5" + t},
      {"model for models",
       "\\{\"level\":\"debug\",\"msg\":\"Unknown configuration key: netbox.key\\[0\\].model line 8" + t},
      {"S3 off", "\\{\"level\":\"debug\",\"msg\":\"Source disabled: S3" + t},
      {"NetBox on", "\\{\"level\":\"debug\",\"msg\":\"Source enabled: NetBox schedule @every 1h" + t},
      {"endpoint", "\\{\"level\":\"debug\",\"msg\":\"Metrics endpoint listening: " + listen + t},
      {"schedule",
       "\\{\"level\":\"debug\",\"msg\":\"NetBox schedule @every 1h: every 3600 seconds, next " + when + t},
  };
  for (bool debug : {false, true}) {
    testing::ProcessOptions o;
    o.args = {testing::BinaryPath(), "-config", dir.File("config.yml")};
    if (debug) o.args.push_back("-debug");
    o.env = Env(dir);
    o.signal = SIGTERM;
    o.signal_when_err_contains = "\"msg\":\"Application started\"";
    const testing::ProcessResult r = testing::RunProcess(o);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    size_t started = 0;
    while (started < lines.size() && lines[started].find("Application started") == std::string::npos) ++started;
    for (const auto& e : entries) {
      size_t at = lines.size();
      for (size_t i = 0; i < lines.size(); ++i) {
        if (std::regex_match(lines[i], std::regex(e.line))) at = i;
      }
      if (debug) {
        EXPECT_LT(at, started) << e.name << " missing or after \"Application started\":\n" << r.err;
      } else {
        EXPECT_EQ(at, lines.size()) << e.name << " without -debug:\n" << r.err;
      }
    }
    if (!debug) {
      EXPECT_EQ(r.err.find("\"level\":\"debug\""), std::string::npos) << r.err;
    }
    for (const std::string& secret : {kToken, std::string("private-host"), std::string("hidden-model")}) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " logged:\n" << r.err;
    }
  }
}

const std::string kS3Secret = "debug-secret/never+logged";

// Loopback S3 with the one object of the tests below.
struct HostsS3 : S3Fake {
  HostsS3() : S3Fake("AKIDDEBUG", kS3Secret) { Put("inventory/inv/hosts.csv", "ip,name\n192.0.2.7,web\n"); }
};

// S3 section reading the objects named, each into <name>.out.
std::string S3Section(const TempDir& dir, const std::string& cron, const std::vector<std::string>& objects) {
  std::string yml = "s3:\n  bucket: inventory\n  region: us-east-1\n  cron: \"" + cron + "\"\n  key:\n";
  for (const std::string& o : objects) {
    yml += "    - {folder: inv, name: " + o + ", field_delimiter: \",\", record_delimiter: \"\\n\",\n"
           "       targets: [{name: " + o + ".out, path: " + dir.path() + ", endpoints: [{}]}]}\n";
  }
  return yml;
}

// The entries of runs with -debug, and none without: NetBox pages, each S3
// object, each failed request with its URL and status, and the groups of
// each file written. No token or key in any entry.
TEST(Debug, RunEntriesOnlyWithDebug) {
  // Five devices in pages of two; the virtual machines are refused.
  NetboxFake netbox(kToken, {"--generate-devices", "5", "--page-size", "2", "--fail", "vms:1:403"});
  const HostsS3 s3;
  TempDir dir;
  const std::string nb = std::to_string(netbox.port());
  const std::string s3_port = std::to_string(s3.port());
  testing::WriteFile(dir.File("config.yml"), S3Section(dir, "@every 1h", {"hosts.csv", "absent.csv"}) +
                                                 Config(dir, netbox.port(), "127.0.0.1:" +
                                                                                std::to_string(testing::FreePort())));
  const std::string t = "\",\"time\":\"[^\"]+\"\\}";
  const std::string d = "\\{\"level\":\"debug\",\"msg\":\"";
  const struct {
    const char* name;
    std::string line;  // regex of the whole line
  } entries[] = {
      {"S3 object", d + "S3 object read: inv/hosts.csv bytes [1-9][0-9]* records 1" + t},
      {"S3 failed request", d + "Request failed: http://127.0.0.1:" + s3_port + "/inventory/inv/absent.csv 404 Not Found" + t},
      {"S3 groups", d + "Target groups written: " + dir.File("hosts.csv.out") + " 1" + t},
      {"first page", d + "NetBox page: hardware 1 entries 2 of 5" + t},
      {"last page", d + "NetBox page: hardware 3 entries 5 of 5" + t},
      {"NetBox failed request",
       d + "Request failed: http://127.0.0.1:" + nb + "/api/virtualization/virtual-machines\\?region= 403 Forbidden" + t},
  };
  for (bool debug : {false, true}) {
    testing::ProcessOptions o;
    o.args = {testing::BinaryPath(), "-config", dir.File("config.yml")};
    if (debug) o.args.push_back("-debug");
    o.env = Env(dir);
    s3.AddTo(o.env);
    o.signal = SIGTERM;
    o.signal_when_err_contains = "\"msg\":\"Application started\"";
    const testing::ProcessResult r = testing::RunProcess(o);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.err);
    for (const auto& e : entries) {
      size_t found = 0;
      for (const std::string& line : lines) found += std::regex_match(line, std::regex(e.line));
      EXPECT_EQ(found, debug ? 1u : 0u) << e.name << (debug ? " with" : " without") << " -debug:\n" << r.err;
    }
    if (!debug) {
      EXPECT_EQ(r.err.find("\"level\":\"debug\""), std::string::npos) << r.err;
    }
    for (const std::string& secret : {kToken, kS3Secret}) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " logged:\n" << r.err;
    }
  }
}

// A request that fails on a URL with a password names the URL with the
// password as "xxxxx"; the password is in no entry.
TEST(Debug, FailedRequestUrlHidesThePassword) {
  NetboxFake netbox(kToken, {"--generate-devices", "1", "--fail", "devices:1:403"});
  TempDir dir;
  std::string yml = Config(dir, netbox.port(), "127.0.0.1:" + std::to_string(testing::FreePort()));
  yml.replace(yml.find("fqdn: "), 6, "fqdn: nbuser:pw-never-logged@");
  testing::WriteFile(dir.File("config.yml"), yml);
  testing::ProcessOptions o;
  o.args = {testing::BinaryPath(), "-config", dir.File("config.yml"), "-debug"};
  o.env = Env(dir);
  o.signal = SIGTERM;
  o.signal_when_err_contains = "\"msg\":\"Application started\"";
  const testing::ProcessResult r = testing::RunProcess(o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\"msg\":\"Request failed: http://nbuser:xxxxx@127\\.0\\.0\\.1:" +
                                                  std::to_string(netbox.port()) +
                                                  "/api/dcim/devices\\?region= 403 Forbidden\"")))
      << r.err;
  EXPECT_EQ(r.err.find("pw-never-logged"), std::string::npos) << r.err;
}

// Values of the counter samples of an exposition text (_total, histogram
// _count, _sum and _bucket), keyed by series.
std::map<std::string, double> Counters(const std::string& text) {
  std::map<std::string, double> out;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    const std::string series = line.substr(0, sp);
    const std::string name = series.substr(0, series.find('{'));
    for (const char* suffix : {"_total", "_count", "_sum", "_bucket"}) {
      const std::string s = suffix;
      if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
        out[series] = std::stod(line.substr(sp + 1));
      }
    }
  }
  return out;
}

// Both sources run every second while the endpoint is scraped in a loop: no
// counter ever goes down, and the runs go on. Under scripts/tsan this is the
// race check of scrapes against runs.
TEST(MetricsEndpoint, CountersNeverGoDownWhileRunsGoOn) {
  NetboxFake netbox(kToken, {"--generate-devices", "40", "--page-size", "10", "--delay", "0.02"});
  const HostsS3 s3;
  TempDir dir;
  const int port = testing::FreePort();
  std::string yml = S3Section(dir, "* * * * * *", {"hosts.csv"}) +
                    Config(dir, netbox.port(), "127.0.0.1:" + std::to_string(port));
  yml.replace(yml.find("@every 1h"), 9, "* * * * * *");
  testing::WriteFile(dir.File("config.yml"), yml);
  std::map<std::string, std::string> env = Env(dir);
  s3.AddTo(env);
  testing::Service svc({testing::BinaryPath(), "-config", dir.File("config.yml")}, env, dir.File("err"));
  ASSERT_TRUE(svc.WaitForErr("\"msg\":\"Application started\"", 30s)) << ReadFile(dir.File("err"));

  std::map<std::string, double> last;
  size_t scrapes = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i) {
    const testing::Response r = Send(port, HttpRequest("GET", "/metrics"));
    ASSERT_EQ(r.status, 200) << "scrape " << i;
    ++scrapes;
    const std::map<std::string, double> now = Counters(r.body);
    for (const auto& [series, value] : last) {
      const auto it = now.find(series);
      ASSERT_NE(it, now.end()) << series << " vanished at scrape " << i;
      ASSERT_GE(it->second, value) << series << " went down at scrape " << i;
    }
    last = now;
  }
  EXPECT_GT(scrapes, 20u);
  // Runs went on during the scrapes: more than the runs at start.
  for (const char* source : {"s3", "netbox"}) {
    const std::string series = std::string("sdsync_runs_total{source=\"") + source + "\",outcome=\"written\"}";
    EXPECT_GE(last[series], 3) << series << "\n" << ReadFile(dir.File("err"));
  }
  EXPECT_EQ(svc.Wait(0ms), -1) << "the service ended:\n" << ReadFile(dir.File("err"));
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(10s), 0) << ReadFile(dir.File("err"));
}

}  // namespace
}  // namespace sdsync
