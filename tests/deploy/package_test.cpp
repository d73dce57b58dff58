// The Debian package as an operator gets it: built with cpack from the Release
// tree the README names (build/), its file list, control fields, documents and
// lintian's verdict, the binary and unit it ships; and cpack's refusal to
// package a sanitizer or fuzzer build.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_decode.h"
#include "platform/yaml/yaml.h"
#include "tests/support/support.h"

namespace sdsync::testing {
namespace {

namespace fs = std::filesystem;

// Returns the first executable match in PATH order, or an empty string when there is none; callers
// must test for that before they run the result. With PATH unset, /usr/bin and /bin are searched.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The first element of args is the program. A failing tool is not reported here: the caller checks
// exit_status, and passes a longer timeout where two minutes may not do, as for the compile and
// lintian.
ProcessResult RunTool(std::vector<std::string> args, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  ProcessOptions o;
  o.args = std::move(args);
  o.timeout = timeout;
  return RunProcess(o);
}

// Used as the message of assertions. The time-out mark tells a tool that was cut off from one that
// failed by itself.
std::string Describe(const ProcessResult& r) {
  return "exit " + std::to_string(r.exit_status) + (r.timed_out ? " (timed out)" : "") +
         "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// The Release tree of README's packaging steps, which scripts/demo and
// scripts/test build too (configured as they do when it is new).
std::string ReleaseDir() { return SourceDir() + "/build"; }

// Serializes the test processes that configure, build and package build/.
class DirLock {
 public:
  // The lock file lies in dir, so dir must exist first. LOCK_EX blocks until the process that
  // holds the lock gives it up.
  explicit DirLock(const std::string& dir) : fd_(::open((dir + "/.package-test.lock").c_str(), O_CREAT | O_RDWR, 0644)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DirLock() {
    // Closing the descriptor gives up the flock, so no explicit unlock is needed. The file itself
    // stays for the next process to open.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and could end the lock while the other
  // object still counts on it.
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

// The package is built once per test process: the Release binary, then cpack
// in that tree, as README says.
class PackageTest : public ::testing::Test {
 protected:
  // A failed ASSERT merely returns from this function. If that happens before the package is
  // found, debs_ stays empty, which SetUp turns into a failure of the test.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string cmake = FindOnPath("cmake");
    const std::string cpack = FindOnPath("cpack");
    ASSERT_FALSE(cmake.empty()) << "cmake not on PATH";
    ASSERT_FALSE(cpack.empty()) << "cpack not on PATH";
    const std::string build = ReleaseDir();
    // Must come before DirLock, whose lock file is created in this directory. An existing
    // directory is no error.
    fs::create_directories(build);
    ProcessResult r;
    {
      // Held over configure, build and cpack, which all work on build/. It ends with this block,
      // since the steps after it touch just this process' own temporary directory.
      DirLock lock(build);
      // A tree that already has a cache keeps the options it was configured with; the ones given
      // here apply to a new tree.
      if (!fs::exists(build + "/CMakeCache.txt")) {
        r = RunTool({cmake, "-S", SourceDir(), "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DSDSYNC_TESTS=OFF"});
        ASSERT_EQ(r.exit_status, 0) << Describe(r);
      }
      // Runs for an existing tree too, so that the packaged binary matches the current sources. A
      // full compile can outlast the default timeout, hence 250 s.
      r = RunTool({cmake, "--build", build, "-j2", "--target", "sdsync"}, std::chrono::seconds(250));
      ASSERT_EQ(r.exit_status, 0) << Describe(r);
      // Both -B and the prefix point at the temporary directory, so a package left in build/ by an
      // earlier cpack run cannot be taken for this one.
      r = RunTool({cpack, "-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", dir_->path(), "-D",
                   "CPACK_OUTPUT_FILE_PREFIX=" + dir_->path()});
      ASSERT_EQ(r.exit_status, 0) << Describe(r);
    }
    // Looks at the top level alone, so a copy in a working directory that cpack leaves below it is
    // not counted.
    for (const auto& e : fs::directory_iterator(dir_->path())) {
      if (e.path().extension() == ".deb") debs_.push_back(e.path().string());
    }
    // Here r is still the cpack run, so the message shows what cpack said.
    ASSERT_EQ(debs_.size(), 1u) << Describe(r);
    root_ = dir_->File("root");
    fs::create_directory(root_);
    // Unpacks the files without installing the package or running its scripts. From here on root_
    // stands for "/": the installed /usr/bin/sdsync is root_ + "/usr/bin/sdsync".
    r = RunTool({"/usr/bin/dpkg-deb", "-x", debs_[0], root_});
    ASSERT_EQ(r.exit_status, 0) << Describe(r);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    // Needed when the suite is set up again in the same process, as with --gtest_repeat: a
    // leftover entry would make two packages and fail the count.
    debs_.clear();
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
    // debs_[0] without a check of their own.
    if (debs_.size() != 1) GTEST_FAIL() << "package was not built";
  }

  // Static because gtest makes a new fixture object for each test, while the package is built once
  // and shared.
  static TempDir* dir_;
  static std::vector<std::string> debs_;
  static std::string root_;
};

TempDir* PackageTest::dir_ = nullptr;
std::vector<std::string> PackageTest::debs_;
std::string PackageTest::root_;

TEST_F(PackageTest, ShipsEachFileAtItsPlaceWithItsMode) {
  const ProcessResult r = RunTool({"/usr/bin/dpkg-deb", "-c", debs_[0]});
  ASSERT_EQ(r.exit_status, 0) << Describe(r);
  struct Entry {
    const char* path;
    const char* mode;
  };
  // The list must be complete, as the number of files is compared with it below: a file added to
  // the package needs a row here. Paths begin with "./" as dpkg-deb prints them.
  const Entry want[] = {
      {"./usr/bin/sdsync", "-rwxr-xr-x"},
      {"./lib/systemd/system/sdsync.service", "-rw-r--r--"},
      {"./etc/sdsync/config.yml", "-rw-r--r--"},
      {"./etc/default/sdsync", "-rw-------"},  // holds secrets
      {"./usr/share/man/man1/sdsync.1.gz", "-rw-r--r--"},
      {"./usr/share/doc/sdsync/copyright", "-rw-r--r--"},
      {"./usr/share/doc/sdsync/changelog.Debian.gz", "-rw-r--r--"},
      {"./usr/share/doc/sdsync/README.md.gz", "-rw-r--r--"},
      {"./usr/share/doc/sdsync/examples/alerts.yml", "-rw-r--r--"},
  };
  for (const Entry& e : want) {
    // Matches a whole listing line: mode, owner, size, date, time, path. Dots in the path are
    // escaped, so "sdsync.1.gz" becomes "sdsync\.1\.gz" and no other character can stand in their
    // place.
    const std::regex line("(^|\n)" + std::string(e.mode) + " root/root +[0-9]+ [-0-9]+ [0-9:]+ " +
                          std::regex_replace(e.path, std::regex(R"([.])"), R"(\.)") + "(\n|$)");
    EXPECT_TRUE(std::regex_search(r.out, line)) << e.path << " " << e.mode << " missing in:\n" << r.out;
  }
  int files = 0;
  std::stringstream lines(r.out);
  // Regular files have a mode that begins with "-", directories one with "d"; each match adds 1.
  // With every row found above, an equal count means that nothing else is shipped.
  for (std::string l; std::getline(lines, l);) files += l.rfind("-", 0) == 0;
  EXPECT_EQ(files, static_cast<int>(std::size(want))) << r.out;
}

TEST_F(PackageTest, ControlDeclaresRuntimeLibrariesConffilesAndScripts) {
  // Asked for two fields, dpkg-deb prints each with its name in front, which the patterns below
  // rely on.
  ProcessResult r = RunTool({"/usr/bin/dpkg-deb", "-f", debs_[0], "Package", "Depends"});
  ASSERT_EQ(r.exit_status, 0) << Describe(r);
  EXPECT_NE(r.out.find("Package: sdsync\n"), std::string::npos) << r.out;
  for (const char* dep : {"libyaml-0-2", "libcurl4", "libssl3", "zlib1g", "libpugixml1v5", "libmicrohttpd12", "libsimdjson14", "libstdc++6",
                          "adduser"}) {
    // The name must be followed by " (", a comma or the end of the line, so "libcurl4" is not
    // satisfied by "libcurl4-openssl-dev". The plus signs of libstdc++6 are escaped, as they would
    // be repetition marks.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("Depends: (.*, )?") +
                                                    std::regex_replace(dep, std::regex(R"([+])"), R"(\+)") +
                                                    "( \\(|,|\n|$)")))
        << dep << " not in " << r.out;
  }
  // Library dependencies come from dpkg-shlibdeps, with the least versions
  // the binary's symbols need.
  for (const char* dep : {"libc6", "libstdc\\+\\+6", "libcurl4", "libssl3"}) {
    // The names go into the pattern as they are, which is why libstdc++6 is written with its
    // escapes in the list.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("(: |, )") + dep + R"( \(>= [^)]+\))")))
        << dep << " without a version in " << r.out;
  }
  // Each library the binary links directly must belong to a declared
  // package; a sanitizer runtime would not.
  const std::string depends = r.out.substr(r.out.find("Depends: "));
  const std::string bin = root_ + "/usr/bin/sdsync";
  // readelf names just the libraries the binary asks for itself, but not where they are; ldd gives
  // paths, but also lists libraries of libraries. The loop takes the names from the first and
  // looks up their paths in the second.
  const ProcessResult elf = RunTool({"/usr/bin/readelf", "-d", bin});
  const ProcessResult ldd = RunTool({"/usr/bin/ldd", bin});
  ASSERT_EQ(elf.exit_status, 0) << Describe(elf);
  ASSERT_EQ(ldd.exit_status, 0) << Describe(ldd);
  const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  int checked = 0;
  for (std::sregex_iterator it(elf.out.begin(), elf.out.end(), needed), end; it != end; ++it) {
    const std::string soname = (*it)[1];
    std::smatch m;
    // Turns a soname into its path: "libssl.so.3" is escaped to "libssl\.so\.3" and the text after
    // " => " up to the next blank is captured. The leading tab ties the match to the start of the
    // name.
    ASSERT_TRUE(std::regex_search(ldd.out, m, std::regex("\t" + std::regex_replace(soname, std::regex(R"([.+])"), R"(\$&)") +
                                                         R"( => (\S+))")))
        << soname << " not resolved:\n" << ldd.out;
    ProcessResult owner = RunTool({"/usr/bin/dpkg", "-S", m[1].str()});
    // On a system where /lib is a link to /usr/lib, ldd may print /lib/... while the package
    // database records /usr/lib/..., so the lookup is tried again with /usr in front.
    if (owner.exit_status != 0) owner = RunTool({"/usr/bin/dpkg", "-S", "/usr" + m[1].str()});
    ASSERT_EQ(owner.exit_status, 0) << soname << ": " << Describe(owner);
    // dpkg -S prints "package:arch: path" or "package: path"; the text before the first colon is
    // the name in both cases.
    const std::string pkg = owner.out.substr(0, owner.out.find(':'));
    EXPECT_TRUE(std::regex_search(depends, std::regex("(: |, )" + std::regex_replace(pkg, std::regex(R"([.+])"), R"(\$&)") +
                                                      "( \\(|,|\n|$)")))
        << soname << " comes from " << pkg << ", not declared in " << depends;
    ++checked;
  }
  // Keeps the loop from passing with nothing checked, should the readelf output no longer fit the
  // pattern.
  EXPECT_GE(checked, 5) << elf.out;

  const std::string control = dir_->File("control");
  r = RunTool({"/usr/bin/dpkg-deb", "-e", debs_[0], control});
  ASSERT_EQ(r.exit_status, 0) << Describe(r);
  // Compared as a whole, so a missing, extra or reordered entry fails. dpkg keeps an operator's
  // changes to the files listed here on an upgrade.
  EXPECT_EQ(ReadFile(control + "/conffiles"), "/etc/sdsync/config.yml\n/etc/default/sdsync\n");
  // dpkg executes these scripts itself, so they need their execute bit in the control archive.
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_EQ(::access((control + "/" + script).c_str(), X_OK), 0) << script;
  }
  EXPECT_NE(ReadFile(control + "/postinst").find("adduser --system"), std::string::npos);
}

TEST_F(PackageTest, ShippedBinaryPrintsUsage) {
  const std::string bin = root_ + "/usr/bin/sdsync";
  const ProcessResult r = RunTool({bin, "-h"}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_status, 0) << Describe(r);
  EXPECT_EQ(r.out, "");
  // Only the beginning is fixed: the usage text names the program by the path it was started with,
  // and later options may change freely. It goes to stderr, with stdout empty and status 0.
  EXPECT_EQ(r.err.rfind("Usage of " + bin + ":\n  -config string\n", 0), 0u) << r.err;
}

// The shipped configuration has both sources off: the service must accept it,
// start, and end cleanly on SIGTERM as systemd stops it.
TEST_F(PackageTest, ShippedConfigStartsAndStopsOnSigterm) {
  ProcessOptions o;
  o.args = {root_ + "/usr/bin/sdsync", "-config", root_ + "/etc/sdsync/config.yml"};
  o.signal = SIGTERM;
  // The signal is tied to a log line and not to a delay: a SIGTERM that arrives before the service
  // handles it would end the process by default action, without the shutdown message checked
  // below.
  o.signal_when_err_contains = "Application started";
  o.timeout = std::chrono::seconds(30);
  const ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 0) << Describe(r);
  EXPECT_NE(r.err.find("\"msg\":\"Application started\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"msg\":\"Application gracefully shutdown\""), std::string::npos) << r.err;
}

TEST_F(PackageTest, UnitRunsTheShippedBinaryOnTheShippedConfig) {
  const std::string unit = ReadFile(root_ + "/lib/systemd/system/sdsync.service");
  std::smatch m;
  // Group 1 is the line start, 2 the program, 3 the configuration. Both are absolute paths on the
  // installed system, so root_ goes in front. The match refers into unit, which must stay
  // unchanged while m is used.
  ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"((^|\n)ExecStart=(\S+) -config (\S+)\n)"))) << unit;
  EXPECT_TRUE(fs::exists(root_ + m[2].str())) << m[2];
  EXPECT_TRUE(fs::exists(root_ + m[3].str())) << m[3];
  // The "-" before the path is required by the pattern: with it systemd starts the service even if
  // the file is absent.
  ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"((^|\n)EnvironmentFile=-(\S+)\n)"))) << unit;
  EXPECT_TRUE(fs::exists(root_ + m[2].str())) << m[2];
  // Secrets belong in the environment file, never in the unit.
  EXPECT_FALSE(std::regex_search(unit, std::regex(R"((^|\n)Environment=)"))) << unit;
  for (const char* line : {"Type=simple", "User=sdsync", "Restart=on-failure", "KillSignal=SIGTERM",
                           "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                           // systemctl reload: the service reads its configuration file again.
                           "ExecReload=/bin/kill -HUP $MAINPID"}) {
    // The newlines on both sides demand a whole line, so a commented-out setting or a longer value
    // does not count.
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  // The stop timeout must outlast the 2 s shutdown wait plus the 5 s write drain.
  ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"(\nTimeoutStopSec=([0-9]+)s\n)"))) << unit;
  // 2 s and 5 s make 7, and the comparison is strict, so 8 is the least value accepted.
  EXPECT_GT(std::stoi(m[1]), 7);
  // The directory the example configuration writes to must be writable under ProtectSystem=strict.
  ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"(\nReadWritePaths=(\S+)\n)"))) << unit;
  const std::string config = ReadFile(root_ + "/etc/sdsync/config.yml");
  // The slash makes the match end at a directory boundary: a writable /a/b fits "path: /a/b/c" but
  // not "path: /a/bc".
  EXPECT_NE(config.find("path: " + m[1].str() + "/"), std::string::npos) << m[1];
}

TEST_F(PackageTest, UnitPassesSystemdVerify) {
  const std::string analyze = FindOnPath("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze not installed";
  // Verify the shipped unit, pointed at the extracted binary since the
  // package is not installed here.
  std::string unit = ReadFile(root_ + "/lib/systemd/system/sdsync.service");
  const std::string exec = "ExecStart=/usr/bin/sdsync ";
  const size_t at = unit.find(exec);
  ASSERT_NE(at, std::string::npos);
  // systemd-analyze also checks that the command exists and is executable, which /usr/bin/sdsync
  // need not be on the test machine. The blank at the end of the searched text limits the match to
  // exactly this program name.
  unit.replace(at, exec.size(), "ExecStart=" + root_ + "/usr/bin/sdsync ");
  const std::string dir = dir_->File("unit");
  fs::create_directory(dir);
  WriteFile(dir + "/sdsync.service", unit);
  const ProcessResult r = RunTool({analyze, "verify", "--man=no", dir + "/sdsync.service"}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_status, 0) << Describe(r);
  // Warnings can be printed without a failing status, so stderr must be empty as well.
  EXPECT_EQ(r.err, "") << r.err;
}

// Commented-out keys ("  # select: no", "#metrics:", "#   - {name: x}")
// made live, so that a file's key set includes the keys it only shows.
std::string Uncommented(const std::string& yml) {
  // Keeps line start, indent and the text after "#" with at most one blank: "  # select: no"
  // becomes "  select: no". Prose stays a comment unless its first word is lower-case and directly
  // followed by a colon, so such prose must be avoided in the configuration files. The lookahead
  // leaves the newline unconsumed, so that the next line can match too.
  return std::regex_replace(yml, std::regex(R"((^|\n)([ ]*)# ?([ ]*(- )?\{?[a-z_0-9]+:( [^\n]*)?)(?=\n|$))"), "$1$2$3");
}

// Every key path of a YAML file, lists written "[]": "s3.key[].folder".
std::set<std::string> KeyPaths(const std::string& yml) {
  std::set<std::string> paths;
  Result<yaml::Document> doc = yaml::Parse(yml);
  EXPECT_TRUE(doc.ok()) << doc.error.message();
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded above and
  // an empty set returned.
  if (!doc.ok()) return paths;
  const yaml::Document& d = doc.value;
  // A std::function, since the lambda calls itself through the captured name.
  const std::function<void(yaml::NodeId, const std::string&)> walk = [&](yaml::NodeId id, const std::string& at) {
    const yaml::NodeId n = d.Resolve(id);
    const std::span<const yaml::NodeId> children = d.Children(n);
    if (d.node(n).kind == yaml::Kind::kSequence) {
      // All items share one path, so keys that appear in different items of a list merge in the
      // set.
      for (const yaml::NodeId item : children) walk(item, at + "[]");
    } else if (d.node(n).kind == yaml::Kind::kMapping) {
      // Children of a mapping alternate between key and value. For s3 holding a list "key" whose
      // item has "folder", the set gets "s3", "s3.key" and "s3.key[].folder".
      for (size_t i = 0; i + 1 < children.size(); i += 2) {
        const std::string path = (at.empty() ? "" : at + ".") + std::string(d.Text(children[i]));
        paths.insert(path);
        walk(children[i + 1], path);
      }
    }
  };
  walk(d.root(), "");
  return paths;
}

// The names the configuration decoder compares keys with (k == "name").
std::set<std::string> DecoderKeys() {
  std::set<std::string> keys;
  // Reads the decoder's source text, so a key is found only if it is compared in exactly this
  // form. The \b rejects names that merely end in k.
  const std::regex compare(R"re(\bk == "([a-z_0-9]+)")re");
  for (const auto& e : fs::directory_iterator(SourceDir() + "/src/config")) {
    if (e.path().extension() != ".cpp") continue;
    // Must be a named variable: the regex iterators point into it.
    const std::string text = ReadFile(e.path().string());
    for (auto m = std::sregex_iterator(text.begin(), text.end(), compare); m != std::sregex_iterator(); ++m) {
      keys.insert((*m)[1].str());
    }
  }
  return keys;
}

// The packaged configuration shows every key the decoder reads, each where
// the decoder reads it, and the same keys as examples/config.yml; the man
// page's CONFIGURATION section names each.
TEST_F(PackageTest, ConfigurationAndManPageShowEveryKey) {
  const std::set<std::string> decoder = DecoderKeys();
  // With no keys found, the loops over decoder below would pass without checking anything.
  ASSERT_GT(decoder.size(), 20u) << "the decoder's keys were not found";
  const std::string shipped = Uncommented(ReadFile(root_ + "/etc/sdsync/config.yml"));
  const std::string example = Uncommented(ReadFile(SourceDir() + "/examples/config.yml"));
  for (const std::string* yml : {&shipped, &example}) {
    std::vector<UnknownKey> unknown;
    // Decoding with the commented-out keys live shows whether each stands where the decoder reads
    // it; those it does not read there come back in unknown.
    const Result<Config> config = DecodeConfig(*yml, &unknown);
    EXPECT_TRUE(config.ok()) << config.error.message();
    for (const UnknownKey& k : unknown) ADD_FAILURE() << "no setting reads " << k.path << " (line " << k.line << ")";
  }
  const std::set<std::string> paths = KeyPaths(shipped);
  EXPECT_EQ(paths, KeyPaths(example)) << "packaging/config.yml and examples/config.yml hold different keys";
  std::set<std::string> names;
  // Takes the last part of a path: "s3.key[].folder" gives "folder". For a top-level key nothing
  // is found, and npos + 1 wraps to 0, which keeps the whole name.
  for (const std::string& p : paths) names.insert(p.substr(p.find_last_of(".]") + 1));
  for (const std::string& k : decoder) EXPECT_EQ(names.count(k), 1u) << k << " missing in /etc/sdsync/config.yml";

  const ProcessResult man = RunTool({"/usr/bin/gzip", "-dc", root_ + "/usr/share/man/man1/sdsync.1.gz"});
  ASSERT_EQ(man.exit_status, 0) << Describe(man);
  const size_t from = man.out.find("\n.SH CONFIGURATION\n");
  ASSERT_NE(from, std::string::npos);
  // Cuts out the section up to the next heading; the search starts at from + 1 so as not to find
  // its own. If it is the last section, the length is huge and substr stops at the end of the
  // text. Font escapes become blanks.
  const std::string section = std::regex_replace(man.out.substr(from, man.out.find("\n.SH ", from + 1) - from),
                                                 std::regex(R"(\\f[BIR])"), " ");
  for (const std::string& k : decoder) {
    // Demands a whole word, so "key" is not satisfied by "keys" or "key_id".
    EXPECT_TRUE(std::regex_search(section, std::regex("(^|[^a-z_0-9])" + k + "([^a-z_0-9]|$)")))
        << k << " not named in the man page's CONFIGURATION section";
  }
}

// Debian policy: documents gzip-compressed at maximum and without a time
// stamp, the copyright file in the machine-readable format, and a changelog
// whose latest entry is the packaged version.
TEST_F(PackageTest, ShipsCompressedDocsCopyrightAndChangelog) {
  const std::string doc = root_ + "/usr/share/doc/sdsync/";
  struct Gz {
    const char* packaged;
    const char* source;
  } gzs[] = {
      {"/usr/share/man/man1/sdsync.1.gz", "packaging/sdsync.1"},
      {"/usr/share/doc/sdsync/changelog.Debian.gz", "packaging/changelog"},
      {"/usr/share/doc/sdsync/README.md.gz", "README.md"},
  };
  for (const Gz& g : gzs) {
    const std::string gz = ReadFile(root_ + g.packaged);
    // A gzip header has 10 bytes; the checks below read up to index 8.
    ASSERT_GE(gz.size(), 10u) << g.packaged;
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b") << g.packaged << " is not gzip";
    // Bytes 4 to 7 hold the modification time, zero meaning none. The expected value is built by
    // count because a literal would end at its first NUL.
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << g.packaged << " carries a time stamp";
    // Byte 8 holds the extra flags, where 2 marks the slowest, strongest compression, as with gzip
    // -9.
    EXPECT_EQ(gz[8], '\x02') << g.packaged << " not compressed at maximum";
    const ProcessResult z = RunTool({"/usr/bin/gzip", "-dc", root_ + g.packaged});
    ASSERT_EQ(z.exit_status, 0) << Describe(z);
    EXPECT_EQ(z.out, ReadFile(SourceDir() + "/" + g.source)) << g.packaged;
  }
  EXPECT_EQ(ReadFile(doc + "examples/alerts.yml"), ReadFile(SourceDir() + "/examples/alerts.yml"));

  // Asked for a single field, dpkg-deb prints the bare value and a newline, the same form
  // dpkg-parsechangelog gives, so the outputs can be compared directly.
  const ProcessResult v = RunTool({"/usr/bin/dpkg-deb", "-f", debs_[0], "Version"});
  ASSERT_EQ(v.exit_status, 0) << Describe(v);
  ProcessOptions o;
  // The file is passed as $0, so its path needs no quoting within the script. The status checked
  // is that of dpkg-parsechangelog, the last command of the pipe.
  o.args = {"/bin/sh", "-c", "gzip -dc \"$0\" | dpkg-parsechangelog -l - -S Version",
            doc + "changelog.Debian.gz"};
  const ProcessResult parsed = RunProcess(o);
  ASSERT_EQ(parsed.exit_status, 0) << Describe(parsed);
  EXPECT_EQ(parsed.out, v.out) << "latest changelog entry is not the packaged version";

  const std::string copyright = ReadFile(doc + "copyright");
  // The Format field must open the file, as it marks the machine-readable form.
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
  EXPECT_NE(copyright.find("\nLicense: Apache-2.0\n"), std::string::npos) << copyright;
  EXPECT_NE(copyright.find("/usr/share/common-licenses/Apache-2.0"), std::string::npos) << copyright;
  // The source tree carries the full text the copyright file points to.
  EXPECT_EQ(ReadFile(SourceDir() + "/LICENSE"), ReadFile(SourceDir() + "/tests/data/aws/Apache-2.0.txt"));
}

TEST_F(PackageTest, LintianFindsNoError) {
  const std::string lintian = FindOnPath("lintian");
  ASSERT_FALSE(lintian.empty()) << "lintian not installed (scripts/setup installs it)";
  // A limit of 0 lifts lintian's cap on how often it shows a tag, so no error is left out of the
  // output.
  const ProcessResult r = RunTool({lintian, "--tag-display-limit", "0", debs_[0]}, std::chrono::seconds(200));
  std::stringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    // Names each error in its own failure; warnings ("W: ") are let through here.
    EXPECT_NE(l.rfind("E: ", 0), 0u) << l;
  }
  EXPECT_EQ(r.exit_status, 0) << Describe(r);
}

// cpack must refuse a tree built with a sanitizer or libFuzzer: its binary
// would need the sanitizer runtimes on the user's system.
TEST(PackageRefusal, CpackRefusesInstrumentedBuilds) {
  const std::string cmake = FindOnPath("cmake");
  const std::string cpack = FindOnPath("cpack");
  ASSERT_FALSE(cmake.empty() || cpack.empty()) << "cmake or cpack not on PATH";
  const char* options[] = {"SDSYNC_SANITIZE", "SDSYNC_TSAN", "SDSYNC_FUZZ"};
  TempDir dir;
  const std::string build = dir.File("build");
  for (const char* on : options) {
    std::vector<std::string> args = {cmake, "-S", SourceDir(), "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                                     "-DSDSYNC_TESTS=OFF"};
    // Sets every option in every round, because the rounds share one build directory and its cache
    // would keep the previous ON. In the second round SDSYNC_SANITIZE is OFF, SDSYNC_TSAN ON and
    // SDSYNC_FUZZ OFF. Comparing pointers is enough, as both come from the same array.
    for (const char* opt : options) args.push_back(std::string("-D") + opt + (opt == on ? "=ON" : "=OFF"));
    ProcessResult r = RunTool(args);
    ASSERT_EQ(r.exit_status, 0) << on << ": " << Describe(r);
    // A directory for each round, so the search for packages below sees this round's output alone.
    const std::string out = dir.File(std::string("out-") + on);
    fs::create_directory(out);
    // No binary is built here: the refusal comes before anything is installed.
    r = RunTool({cpack, "-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", out});
    EXPECT_NE(r.exit_status, 0) << on << ": " << Describe(r);
    // CMake wraps long messages, so runs of whitespace are folded to one blank before the search.
    // The text is what proves the refusal: cpack could also fail for another reason, such as the
    // binary that was not built.
    const std::string said = std::regex_replace(r.out + r.err, std::regex(R"(\s+)"), " ");
    EXPECT_NE(said.find(std::string("refusing to package a build configured with ") + on + "=ON"),
              std::string::npos)
        << on << ": " << said;
    // Searches subdirectories too, since cpack works in a directory below out.
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      EXPECT_NE(e.path().extension(), ".deb") << on << ": " << e.path();
    }
  }
}

}  // namespace
}  // namespace sdsync::testing
