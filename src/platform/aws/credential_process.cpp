// credential_process: the profile's own command, run without a shell, its
// standard output read through a pipe within a time limit that covers the
// whole call, the command's exit included. Its output holds secrets, so no
// error text ever quotes it; its standard error is discarded for the same
// reason.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/aws/credentials_internal.h"
#include "platform/env/env.h"  // environ: the child inherits ours

namespace sdsync::aws {
namespace {

constexpr size_t kMaxOutput = 64 * 1024;

// Closes the descriptor when the scope ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// How the command starts: its own process group (so that the limit ends it
// and whatever it started), no descriptor of ours but the three standard
// ones (the service's sockets and files stay its own), and the signals a
// fresh process has: none blocked (the service blocks SIGINT and SIGTERM for
// its watcher), none ignored.
struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  explicit Spawn(int stdout_fd) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, reset;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&reset);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&reset, sig);
    posix_spawnattr_setsigdefault(&attr, &reset);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Spawn() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else word += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < command.size() && std::strchr("\"\\$`", command[i + 1])) {
        word += command[++i];
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      in_word = true;
      if (c == '"' || c == '\'') quote = c;
      else if (c == '\\' && i + 1 < command.size()) word += command[++i];
      else word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

Result<Credentials> CredentialsFromProcessOutput(const std::string& out, const std::string& source) {
  rapidjson::Document doc;
  if (Error e = ParseBoundedJson(out, &doc)) return e.WithMessage(source + ": output: " + e.message());
  if (doc.HasParseError() || !doc.IsObject()) return Error(ErrorKind::kDecode, source + ": output is not a JSON object");
  if (!doc.HasMember("Version") || !doc["Version"].IsInt() || doc["Version"].GetInt() != 1)
    return Error(ErrorKind::kDecode, source + ": output lacks \"Version\": 1");
  auto str = [&](const char* name) -> std::string {
    return doc.HasMember(name) && doc[name].IsString() ? doc[name].GetString() : "";
  };
  SigningKeys keys{str("AccessKeyId"), str("SecretAccessKey"), str("SessionToken")};
  if (keys.access_key_id.empty() || keys.secret_access_key.empty())
    return Error(ErrorKind::kDecode, source + ": output lacks AccessKeyId or SecretAccessKey");
  std::optional<TimePoint> expiration;
  if (std::string exp = str("Expiration"); !exp.empty()) {
    expiration = ParseIsoTime(exp);
    if (!expiration) return Error(ErrorKind::kDecode, source + ": unreadable Expiration");
  }
  return NewCredentials(source, std::move(keys), expiration);
}

Result<Credentials> ProcessCredentials(const std::string& command, const std::string& source,
                                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> argv_words = SplitCommandLine(command);
  if (argv_words.empty()) return Error(ErrorKind::kConfig, source + ": empty command");
  std::vector<char*> argv;
  for (std::string& w : argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(ErrorKind::kIo, source + ": pipe: " + std::strerror(errno));
  Fd read_end{fds[0]};
  Fd write_end{fds[1]};
  // Ours only: the command's end of the pipe stays blocking.
  ::fcntl(read_end.fd, F_SETFL, ::fcntl(read_end.fd, F_GETFL) | O_NONBLOCK);
  pid_t pid = -1;
  int rc = 0;
  {
    Spawn spawn(write_end.fd);
    rc = ::posix_spawnp(&pid, argv[0], &spawn.actions, &spawn.attr, argv.data(), environ);
  }
  if (rc != 0) return Error(ErrorKind::kIo, source + ": cannot run " + argv_words[0] + ": " + std::strerror(rc));
  ::close(write_end.fd);
  write_end.fd = -1;
  // The command's end, seen as its pidfd turning readable (the system call
  // itself: Debian 12's <sys/pidfd.h> lacks C linkage); without pidfds the
  // exit is looked for every 10 ms.
  Fd exit_fd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};

  std::string out;
  bool exited = false, eof = false, too_long = false;
  int status = 0;
  for (;;) {
    if (!exited) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      exited = r == pid || (r < 0 && errno != EINTR);
    }
    // What the pipe holds now. Once the exit was seen before this read, it
    // holds all the command wrote: a process the command started and left
    // behind, holding the pipe open, is not waited for.
    while (!eof && !too_long) {
      char buf[4096];
      const ssize_t got = ::read(read_end.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;  // EAGAIN: nothing more for now
      if (got == 0) eof = true;
      out.append(buf, static_cast<size_t>(got));
      too_long = out.size() > kMaxOutput;
    }
    if (exited || too_long) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2];
    nfds_t n = 0;
    if (!eof) p[n++] = {read_end.fd, POLLIN, 0};
    if (exit_fd.fd >= 0) p[n++] = {exit_fd.fd, POLLIN, 0};
    const auto wait = exit_fd.fd >= 0 ? left.count() : std::min<long>(left.count(), 10);
    ::poll(p, n, static_cast<int>(wait));  // whatever woke it, the loop looks again
  }
  if (!exited) {
    // The limit or the size cap: the command and its process group end here.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (too_long) return Error(ErrorKind::kRefused, source + ": output exceeds 64 KiB");
  if (!exited) {
    // An answer already whole is good whether or not the command ended.
    Result<Credentials> answer = CredentialsFromProcessOutput(out, source);
    if (answer.ok()) return answer;
    return Error(ErrorKind::kTimedOut,
                 source + ": " + argv_words[0] + (out.empty() ? " gave no answer" : " did not finish its answer") +
                     " within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                     " s");
  }
  if (WIFSIGNALED(status))
    return Error(ErrorKind::kIo, source + ": " + argv_words[0] + " ended by signal " + std::to_string(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0)
    return Error(ErrorKind::kIo,
                 source + ": " + argv_words[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
  return CredentialsFromProcessOutput(out, source);
}

}  // namespace sdsync::aws
