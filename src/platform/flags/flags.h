// Command-line options: a set of named boolean and text options, parsed with
// one or two leading hyphens, with a generated usage listing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace sdsync::flags {

class FlagSet {
 public:
  // name appears in the usage's first line ("Usage of <name>:"); an empty
  // name gives "Usage:", unless the set is a program's own command line,
  // whose argument zero is shown even when empty.
  explicit FlagSet(std::string name, bool program = false);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // The returned pointers stay valid for the life of the set.
  bool* Bool(const std::string& name, bool value, const std::string& usage);
  std::string* String(const std::string& name, const std::string& value, const std::string& usage);

  // args excludes the program name. On a bad option the error line and the
  // usage go to the output and a kConfig error is returned; for -h the usage
  // alone, and a kUsage error. The caller decides the exit.
  Error Parse(const std::vector<std::string>& args);

  // Arguments left after the first non-option.
  const std::vector<std::string>& Args() const { return rest_; }
  std::string Usage() const;
  // Where the usage and error lines go (default: standard error). -1 keeps
  // them in memory only; Output() returns what was kept.
  void SetOutput(int fd) { fd_ = fd; }
  const std::string& Output() const { return captured_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_value;
    bool is_bool = false;
    bool bool_value = false;
    std::string string_value;
  };

  Flag& Define(const std::string& name, const std::string& usage);
  Error Fail(std::string message);
  void Write(std::string_view text);

  std::string name_;
  bool program_;
  std::map<std::string, std::unique_ptr<Flag>> formal_;  // sorted by name
  std::vector<std::string> rest_;
  int fd_ = 2;
  std::string captured_;
};

// The process-wide set, named after argument zero as the process was
// invoked.
FlagSet& CommandLine();

// Double-quoted text: quote and backslash escaped, non-printable
// characters and bytes of invalid UTF-8 as escapes.
std::string Quote(std::string_view s);

}  // namespace sdsync::flags
