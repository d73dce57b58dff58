// The built service under faults: SIGTERM at random moments, a file-size
// limit, a NetBox body cut short, a stalled S3 stream and a NetBox slower
// than its schedule. Target files must always end up whole, never cut or
// mixed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "tests/support/fakes.h"
#include "tests/support/support.h"

namespace sdsync {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Count;
using testing::NetboxFake;
using testing::S3Fake;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kToken = "0123456789abcdef0123456789abcdef01234567";

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Number of groups in a target file's text, or -1 when it is not a JSON list.
int Groups(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsArray()) return -1;
  return static_cast<int>(doc.Size());
}

// The service as a child process with its log in a file; the log file (not a
// pipe) lets many run at once without a reader thread each.
struct Service {
  pid_t pid = -1;
  std::string log;
  int status = 0;
  bool done = false;

  // fsize_limit > 0: RLIMIT_FSIZE in the child, with SIGXFSZ at its default
  // action as under a service manager: the binary must cope with it itself.
  Service(const std::string& config, const std::string& log_path, std::map<std::string, std::string> env,
          rlim_t fsize_limit = 0)
      : log(log_path) {
    env["NB_TOKEN"] = kToken;
    env["AWS_EC2_METADATA_DISABLED"] = "true";
    env["AWS_CONFIG_FILE"] = "/dev/null";
    env["AWS_SHARED_CREDENTIALS_FILE"] = "/dev/null";
    const std::string binary = testing::BinaryPath();
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      setpgid(0, 0);
      const int in = ::open("/dev/null", O_RDONLY);
      const int err = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || err < 0) _exit(127);
      dup2(in, 0);
      dup2(in, 1);
      dup2(err, 2);
      for (const char* name : {"AWS_PROFILE", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
        unsetenv(name);
      }
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      if (fsize_limit > 0) {
        signal(SIGXFSZ, SIG_DFL);
        const rlimit lim{fsize_limit, fsize_limit};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(127);
      }
      execl(binary.c_str(), binary.c_str(), "-config", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Service() {
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool Poll() {
    if (!done && waitpid(pid, &status, WNOHANG) == pid) done = true;
    return done;
  }
  // Waits up to limit; a child still running then is killed and false returned.
  bool Wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!Poll()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool ExitedWith(int code) const { return done && WIFEXITED(status) && WEXITSTATUS(status) == code; }
  std::string Log() const { return ReadFile(log); }
  // Polls the log for text, up to limit.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      if (Poll()) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// A NetBox-only configuration: one key over every generated model, with
// `files` target files of `endpoints` endpoints each, so one device gives
// `endpoints` groups per file.
std::string NetboxConfig(int port, const std::string& dir, const std::string& cron, size_t files, int endpoints) {
  std::string eps;
  for (int e = 0; e < endpoints; ++e) {
    eps += (e ? ", " : "") + std::string("{suffix: {v4: \":") + std::to_string(9100 + e) +
           "\"}, labels: [{name: exporter, value: e" + std::to_string(e) + "}]}";
  }
  std::string yml = "netbox:\n  fqdn: 127.0.0.1:" + std::to_string(port) + "\n  token: $NB_TOKEN\n  cron: \"" + cron +
                    "\"\n  key:\n    - models: [";
  for (int m = 0; m < 20; ++m) yml += (m ? ", " : "") + std::string(m < 10 ? "model-0" : "model-") + std::to_string(m);
  yml += "]\n      targets:\n";
  for (size_t f = 0; f < files; ++f) {
    yml += "        - {name: t" + std::to_string(f) + ".json, path: " + dir + ", endpoints: [" + eps + "]}\n";
  }
  const std::string path = dir + "/config.yml";
  testing::WriteFile(path, yml);
  return path;
}

std::string TargetPath(const std::string& dir, size_t f) { return dir + "/t" + std::to_string(f) + ".json"; }

// SIGTERM at random moments of runs that overlap and write big files: the
// shutdown lets a write in progress finish and starts no new one, so each
// file is its old content or a whole new one. Several services run at once
// to keep the total time bounded.
TEST(ServiceFault, SigtermAtRandomMomentsNeverLeavesACutFile) {
  constexpr size_t kFiles = 2;
  constexpr int kEndpoints = 8, kDevices = 1200, kTries = 100, kParallel = 12;
  // Pages slow enough that a run lasts longer than the shutdown's wait, so
  // the end of the process meets writes in progress.
  NetboxFake netbox(kToken,
                    {"--generate-devices", std::to_string(kDevices), "--page-size", "400", "--cache", "--delay", "0.5"});
  const std::string old_content = "[]\n";

  // The whole content, from one run left to finish.
  TempDir ref;
  std::vector<std::string> expected(kFiles);
  std::chrono::milliseconds first_write{0};
  {
    const std::string config = NetboxConfig(netbox.port(), ref.path(), "@every 1h", kFiles, kEndpoints);
    const auto start = Clock::now();
    Service svc(config, ref.File("log"), {});
    ASSERT_TRUE(svc.WaitForLog("Targets created: ", 60s)) << svc.Log();
    first_write = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_TRUE(svc.WaitForLog("\"msg\":\"Application started\"", 60s)) << svc.Log();
    kill(svc.pid, SIGTERM);
    ASSERT_TRUE(svc.Wait(20s));
    ASSERT_TRUE(svc.ExitedWith(0)) << svc.Log();
    for (size_t f = 0; f < kFiles; ++f) {
      expected[f] = ReadFile(TargetPath(ref.path(), f));
      ASSERT_EQ(Groups(expected[f]), kDevices * kEndpoints) << "file " << f;
    }
  }
  ASSERT_GT(expected[0].size(), 1u << 20) << "target files too small to take measurable write time";

  struct Try {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Service> svc;
    Clock::time_point signal_at;
    bool signalled = false;
  };
  std::mt19937 rng(std::random_device{}());
  // The first write comes after three slow pages (about 1.5 s, more in a
  // sanitizer build), then one run starts every second; the process ends 2 s
  // after the signal. The window spans the first writes and a few periods.
  const int window_ms = std::max<int>(3500, static_cast<int>(first_write.count()) * 3 / 2 + 1000);
  std::uniform_int_distribution<int> delay_ms(100, window_ms);
  std::vector<Try> running;
  int started = 0, finished = 0, kept_old = 0, whole_new = 0, drained = 0;
  const auto deadline = Clock::now() + 240s;
  while (finished < kTries && Clock::now() < deadline) {
    while (started < kTries && static_cast<int>(running.size()) < kParallel) {
      Try t;
      t.dir = std::make_unique<TempDir>();
      for (size_t f = 0; f < kFiles; ++f) testing::WriteFile(TargetPath(t.dir->path(), f), old_content);
      const std::string config = NetboxConfig(netbox.port(), t.dir->path(), "@every 1s", kFiles, kEndpoints);
      t.svc = std::make_unique<Service>(config, t.dir->File("log"), std::map<std::string, std::string>{});
      t.signal_at = Clock::now() + std::chrono::milliseconds(delay_ms(rng));
      running.push_back(std::move(t));
      ++started;
    }
    for (auto it = running.begin(); it != running.end();) {
      Try& t = *it;
      if (!t.signalled && Clock::now() >= t.signal_at) {
        kill(t.svc->pid, SIGTERM);
        t.signalled = true;
      }
      if (!t.svc->Poll()) {
        ++it;
        continue;
      }
      const std::string log = t.svc->Log();
      const std::string name = "try " + std::to_string(finished);
      ++finished;
      EXPECT_TRUE(t.signalled) << name << " ended on its own\n" << log;
      // A signal before the watcher is set up ends the process by default,
      // before anything is logged or written.
      const bool early = WIFSIGNALED(t.svc->status) && WTERMSIG(t.svc->status) == SIGTERM && log.empty();
      EXPECT_TRUE(t.svc->ExitedWith(0) || early) << name << " status " << t.svc->status << "\n" << log;
      // A firing during a slow run is skipped with an error entry; nothing else may fail.
      EXPECT_EQ(Count(log, "\"level\":\"error\"") + Count(log, "\"level\":\"fatal\""),
                Count(log, " run skipped: the previous run is still in progress"))
          << name << "\n" << log;
      bool all_new = true;
      for (size_t f = 0; f < kFiles; ++f) {
        const std::string got = ReadFile(TargetPath(t.dir->path(), f));
        EXPECT_TRUE(got == old_content || got == expected[f])
            << name << " file " << f << ": " << got.size() << " bytes, neither old nor whole new content";
        all_new = all_new && got == expected[f];
        if (got == old_content) ++kept_old;
      }
      if (all_new) ++whole_new;
      // A write that ended after the shutdown entry was let finish by the gate
      // or ran within the shutdown's wait.
      const size_t bye = log.find("Application gracefully shutdown");
      if (bye != std::string::npos && log.find("Targets created: ", bye) != std::string::npos) ++drained;
      it = running.erase(it);
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(finished, kTries) << "tries did not finish in time";
  EXPECT_GT(whole_new, 0) << "no try ended after a write";
  std::printf("tries %d (signals within %d ms): all files whole new %d, files left old %d, writes after the signal %d\n",
              finished, window_ms, whole_new, kept_old, drained);
}

// A file-size limit stands in for a full disk: the write fails with EFBIG,
// which is logged as "Failed to create", the file's last good content stays
// whole, and the service goes on (the signal the limit raises kills nothing).
TEST(ServiceFault, FileSizeLimitGivesFailedToCreateAndNoCrash) {
  NetboxFake netbox(kToken, {"--generate-devices", "400", "--page-size", "200", "--cache"});
  TempDir dir;
  const std::string old_content = "[]\n";
  testing::WriteFile(TargetPath(dir.path(), 0), old_content);
  const std::string config = NetboxConfig(netbox.port(), dir.path(), "@every 1s", 2, 4);
  Service svc(config, dir.File("log"), {}, 64 * 1024);
  // The run at start and at least one scheduled run both meet the limit.
  const std::string entry = "\"msg\":\"Failed to create: " + TargetPath(dir.path(), 1) + " write " +
                            TargetPath(dir.path(), 1) + ": file too large\"";
  const auto end = Clock::now() + 30s;
  while (Count(svc.Log(), entry) < 2 && !svc.Poll() && Clock::now() < end) std::this_thread::sleep_for(20ms);
  kill(svc.pid, SIGTERM);
  ASSERT_TRUE(svc.Wait(20s));
  const std::string log = svc.Log();
  EXPECT_TRUE(svc.ExitedWith(0)) << log;
  EXPECT_GE(Count(log, entry), 2u) << log;
  EXPECT_NE(log.find("\"level\":\"error\",\"msg\":\"Failed to create: " + TargetPath(dir.path(), 0) + " write "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Application started"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "Targets created: "), 0u) << log;
  EXPECT_EQ(Count(log, "\"level\":\"fatal\""), 0u) << log;
  // The space is refused before the old content is touched.
  EXPECT_EQ(ReadFile(TargetPath(dir.path(), 0)), old_content);
}

// A NetBox page whose body ends early is fatal, and as every request of a run
// comes before its first write, no target file is touched.
TEST(ServiceFault, NetboxBodyCutShortIsFatalBeforeAnyWrite) {
  const char* cases[] = {"devices:1", "devices:3", "vms:2"};
  for (const char* page : cases) {
    NetboxFake netbox(kToken,
                      {"--generate-devices", "120", "--generate-vms", "90", "--page-size", "40", "--truncate", page});
    TempDir dir;
    testing::WriteFile(TargetPath(dir.path(), 0), "[]\n");
    const std::string config = NetboxConfig(netbox.port(), dir.path(), "@every 1h", 2, 1);
    Service svc(config, dir.File("log"), {});
    ASSERT_TRUE(svc.Wait(30s)) << page;
    const std::string log = svc.Log();
    EXPECT_TRUE(svc.ExitedWith(1)) << page << "\n" << log;
    EXPECT_EQ(Count(log, "\"level\":\"fatal\""), 1u) << page << "\n" << log;
    EXPECT_NE(log.find("ends too early"), std::string::npos) << page << "\n" << log;
    EXPECT_EQ(log.find("Targets created"), std::string::npos) << page << "\n" << log;
    EXPECT_EQ(log.find("Application started"), std::string::npos) << page << "\n" << log;
    EXPECT_EQ(ReadFile(TargetPath(dir.path(), 0)), "[]\n") << page;
    EXPECT_FALSE(Exists(TargetPath(dir.path(), 1))) << page;
  }
}

// An S3 Select answer that stalls mid-stream (the fake holds back the second
// half for 30 s) does not hold up shutdown: the run at start is still waiting
// when SIGTERM comes, and the process ends after the usual 2 s wait.
TEST(ServiceFault, StalledS3StreamDoesNotHoldUpShutdown) {
  TempDir logs;
  S3Fake s3("AKIDFAULT", "fault-secret", {"--mode", "stall", "--log", logs.File("requests.log")});
  std::string csv = "ip,name\n";
  for (int i = 0; i < 2000; ++i) csv += "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ",h\n";
  s3.Put("inventory/inv/hosts.csv", csv);
  TempDir dir;
  testing::WriteFile(dir.File("config.yml"),
                     "s3:\n  bucket: inventory\n  region: us-east-1\n  cron: \"@every 1s\"\n  key:\n"
                     "    - {folder: inv, name: hosts.csv, field_delimiter: \",\", record_delimiter: \"\\n\",\n"
                     "       targets: [{name: s3.json, path: " + dir.path() + ", endpoints: [{suffix: {v4: \":9100\"}}]}]}\n");
  std::map<std::string, std::string> env;
  s3.AddTo(env);
  Service svc(dir.File("config.yml"), dir.File("log"), env);
  // The request has been answered in part once the fake logged it.
  const auto end = Clock::now() + 20s;
  while (ReadFile(logs.File("requests.log")).empty() && Clock::now() < end) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(svc.Poll()) << svc.Log();
  const auto signalled = Clock::now();
  kill(svc.pid, SIGTERM);
  ASSERT_TRUE(svc.Wait(15s)) << "shutdown held up by the stalled stream\n" << svc.Log();
  const auto took = Clock::now() - signalled;
  const std::string log = svc.Log();
  EXPECT_TRUE(svc.ExitedWith(0)) << log;
  EXPECT_NE(log.find("Application gracefully shutdown"), std::string::npos) << log;
  EXPECT_EQ(log.find("Application started"), std::string::npos) << "the run at start did not stall\n" << log;
  EXPECT_FALSE(Exists(dir.File("s3.json"))) << "a stalled run wrote its file";
  EXPECT_LT(took, 10s);
}

// A slow NetBox makes each run last longer than the schedule's period: the
// firings that find the previous run still going are skipped and logged, so
// runs of the one source never overlap. Read at any moment, a file is the
// whole content or, while a write is under way, a beginning of it (the file
// is rewritten in place); never anything else.
TEST(ServiceFault, SlowSourceRunsOneAtATimeAndKeepsFilesWhole) {
  constexpr size_t kFiles = 3;
  constexpr int kEndpoints = 4, kDevices = 600;
  NetboxFake netbox(kToken,
                    {"--generate-devices", std::to_string(kDevices), "--page-size", "150", "--cache", "--delay", "0.4"});
  TempDir dir;
  const std::string config = NetboxConfig(netbox.port(), dir.path(), "@every 1s", kFiles, kEndpoints);
  Service svc(config, dir.File("log"), {});
  ASSERT_TRUE(svc.WaitForLog("\"msg\":\"Application started\"", 60s)) << svc.Log();
  std::vector<std::string> expected(kFiles);
  for (size_t f = 0; f < kFiles; ++f) {
    expected[f] = ReadFile(TargetPath(dir.path(), f));
    ASSERT_EQ(Groups(expected[f]), kDevices * kEndpoints) << "file " << f;
  }
  int samples = 0, whole = 0;
  const auto end = Clock::now() + 8s;
  while (Clock::now() < end && !svc.Poll()) {
    for (size_t f = 0; f < kFiles; ++f) {
      const std::string got = ReadFile(TargetPath(dir.path(), f));
      ++samples;
      if (got == expected[f]) {
        ++whole;
      } else {
        ASSERT_EQ(expected[f].compare(0, got.size(), got), 0)
            << "file " << f << " at sample " << samples << ": " << got.size() << " bytes, not the content";
      }
    }
    std::this_thread::sleep_for(3ms);
  }
  kill(svc.pid, SIGTERM);
  ASSERT_TRUE(svc.Wait(20s));
  const std::string log = svc.Log();
  EXPECT_TRUE(svc.ExitedWith(0)) << log;
  const size_t skipped = Count(log, "\"level\":\"error\",\"msg\":\"NetBox run skipped: the previous run is still in progress\"");
  EXPECT_GE(skipped, 1u) << log;
  EXPECT_EQ(Count(log, "\"level\":\"error\"") + Count(log, "\"level\":\"fatal\""), skipped) << log;
  for (size_t f = 0; f < kFiles; ++f) EXPECT_EQ(ReadFile(TargetPath(dir.path(), f)), expected[f]) << "file " << f;
  EXPECT_GT(whole, samples / 2) << whole << " of " << samples;
  // Overlap would be a run asking for its first devices page while an
  // earlier run had not yet asked for its last page (the single
  // virtual-machine page).
  int open_runs = 0, most_open = 0;
  for (const std::string& line : netbox.RequestLines()) {
    if (line.find("\"path\": \"/api/dcim/devices\"") != std::string::npos &&
        line.find("offset=") == std::string::npos) {
      most_open = std::max(most_open, ++open_runs);
    } else if (line.find("\"path\": \"/api/virtualization/virtual-machines\"") != std::string::npos) {
      --open_runs;
    }
  }
  EXPECT_EQ(most_open, 1) << "runs of one source overlapped";
  // The run at start and at least two scheduled runs.
  EXPECT_GE(Count(log, "Targets created: " + TargetPath(dir.path(), 0)), 3u) << log;
}

}  // namespace
}  // namespace sdsync
