// The command line of the service: -config names the configuration file,
// whose path is checked before it is read; -debug turns on debug entries.
#pragma once

#include <string>

#include "platform/status/status.h"

namespace sdsync {

struct CommandLine {
  std::string config_path;
  bool debug = false;
  // -1: go on. 0 or 2: the command line ended the process's work (usage
  // asked for, or a bad option); the text is written already.
  int exit_status = -1;
};

// Defines -debug and -config on the process-wide option set and parses argv
// (argv[0] is the program name). The error is the path check's.
[[nodiscard]] Result<CommandLine> ParseFlags(int argc, char** argv);
[[nodiscard]] Error ValidateConfigPath(const std::string& path);

}  // namespace sdsync
