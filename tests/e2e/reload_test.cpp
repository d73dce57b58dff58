// The built service reloading its configuration file on SIGHUP, against
// the NetBox fake: a valid file takes effect (files, schedule, metrics
// address), a refused one leaves the old configuration running, and a
// SIGHUP during the run at start is taken once the service has started.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fakes.h"
#include "tests/support/support.h"

namespace sdsync {
namespace {

using namespace std::chrono_literals;
using testing::Count;
using testing::HttpRequest;
using testing::NetboxFake;
using testing::ReadFile;
using testing::Send;
using testing::TempDir;

const std::string kToken = "abad1dea0123456789abcdef0123456789abcdef";

// One target file of dir, with a label "gen".
std::string Target(const TempDir& dir, const std::string& name, const std::string& gen = "1") {
  return "{name: " + name + ", path: " + dir.path() + ", endpoints: [{labels: [{name: gen, value: \"" + gen +
         "\"}]}]}";
}

// NetBox from the fake; keys: one "models: [...]" and targets line each.
std::string Config(int netbox_port, const std::string& cron, const std::vector<std::string>& keys,
                   const std::string& listen) {
  std::string yml = "netbox:\n  fqdn: 127.0.0.1:" + std::to_string(netbox_port) +
                    "\n  token: $NB_TOKEN\n  cron: \"" + cron + "\"\n  key:\n";
  for (const std::string& key : keys) yml += "    - " + key + "\n";
  if (!listen.empty()) yml += "metrics:\n  listen: \"" + listen + "\"\n";
  return yml;
}

struct Running {
  TempDir dir;
  std::string config = dir.File("config.yml");
  std::string err = dir.File("err");
  std::unique_ptr<testing::Service> svc;

  void Start(const std::string& yml) {
    testing::WriteFile(config, yml);
    svc = std::make_unique<testing::Service>(std::vector<std::string>{testing::BinaryPath(), "-config", config},
                                             testing::ServiceEnv(dir, kToken), err);
  }
  std::string Log() const { return ReadFile(err); }
  size_t Written(const std::string& name) const { return Count(Log(), "Targets created: " + dir.File(name) + "\""); }
  // Waits (at most 20 s) until what occurs n times in the log.
  bool WaitForCount(const std::string& what, size_t n) const {
    for (int i = 0; i < 2000; ++i) {
      if (Count(Log(), what) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Rewrites the file and sends SIGHUP; true once the n-th reload entry of
  // its kind came.
  bool Reload(const std::string& yml, const std::string& entry, size_t n) {
    testing::WriteFile(config, yml);
    svc->Signal(SIGHUP);
    return WaitForCount(entry, n);
  }
};

double Metric(int port, const std::string& series) {
  const testing::Response r = Send(port, HttpRequest("GET", "/metrics"));
  return r.status == 200 ? testing::Sample(r.body, series) : std::nan("");
}

const std::string kOk = "sdsync_config_last_reload_successful";
const std::string kOkTime = "sdsync_config_last_reload_success_timestamp_seconds";

TEST(Reload, ValidFileTakesEffect) {
  NetboxFake netbox(kToken, {"--generate-devices", "40"});
  Running r;
  const int first_port = testing::FreePort();
  const int second_port = testing::FreePort();
  r.Start(Config(netbox.port(), "@every 1h",
                 {"{models: [model-00], targets: [" + Target(r.dir, "a.json") + ", " + Target(r.dir, "b.json") + "]}"},
                 "127.0.0.1:" + std::to_string(first_port)));
  ASSERT_TRUE(r.svc->WaitForErr("\"msg\":\"Application started\"", 20s)) << r.Log();
  EXPECT_EQ(Metric(first_port, kOk), 1);
  const double started_at = Metric(first_port, kOkTime);
  EXPECT_GT(started_at, 1.7e9);
  EXPECT_EQ(Metric(first_port, "sdsync_run_interval_seconds{source=\"netbox\"}"), 3600);
  EXPECT_EQ(Metric(first_port, "sdsync_config_unknown_keys"), 0);

  // b.json dropped, a key with c.json added, every second, another address.
  ::unlink(r.dir.File("b.json").c_str());
  const std::string reloaded = "\"msg\":\"Configuration reloaded: " + r.config + "\"";
  ASSERT_TRUE(r.Reload(Config(netbox.port(), "@every 1s",
                              {"{models: [model-00], targets: [" + Target(r.dir, "a.json", "2") + "]}",
                               "{models: [model-07], targets: [" + Target(r.dir, "c.json") + "]}"},
                              "127.0.0.1:" + std::to_string(second_port)) +
                           "misspelt: yes\n",
                       reloaded, 1))
      << r.Log();
  // The run at once and two firings of the new schedule.
  EXPECT_TRUE(r.WaitForCount("Targets created: " + r.dir.File("a.json") + "\"", 4)) << r.Log();
  EXPECT_TRUE(r.WaitForCount("Targets created: " + r.dir.File("c.json") + "\"", 3)) << r.Log();
  EXPECT_NE(ReadFile(r.dir.File("c.json")).find("\"host-000007\""), std::string::npos);
  EXPECT_NE(ReadFile(r.dir.File("a.json")).find("\"gen\": \"2\""), std::string::npos) << ReadFile(r.dir.File("a.json"));
  EXPECT_EQ(r.Written("b.json"), 1u) << r.Log();
  EXPECT_NE(::access(r.dir.File("b.json").c_str(), F_OK), 0);

  EXPECT_EQ(Send(first_port, HttpRequest("GET", "/healthz")).status, 0) << "the old address still answers";
  EXPECT_EQ(Metric(second_port, kOk), 1);
  EXPECT_GT(Metric(second_port, kOkTime), started_at);
  EXPECT_EQ(Metric(second_port, "sdsync_run_interval_seconds{source=\"netbox\"}"), 1);
  EXPECT_EQ(Metric(second_port, "sdsync_config_unknown_keys"), 1);
  // Counted since start-up, across the move.
  EXPECT_GE(Metric(second_port, "sdsync_runs_total{source=\"netbox\",outcome=\"written\"}"), 4);

  // The same socket address written another way cannot be bound beside the
  // old endpoint: the move closes the old one first.
  ASSERT_TRUE(r.Reload(Config(netbox.port(), "@every 1s",
                              {"{models: [model-00], targets: [" + Target(r.dir, "a.json", "2") + "]}",
                               "{models: [model-07], targets: [" + Target(r.dir, "c.json") + "]}"},
                              "127.1:" + std::to_string(second_port)),
                       reloaded, 2))
      << r.Log();
  EXPECT_EQ(Metric(second_port, kOk), 1);
  EXPECT_EQ(Metric(second_port, "sdsync_config_unknown_keys"), 0);

  r.svc->Signal(SIGTERM);
  EXPECT_EQ(r.svc->Wait(10s), 0) << r.Log();
  EXPECT_EQ(Count(r.Log(), "Reload refused: "), 0u) << r.Log();
}

// http_sd switched off by a reload takes /sd/ away as if it had never been
// on, and switched on again brings it back.
TEST(Reload, HttpSdOffAndOnAgain) {
  NetboxFake netbox(kToken, {"--generate-devices", "3"});
  Running r;
  const int port = testing::FreePort();
  const std::string yml = Config(netbox.port(), "@every 1h",
                                 {"{models: [model-00], targets: [" + Target(r.dir, "a.json") + "]}"},
                                 "127.0.0.1:" + std::to_string(port));
  r.Start(yml + "  http_sd: yes\n");
  ASSERT_TRUE(r.svc->WaitForErr("\"msg\":\"Application started\"", 20s)) << r.Log();
  EXPECT_EQ(Send(port, HttpRequest("GET", "/sd/")).body, "[\"a.json\"]");
  const std::string reloaded = "\"msg\":\"Configuration reloaded: " + r.config + "\"";
  ASSERT_TRUE(r.Reload(yml, reloaded, 1)) << r.Log();
  for (const char* path : {"/sd/", "/sd/a.json"}) {
    const testing::Response off = Send(port, HttpRequest("GET", path));
    EXPECT_EQ(off.status, 404) << path;
    EXPECT_EQ(off.body, "not found") << path;
  }
  ASSERT_TRUE(r.Reload(yml + "  http_sd: yes\n", reloaded, 2)) << r.Log();
  EXPECT_EQ(Send(port, HttpRequest("GET", "/sd/")).body, "[\"a.json\"]");
  EXPECT_EQ(Send(port, HttpRequest("GET", "/sd/a.json")).status, 200);
  r.svc->Signal(SIGTERM);
  EXPECT_EQ(r.svc->Wait(10s), 0) << r.Log();
}

// A file that does not read, or an address that cannot be bound: refused
// with the reason, and the old configuration goes on (its schedule, its
// files, its endpoint); the next valid file is taken.
TEST(Reload, RefusedFileLeavesTheOldOneRunning) {
  NetboxFake netbox(kToken, {"--generate-devices", "10"});
  const testing::HeldPort held;
  const std::string& in_use = held.address();

  Running r;
  const int port = testing::FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string good =
      Config(netbox.port(), "@every 1s", {"{models: [model-00], targets: [" + Target(r.dir, "a.json") + "]}"}, listen);
  const std::string other_key = "{models: [model-00], targets: [" + Target(r.dir, "new.json") + "]}";
  r.Start(good);
  ASSERT_TRUE(r.svc->WaitForErr("\"msg\":\"Application started\"", 20s)) << r.Log();
  const double started_at = Metric(port, kOkTime);

  struct Case {
    const char* name;
    std::string yml;  // "-": the file is removed
    std::string reason;
  } cases[] = {
      {"syntax", "netbox: [\n", "yaml: line 2: did not find expected node content"},
      {"type", "netbox:\n  ssl: maybe\n", "yaml: unmarshal errors:\\n  line 2: cannot unmarshal !!str `maybe` into bool"},
      {"empty", "", "EOF"},
      {"missing", "-", "stat " + r.config + ": no such file or directory"},
      {"address in use", Config(netbox.port(), "@every 1s", {other_key}, in_use),
       "Failed to listen on metrics address: " + in_use + " bind: address already in use"},
  };
  size_t refused = 0;
  for (const Case& c : cases) {
    if (c.yml == "-") {
      ::unlink(r.config.c_str());
      r.svc->Signal(SIGHUP);
      ASSERT_TRUE(r.WaitForCount("Reload refused: ", ++refused)) << c.name << "\n" << r.Log();
    } else {
      ASSERT_TRUE(r.Reload(c.yml, "Reload refused: ", ++refused)) << c.name << "\n" << r.Log();
    }
    const std::string want = "{\"level\":\"error\",\"msg\":\"Reload refused: " + r.config + " " + c.reason + "\"";
    EXPECT_EQ(Count(r.Log(), want), 1u) << c.name << "\n" << r.Log();
    EXPECT_EQ(Metric(port, kOk), 0) << c.name;
    EXPECT_EQ(Metric(port, kOkTime), started_at) << c.name;
  }
  // Still on the old schedule and files.
  const size_t before = r.Written("a.json");
  EXPECT_TRUE(r.WaitForCount("Targets created: " + r.dir.File("a.json") + "\"", before + 2)) << r.Log();
  EXPECT_EQ(r.Written("new.json"), 0u) << r.Log();
  EXPECT_EQ(r.svc->Wait(0ms), -1) << r.Log();

  ASSERT_TRUE(r.Reload(Config(netbox.port(), "@every 1h", {other_key}, listen),
                       "Configuration reloaded: " + r.config, 1))
      << r.Log();
  EXPECT_TRUE(r.WaitForCount("Targets created: " + r.dir.File("new.json") + "\"", 1)) << r.Log();
  EXPECT_EQ(Metric(port, kOk), 1);
  EXPECT_GT(Metric(port, kOkTime), started_at);
  r.svc->Signal(SIGTERM);
  EXPECT_EQ(r.svc->Wait(10s), 0) << r.Log();
}

// A move to another address with a web configuration that no longer loads
// is refused, and the endpoint on the old address goes on: the old one was
// closed for a second try and could not be reopened from the same file.
TEST(Reload, UnusableWebConfigurationOnANewAddressKeepsTheOldEndpoint) {
  NetboxFake netbox(kToken, {"--generate-devices", "10"});
  Running r;
  const std::string web = r.dir.File("web.yml");
  testing::WriteFile(web, "basic_auth_users:\n  prom: '$2b$04$ZTmodS682Y7LJ6FEMApree42L9hr9oR2ekD1gQsuL03f6xhLLVxqa'\n");
  const int port = testing::FreePort(), other = testing::FreePort();
  const std::string key = "{models: [model-00], targets: [" + Target(r.dir, "a.json") + "]}";
  const auto config = [&](int listen) {
    return Config(netbox.port(), "@every 1h", {key}, "127.0.0.1:" + std::to_string(listen)) + "  web_config: " + web +
           "\n";
  };
  r.Start(config(port));
  ASSERT_TRUE(r.svc->WaitForErr("\"msg\":\"Application started\"", 20s)) << r.Log();

  testing::WriteFile(web, "basic_auth_users:\n  prom: two\n");
  ASSERT_TRUE(r.Reload(config(other), "Reload refused: ", 1)) << r.Log();
  EXPECT_EQ(Count(r.Log(), "Reload refused: " + r.config + " Failed to load web configuration: " + web +
                               ": line 2: basic_auth_users.prom: not a bcrypt hash\""),
            1u)
      << r.Log();
  EXPECT_EQ(Send(port, HttpRequest("GET", "/healthz")).status, 200) << r.Log();
  EXPECT_EQ(Send(other, HttpRequest("GET", "/healthz")).status, 0);
  r.svc->Signal(SIGTERM);
  EXPECT_EQ(r.svc->Wait(10s), 0) << r.Log();
}

// SIGHUP used to end the process. During the run at start it is kept: the
// run finishes with the settings it started with, and once the service has
// started the file is read again and the source runs with the new ones.
TEST(Reload, HangupDuringTheRunAtStart) {
  // Four pages, each answered after 1 s.
  NetboxFake netbox(kToken, {"--generate-devices", "30", "--page-size", "10", "--delay", "1"});
  Running r;
  r.Start(Config(netbox.port(), "@every 1h", {"{models: [model-00], targets: [" + Target(r.dir, "a.json", "old") + "]}"},
                 ""));
  // The first page request is under way.
  for (int i = 0; i < 2000 && netbox.RequestLines().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(netbox.RequestLines().empty()) << r.Log();
  testing::WriteFile(r.config, Config(netbox.port(), "@every 1h",
                                      {"{models: [model-00], targets: [" + Target(r.dir, "a.json", "new") + "]}"}, ""));
  r.svc->Signal(SIGHUP);
  r.svc->Signal(SIGHUP);
  ASSERT_TRUE(r.svc->WaitForErr("\"msg\":\"Application started\"", 20s)) << r.Log();
  EXPECT_NE(ReadFile(r.dir.File("a.json")).find("\"gen\": \"old\""), std::string::npos);
  ASSERT_TRUE(r.WaitForCount("Configuration reloaded: " + r.config, 1)) << r.Log();
  ASSERT_TRUE(r.WaitForCount("Targets created: " + r.dir.File("a.json") + "\"", 2)) << r.Log();
  EXPECT_NE(ReadFile(r.dir.File("a.json")).find("\"gen\": \"new\""), std::string::npos);
  r.svc->Signal(SIGTERM);
  EXPECT_EQ(r.svc->Wait(10s), 0) << r.Log();
  const std::string log = r.Log();
  // The two SIGHUPs counted as one reload; the order of the entries.
  EXPECT_EQ(Count(log, "Configuration reloaded: "), 1u) << log;
  EXPECT_LT(log.find("Application started"), log.find("Configuration reloaded: "));
  EXPECT_EQ(Count(log, "\n"), 5u) << log;  // two writes, started, reloaded, shutdown
}

}  // namespace
}  // namespace sdsync
