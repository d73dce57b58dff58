// A real Prometheus (Debian's) for tests: started on a port picked by the
// test, polled until ready, and GET and query helpers for its HTTP API.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "tests/support/support.h"

namespace sdsync::testing {

inline constexpr char kPrometheus[] = "/usr/bin/prometheus";

// Prometheus does not print its port, so it is started on a port picked here
// and polled until ready. Killed (whole process group) at destruction.
class PrometheusProcess {
 public:
  PrometheusProcess(const std::string& config, const std::string& storage, const std::string& log, int port)
      : port_(port), log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const std::string args[] = {kPrometheus, "--config.file=" + config, "--storage.tsdb.path=" + storage,
                                  "--web.listen-address=127.0.0.1:" + std::to_string(port)};
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kPrometheus, argv.data());
      _exit(127);
    }
  }
  ~PrometheusProcess() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  PrometheusProcess(const PrometheusProcess&) = delete;
  PrometheusProcess& operator=(const PrometheusProcess&) = delete;

  bool Running() {
    int status;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Log() const { return ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  int port_;
  std::string log_;
};

inline size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Status 0 when nothing answered.
inline long Get(const std::string& url, std::string* body) {
  body->clear();
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

// The values of an instant query, keyed by the series' labels except
// __name__, job and instance; empty when the query failed.
inline std::map<std::string, double> Query(const PrometheusProcess& p, const std::string& promql) {
  std::map<std::string, double> out;
  CURL* curl = curl_easy_init();
  char* q = curl_easy_escape(curl, promql.c_str(), static_cast<int>(promql.size()));
  const std::string url = p.Url("/api/v1/query?query=" + std::string(q));
  curl_free(q);
  curl_easy_cleanup(curl);
  std::string body;
  if (Get(url, &body) != 200) return out;
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError() || !doc.HasMember("data")) return out;
  for (const auto& r : doc["data"]["result"].GetArray()) {
    std::string key;
    for (const auto& m : r["metric"].GetObject()) {
      const std::string name = m.name.GetString();
      if (name == "__name__" || name == "job" || name == "instance") continue;
      key += name + "=" + m.value.GetString() + ",";
    }
    out[key] = std::stod(r["value"][1].GetString());
  }
  return out;
}

}  // namespace sdsync::testing
