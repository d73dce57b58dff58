// The built binary's start-up: command-line errors and help (usage text,
// exit 2 or 0), and path or file failures (one plain log line, exit 1).
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config_decode.h"
#include "tests/support/support.h"

namespace sdsync {
namespace {

using testing::BinaryPath;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

// Tests compare this text for equality, so its white space counts: four spaces and a tab open a
// description, and -debug has an empty one, which leaves a line of white space alone.
std::string Usage() {
  return "Usage of " + BinaryPath() +
         ":\n"
         "  -config string\n"
         "    \tpath to config file (default \"./config.yml\")\n"
         "  -debug\n"
         "    \t\n";
}

// Relative paths in args, and the default ./config.yml, resolve against cwd, so a test's temporary
// directory decides which files the binary finds.
ProcessResult RunBinary(const std::string& cwd, std::vector<std::string> args) {
  ProcessOptions o;
  o.args = {BinaryPath()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.timeout = std::chrono::seconds(20);
  return RunProcess(o);
}

// The message of a single plain log line, or a description of what the
// output was instead.
std::string PlainMessage(const std::string& err) {
  // [^]* also matches line breaks, so a message of several lines, such as a list of YAML errors,
  // is captured whole. regex_match has to consume all of err, so text before the time stamp fails
  // the match.
  static const std::regex kLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^]*)\n$)");
  std::smatch m;
  if (!std::regex_match(err, m, kLine)) return "not one plain line: " + err;
  return m[1];
}

// Names are case-sensitive, and the message shows one dash and no value: --Config=a is reported as
// -Config. Three dashes are a syntax error rather than an unknown name.
TEST(CommandLine, BadOptionsPrintErrorAndUsage) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    std::string error;
  } kCases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--Config=a"}, "flag provided but not defined: -Config"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
  };
  for (const auto& c : kCases) {
    const ProcessResult r = RunBinary(dir.path(), c.args);
    EXPECT_EQ(r.exit_status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.error + "\n" + Usage()) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

// x.yml does not exist in the directory, so exit 0 also shows that help is answered before the
// configuration is looked for.
TEST(CommandLine, HelpPrintsUsageAndExitsZero) {
  TempDir dir;
  for (const char* arg : {"-h", "-help", "--h", "--help"}) {
    const ProcessResult r = RunBinary(dir.path(), {"-config", "x.yml", arg});
    EXPECT_EQ(r.exit_status, 0) << arg;
    EXPECT_EQ(r.err, Usage()) << arg;
    EXPECT_EQ(r.out, "") << arg;
  }
}

// The usage names argument zero exactly as invoked, also when it is empty.
TEST(CommandLine, UsageNamesArgumentZeroAsInvoked) {
  TempDir dir;
  for (const std::string argv0 : {"", "svc"}) {
    ProcessOptions o;
    // In bash -c the first word after the script becomes $0 and the next $1, so $0 is the binary
    // and $1 the name that exec -a passes as argument zero. For "svc" the usage must begin "Usage
    // of svc:".
    o.args = {"/bin/bash", "-c", "exec -a \"$1\" \"$0\" -h", BinaryPath(), argv0};
    o.cwd = dir.path();
    const ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.exit_status, 0) << argv0;
    EXPECT_TRUE(r.err.starts_with("Usage of " + argv0 + ":\n  -config string\n")) << argv0 << ": " << r.err;
  }
}

TEST(CommandLine, StartupFailuresWriteOnePlainLine) {
  TempDir dir;
  ::mkdir(dir.File("sub").c_str(), 0755);
  WriteFile(dir.File("empty.yml"), "");
  WriteFile(dir.File("comments.yml"), "# only\n# comments\n");
  WriteFile(dir.File("null.yml"), "~\n");
  // The length is given because the text holds NUL bytes, where a plain literal would be cut off.
  // The first byte, 0x89, cannot begin a UTF-8 sequence.
  WriteFile(dir.File("garbage.yml"), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  WriteFile(dir.File("big.yml"), std::string(10 * 1000 * 1000, 'a'));
  // The nesting is 100000 deep against the limit of 1000 in the expected message, yet the file
  // stays far below the size limit.
  WriteFile(dir.File("deep.yml"), "netbox: " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  WriteFile(dir.File("loop.yml"), "netbox: &n\n  key:\n    - *n\n");
  // A small file with a huge expansion: a holds ten items, and the nine entries b to j each merge
  // the one before ten times. Expanded in full, j would stand for 10^9 copies of a.
  std::string bomb = "a: &a {key: [{models: [x, x, x, x, x, x, x, x, x, x]}]}\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " {<<: [";
    // c - 1 is the previous letter, so b refers to *a and j to *i; the first reference goes
    // without a comma.
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *" : "*") + std::string(1, c - 1);
    bomb += "], fqdn: f}\n";
  }
  // The decoded section has to refer to the last entry, so that reading it pulls in the whole
  // chain.
  bomb += "netbox: *j\n";
  WriteFile(dir.File("bomb.yml"), bomb);
  // A quoted "true" is a string and 1 is an integer. Neither is taken as a bool, and both are
  // reported, so decoding goes on past the first error.
  WriteFile(dir.File("types.yml"), "netbox:\n  ssl: \"true\"\n  active: 1\n");
  WriteFile(dir.File("syntax.yml"), "netbox:\n  ssl: yes\n token: x\n");
  WriteFile(dir.File("netbox-options.yml"),
            "netbox:\n  fqdn: nb.example\n  filters: {limit: 5}\n  labels:\n    - {name: __address__, field: id}\n"
            "  address: ipv4\n");

  // The messages exclude the time stamp. Some argument forms need care: -debug takes no separate
  // value, so "false" ends the options and the default path is used; -config takes the next word
  // even if it starts with a dash; a value is split off at the first equals sign, so a=b.yml stays
  // whole.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      {{}, "stat ./config.yml: no such file or directory"},
      {{"-config="}, "stat : no such file or directory"},
      {{"-config", "sub"}, "'sub' is a directory, not a normal file"},
      {{"-config", "sub/"}, "'sub/' is a directory, not a normal file"},
      {{"-config", "empty.yml/x"}, "stat empty.yml/x: not a directory"},
      {{"-debug", "false", "-config", "empty.yml"}, "stat ./config.yml: no such file or directory"},
      {{"-config", "-debug"}, "stat -debug: no such file or directory"},
      {{"--config=a=b.yml"}, "stat a=b.yml: no such file or directory"},
      {{"-config", "empty.yml"}, "EOF"},
      {{"-config", "comments.yml"}, "EOF"},
      {{"-config", "null.yml"}, "yaml: the configuration document is empty"},
      {{"-config", "garbage.yml"}, "yaml: line 1: invalid leading UTF-8 octet"},
      {{"-config", "big.yml"}, "read big.yml: file is larger than 4194304 bytes"},
      {{"-config", "deep.yml"}, "yaml: line 1: exceeded max depth of 1000"},
      {{"-config", "loop.yml"}, "yaml: line 3: anchor 'n' value contains itself"},
      {{"-config", "bomb.yml"}, "yaml: document contains excessive aliasing"},
      {{"-config", "types.yml"},
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `true` into bool\n"
       "  line 3: cannot unmarshal !!int `1` into bool"},
      {{"-config", "syntax.yml"}, "yaml: line 3: did not find expected key"},
      // Checked before any source runs: no request goes out.
      {{"-config", "netbox-options.yml"},
       "yaml: unmarshal errors:\n  line 3: netbox.filters: \"limit\" is sent by the service itself: set netbox.page_size\n"
       "  line 5: netbox.labels: \"__address__\" is not a label name (letters, digits and _, not first a digit; of "
       "names starting with __ only __scheme__, __metrics_path__ and __param_<name>)\n"
       "  line 6: netbox.address: \"ipv4\" is not one of primary, primary4, primary6, oob"},
  };
  for (const auto& c : kCases) {
    const std::string name = c.args.empty() ? "(no arguments)" : c.args.back();
    // The status separates these failures from command-line errors, which exit with 2.
    const ProcessResult r = RunBinary(dir.path(), c.args);
    EXPECT_EQ(r.exit_status, 1) << name;
    EXPECT_EQ(PlainMessage(r.err), c.message) << name;
  }
}

// Run as an unprivileged user when the tests run as root, so that the
// permission check is real either way.
TEST(CommandLine, UnreadableFile) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string path = dir.File("secret.yml");
  WriteFile(path, "netbox: {}\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  ProcessOptions o;
  // Root passes permission checks whatever the mode, so the binary is started through setpriv
  // under another user id. The directory was opened to 0755 above so that this user can reach the
  // file.
  if (geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
    o.args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // Appended, not assigned: after setpriv's options the binary is the command to run, and without
  // them it is args[0] itself.
  o.args.insert(o.args.end(), {BinaryPath(), "-config", path});
  const ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 1);
  // The failure is reported for open, not stat, because stat needs no read permission on the file
  // itself.
  EXPECT_EQ(PlainMessage(r.err), "open " + path + ": permission denied");
}

TEST(CommandLine, ValidConfigurationStartsTheService) {
  TempDir dir;
  // The expression is quoted because a plain YAML value starting with * would be an alias. Neither
  // section switches its source on, so no inventory is fetched.
  WriteFile(dir.File("config.yml"), "s3: {cron: '* * * * *'}\nnetbox: {token: $T}\n");
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-debug", "-config=config.yml"}}) {
    const bool debug = !args.empty();
    ProcessOptions o;
    o.args = {BinaryPath()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = dir.path();
    // SIGKILL cannot be handled, so ending by it shows that the service was still running, and no
    // shutdown entry joins the output checked below.
    o.signal = SIGKILL;
    o.signal_when_err_contains = "Application started";
    const ProcessResult r = RunProcess(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL) << "exited on its own: " << r.err;
    // -debug adds entries at level debug only; the others stay as they are.
    std::string others;
    size_t debug_lines = 0;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("{\"level\":\"debug\",", 0) == 0) {
        ++debug_lines;
      } else {
        // getline drops the line end; it is put back so that the pattern below can demand a
        // complete, single entry.
        others += line + "\n";
      }
    }
    // Debug entries must be present with -debug and absent without it.
    EXPECT_EQ(debug_lines > 0, debug) << r.err;
    EXPECT_TRUE(std::regex_match(
        others, std::regex(R"(^\{"level":"info","msg":"Application started","time":"[^"]+"\}\n$)")))
        << r.err;
  }
}

}  // namespace
}  // namespace sdsync
