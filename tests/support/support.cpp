/*
 * Gives tests temporary files, captured logs, child processes and plain HTTP exchanges over
 * loopback. TempRoot first points TMPDIR at a directory of the test process, so the temporary
 * files made later land inside it. RunProcess and ServerProcess start children through Spawn, each
 * in a process group of its own; the first collects output until the end, the second waits for a
 * line with a port. Service forks by itself and sends stderr to a file that the test polls.
 * Objects that hold a child, descriptor or directory release it in their destructor.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace sdsync::testing {

namespace {

// mkdtemp replaces the six X in place, so tmpl holds the real name afterwards.
std::string MakeTempDir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Errors go into ec instead of being thrown, because destructors call this.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is changed before the iterator moves on, since that step opens the directory to
    // descend into it.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path, ec);
}

// All that a test process and its children put under TMPDIR lands in one
// directory of the process, removed when its tests end: also what a death
// test's child made (it ends without running destructors; the marker tells
// it to use its parent's directory) and what a fake killed by SIGKILL left.
class TempRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    static constexpr char kMarker[] = "SDSYNC_TEST_TEMP_ROOT";
    const char* inherited = std::getenv(kMarker);
    const char* tmpdir = std::getenv("TMPDIR");
    // TMPDIR must still equal the marker: a process whose TMPDIR was changed on purpose makes a
    // directory of its own. On this early return path_ stays empty, which tells TearDown to leave
    // the parent's directory alone.
    if (inherited && tmpdir && std::string_view(inherited) == tmpdir) return;
    path_ = MakeTempDir("sdsync-run-");
    // Children that give up root write here too, as in /tmp.
    ::chmod(path_.c_str(), 01777);
    ::setenv("TMPDIR", path_.c_str(), 1);
    ::setenv(kMarker, path_.c_str(), 1);
  }
  void TearDown() override {
    if (!path_.empty()) RemoveTree(path_);
  }

 private:
  std::string path_;
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kTempRoot = ::testing::AddGlobalTestEnvironment(new TempRoot);

}  // namespace

TempDir::TempDir() : path_(MakeTempDir("sdsync-test-")) {}

TempDir::~TempDir() { RemoveTree(path_); }

// A file that cannot be opened reads as an empty string. WaitForErr relies on this, as it may poll
// before the child has created its file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes one byte after each match, so overlapping ones count: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Returns the value of the first line that starts with series and a space; the space keeps "jobs"
// from matching "jobs_total 3". Without such a line the result is NaN, which equals no number, so
// a comparison with an expected value fails.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return std::nan("");
}

LogCapture::LogCapture() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sdsync-log-XXXXXX").string();
  fd_ = mkstemp(tmpl.data());
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  SetLogOutputForTest(fd_);
}

LogCapture::~LogCapture() {
  // Logging goes back to stderr before the file is closed, or later entries would be written to a
  // closed or reused descriptor.
  SetLogOutputForTest(2);
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string LogCapture::Text() const { return ReadFile(path_); }

// Takes the text after the first "msg":" of each line and undoes its JSON escapes; lines without
// that key are skipped.
std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> msgs;
  std::istringstream in(Text());
  std::string line;
  const std::string key = "\"msg\":\"";
  while (std::getline(in, line)) {
    size_t p = line.find(key);
    if (p == std::string::npos) continue;
    std::string m;
    for (size_t i = p + key.size(); i < line.size() && line[i] != '"'; ++i) {
      // A backslash is consumed together with the byte after it, so an escaped quote does not end
      // the message.
      if (line[i] == '\\' && i + 1 < line.size()) {
        char c = line[++i];
        if (c == 'n') m += '\n';
        else if (c == 't') m += '\t';
        else if (c == 'r') m += '\r';
        else if (c == 'u' && i + 4 < line.size()) {
          const unsigned long v = std::stoul(line.substr(i + 1, 4), nullptr, 16);
          i += 4;
          if (v < 0x80) m += static_cast<char>(v);
          else m += "\\u" + line.substr(i - 3, 4);
        } else m += c;
      } else {
        m += line[i];
      }
    }
    msgs.push_back(m);
  }
  return msgs;
}

std::string BinaryPath() { return SDSYNC_BINARY; }
std::string SourceDir() { return SDSYNC_SOURCE_DIR; }

namespace {

// Without O_NONBLOCK, Drain would block on a pipe that is open but empty, and its callers could
// not keep their time limits.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available on fd into out; returns false at end of file.
bool Drain(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    // Nothing to read just now, or an interrupted call, leaves the pipe open for another try;
    // other errors count as its end.
    return errno == EAGAIN || errno == EINTR;
  }
}

// The child gets copies of out_fd and err_fd. The caller has to close its own write ends of the
// pipes, or it never sees their end.
pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::vector<std::string>& unset_env, const std::string& cwd, int out_fd,
            int err_fd) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Makes the child leader of a new group, so that a signal to -pid also reaches the processes
    // it starts.
    setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Unsetting comes first, so a name given in both unset_env and env ends up set.
    for (const auto& name : unset_env) unsetenv(name.c_str());
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Signals blocked or ignored by the test runner must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and the failure shows as status 127.
    _exit(127);
  }
  return pid;
}

}  // namespace

// Reads both pipes in one loop, because a child blocked on a full stderr pipe would never finish
// while only stdout was being read.
ProcessResult RunProcess(const ProcessOptions& o) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = Spawn(o.args, o.env, o.unset_env, o.cwd, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  SetNonBlocking(out_pipe[0]);
  SetNonBlocking(err_pipe[0]);

  ProcessResult r;
  const auto start = std::chrono::steady_clock::now();
  bool signalled = false, out_open = true, err_open = true;
  int status = 0;
  bool exited = false;
  while (true) {
    if (out_open) out_open = Drain(out_pipe[0], r.out);
    if (err_open) err_open = Drain(err_pipe[0], r.err);
    if (!exited) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    // Exit alone is not enough: output may still be in the pipes, or a grandchild may hold them
    // open, in which case the loop goes on until the timeout.
    if (exited && !out_open && !err_open) break;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The signal is sent once, after the delay has passed and the given text has appeared on
    // stderr; an empty text leaves only the delay.
    if (!signalled && o.signal != 0 && elapsed >= o.signal_after &&
        (o.signal_when_err_contains.empty() || r.err.find(o.signal_when_err_contains) != std::string::npos)) {
      kill(pid, o.signal);
      signalled = true;
    }
    if (elapsed > o.timeout) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      // A child already reaped above must not be waited for again. The drains that follow pick up
      // what was written before the kill.
      if (!exited) waitpid(pid, &status, 0);
      exited = true;
      Drain(out_pipe[0], r.out);
      Drain(err_pipe[0], r.err);
      break;
    }
    // Waits at most 10 ms, so that exit, signal and timeout are checked even while the child is
    // silent.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    ::poll(fds, 2, 10);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // After a timeout exit_status keeps its default, even if the child itself had exited and only
  // its pipes stayed open.
  if (!r.timed_out && WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it took. The socket
// is closed again, so the port is not reserved for the caller; HeldPort keeps one occupied.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

HeldPort::HeldPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The destructor does not run for a constructor that throws, so the socket has to be closed
    // here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot hold a loopback port");
  }
  address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

HeldPort::~HeldPort() { ::close(fd_); }

// Keeps a service off the machine's own settings: HOME and the AWS files point into dir, the
// lookup of instance metadata is off and proxies are bypassed.
std::map<std::string, std::string> ServiceEnv(const TempDir& dir, const std::string& netbox_token) {
  return {{"NB_TOKEN", netbox_token},
          {"HOME", dir.path()},
          {"AWS_CONFIG_FILE", dir.File("none")},
          {"AWS_SHARED_CREDENTIALS_FILE", dir.File("none")},
          {"AWS_EC2_METADATA_DISABLED", "true"},
          {"NO_PROXY", "*"},
          {"TZ", "UTC"}};
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  int out_pipe[2];
  if (pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = Spawn(args, env, {}, "", out_pipe[1], 2);
  ::close(out_pipe[1]);
  SetNonBlocking(out_pipe[0]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ends with the first full line, with the end of the child's stdout or after 20 s; the last two
  // lead to the exception below.
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_pipe[0], POLLIN, 0};
    ::poll(&p, 1, 50);
    if (!Drain(out_pipe[0], out)) break;
  }
  ::close(out_pipe[0]);
  if (out.find('\n') == std::string::npos) {
    // Needed because a throwing constructor skips the destructor, which would leave the child
    // running.
    Stop();
    throw std::runtime_error("server did not start: " + args.front());
  }
  port_ = std::stoi(out.substr(0, out.find('\n')));
}

ServerProcess::~ServerProcess() { Stop(); }

// Can be called again, since pid_ becomes -1 once the child is reaped.
void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  // The group is signalled first, then the child by itself, in case it has not yet reached
  // setpgid.
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  int status;
  // 100 tries 20 ms apart give the child about 2 s to clean up before SIGKILL, which cannot be
  // ignored, makes the blocking wait short.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Unlike a child from Spawn, this one stays in the test's process group and shares its stdin and
// stdout; only stderr is redirected.
Service::Service(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::string& err_path)
    : err_path_(err_path) {
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

Service::~Service() {
  // Once Wait has reaped the child its pid may belong to another process, so it must not be
  // signalled any more.
  if (pid_ > 0 && !done_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

// Reads the whole file again every 10 ms, so text written before the call counts too.
bool Service::WaitForErr(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ReadFile(err_path_).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Service::Signal(int sig) { kill(pid_, sig); }

int Service::Wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      done_ = true;
      // A death by signal is reported as 128 plus its number, as shells do: SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running at the limit. done_ stays false, so the destructor will kill and reap the child.
  return -1;
}

// One request on a fresh connection, read until the server closes it
// (bounded by a 5 s receive timeout).
Response Send(int port, const std::string& request, bool v6) {
  // Returned with its default values when the connection fails or the answer is not a complete
  // HTTP/1.1 head.
  Response r;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return r;
  }
  for (size_t off = 0; off < request.size();) {
    // send may take only part of the data, so off tracks the progress. MSG_NOSIGNAL turns a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before reading it all
    off += static_cast<size_t>(n);
  }
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  // "HTTP/1.1 " has 9 characters, so the status is the three after it: 404 in "HTTP/1.1 404 Not
  // Found". The body starts after the 4 bytes of the blank line.
  r.status = std::stoi(all.substr(9, 3));
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

// Asks the server to close the connection, as Send otherwise reads on until its timeout.
std::string HttpRequest(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

}  // namespace sdsync::testing
