// credential_process: the profile's own command, run without a shell, its
// standard output read through a pipe within a time limit. Its output holds
// secrets, so no error text ever quotes it; its standard error is discarded
// for the same reason.
#include <fcntl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

Result<Credentials> ProcessCredentials(const std::string& command, const std::string& source,
                                       std::chrono::milliseconds limit) {
  std::vector<std::string> argv_words = SplitCommandLine(command);
  if (argv_words.empty()) return Error(ErrorKind::kConfig, source + ": empty command");
  std::vector<char*> argv;
  for (std::string& w : argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(ErrorKind::kIo, source + ": pipe: " + std::strerror(errno));
  Fd read_end{fds[0]};
  Fd write_end{fds[1]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error(ErrorKind::kIo, source + ": cannot run " + argv_words[0] + ": " + std::strerror(rc));
  ::close(write_end.fd);
  write_end.fd = -1;

  std::string out;
  bool timed_out = false, too_long = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // time-out is caught at the top
    char buf[4096];
    ssize_t got = ::read(read_end.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
    if (out.size() > kMaxOutput) {
      too_long = true;
      break;
    }
  }
  if (timed_out || too_long) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    return Error(ErrorKind::kTimedOut,
                 source + ": " + argv_words[0] + " gave no answer within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
  if (too_long) return Error(ErrorKind::kRefused, source + ": output exceeds 64 KiB");
  if (WIFSIGNALED(status))
    return Error(ErrorKind::kIo, source + ": " + argv_words[0] + " ended by signal " + std::to_string(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0)
    return Error(ErrorKind::kIo,
                 source + ": " + argv_words[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));

  rapidjson::Document doc;
  doc.Parse(out.data(), out.size());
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

}  // namespace sdsync::aws
