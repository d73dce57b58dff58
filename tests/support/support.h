// Shared test helpers: temporary directories, capturing the logs, and
// running the built binary as a child process.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace sdsync::testing {

// A fresh directory removed (with its content) at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// How often what occurs in text (overlaps included).
size_t Count(const std::string& text, const std::string& what);
void WriteFile(const std::string& path, const std::string& content);
// The value of one series (name and labels, written as exposed) in an
// exposition text; NaN when it is absent.
double Sample(const std::string& text, const std::string& series);

// Sends both logs to a temporary file while alive and restores stderr after.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const;
  // The "msg" values of the structured lines, in order (JSON-unescaped for
  // the common escapes only; compare against plain texts).
  std::vector<std::string> Messages() const;

 private:
  int fd_;
  std::string path_;
};

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal or timed out
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> args;  // args[0] is the program
  std::map<std::string, std::string> env;  // added to / overriding the environment
  std::vector<std::string> unset_env;
  std::string cwd;
  std::chrono::milliseconds timeout{20000};
  // When set, after this delay send signal (then keep waiting for exit).
  std::chrono::milliseconds signal_after{0};
  int signal = 0;
  // When set, signal only once stderr contains this text (checked while waiting).
  std::string signal_when_err_contains;
};

ProcessResult RunProcess(const ProcessOptions& options);

// Path of the built binary and of the source tree.
std::string BinaryPath();
std::string SourceDir();

// A child with stderr in a file, so signals can be sent while it runs.
// Killed at destruction unless Wait saw it end.
class Service {
 public:
  Service(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& err_path);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  bool WaitForErr(const std::string& text, std::chrono::milliseconds limit);
  void Signal(int sig);
  // Exit status (128 + signal when killed), or -1 when it did not end
  // within limit.
  int Wait(std::chrono::milliseconds limit);
  int pid() const { return pid_; }

 private:
  std::string err_path_;
  int pid_ = -1;
  bool done_ = false;
};

// One raw HTTP exchange on a fresh loopback connection (127.0.0.1, or ::1
// when v6), read until the server closes it (5 s receive timeout).
struct Response {
  int status = 0;  // 0: no status line came back
  std::string head;
  std::string body;
};
Response Send(int port, const std::string& request, bool v6 = false);
// A GET with "Connection: close".
std::string HttpRequest(const std::string& method, const std::string& path);

// A free TCP port on 127.0.0.1 (bound then released).
int FreePort();

// A TCP port on 127.0.0.1 that this process listens on, so that nothing
// else can bind it, until destroyed.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// The environment of the built service under test: the NetBox token as
// NB_TOKEN, AWS settings that reach no cloud, no proxy, UTC.
std::map<std::string, std::string> ServiceEnv(const TempDir& dir, const std::string& netbox_token);

// A server process (one of the fakes) that the test starts and stops. The
// server must print its port as the first line on stdout; the constructor
// waits for it (bounded).
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, std::map<std::string, std::string> env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  int port() const { return port_; }
  void Stop();

 private:
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace sdsync::testing
