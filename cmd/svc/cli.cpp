// The command line of the service, defined and parsed in one place; main
// decides what each outcome means for the process.
#include "cmd/svc/cli.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/flags/flags.h"

namespace sdsync {

Result<CommandLine> ParseFlags(int argc, char** argv) {
  flags::FlagSet& set = flags::CommandLine();
  const bool* debug = set.Bool("debug", false, "");
  const std::string* path = set.String("config", "./config.yml", "path to config file");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result<CommandLine> r;
  if (const Error e = set.Parse(args)) {
    r.value.exit_status = e.Is(ErrorKind::kUsage) ? 0 : 2;
    return r;
  }
  r.value.config_path = *path;
  r.value.debug = *debug;
  r.error = ValidateConfigPath(r.value.config_path);
  return r;
}

Error ValidateConfigPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error(ErrorKind::kConfig, "'" + path + "' is a directory, not a normal file");
  return Ok();
}

}  // namespace sdsync
