// The command line of the service: -config names the configuration file,
// whose path is checked before it is read.
#include <sys/stat.h>

#include <cerrno>

#include "config/config.h"
#include "platform/flags/flags.h"

namespace sdsync {

Result<std::string> ParseFlags(flags::FlagSet& flags, int argc, char** argv) {
  std::string* path = flags.String("config", "./config.yml", "path to config file");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  flags.Parse(args);
  Result<std::string> r;
  r.value = *path;
  r.error = ValidateConfigPath(r.value);
  return r;
}

Error ValidateConfigPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error("'" + path + "' is a directory, not a normal file");
  return Error();
}

}  // namespace sdsync
