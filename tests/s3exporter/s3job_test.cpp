// The S3 job against the loopback fake: CSV and JSON objects to exact target
// files, unsupported names, and inventories that cannot be read whole, which
// keep their files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "platform/log/log.h"
#include "s3exporter/s3exporter.h"
#include "telemetry/telemetry.h"
#include "tests/platform/aws/fake.h"
#include "tests/support/support.h"
#include "tests/support/run_source.h"

namespace sdsync::s3 {
namespace {

using testing::Sample;

// The exact bytes expected of both inventories: labels in alphabetical order, one group per usable
// address, no newline after the closing bracket. The `bogus` record has no group here, and an IPv6
// address is bracketed in `targets` but stays bare in `target_ip`.
const char* kExpected = R"([
  {
    "labels": {
      "name": "web-1",
      "notificationtype": "prod",
      "target_ip": "192.0.2.1",
      "zone": "dc1"
    },
    "targets": [
      "192.0.2.1:9100"
    ]
  },
  {
    "labels": {
      "name": "web-2",
      "notificationtype": "stage",
      "target_ip": "2001:db8::1",
      "zone": "dc2"
    },
    "targets": [
      "[2001:db8::1]:9100"
    ]
  }
])";

// Three data records under a header. The delimiter is a semicolon, and the IPv6 row shows colons
// passing through as data. The last row has a bad address, so it counts as a record but gives no
// group.
const char* kCsv =
    "ip;name;zone;notificationtype\n"
    "192.0.2.1;web-1;dc1;prod\n"
    "2001:db8::1;web-2;dc2;stage\n"
    "bogus;web-3;dc3;prod\n";
// The same three records as `kCsv`, so that one expected text serves both formats. They are split
// over two groups and spell their field names in different cases (`ip`, `IP`, `ZONE`), which must
// not change the labels.
const char* kJson =
    R"({"a": [{"ip": "192.0.2.1", "name": "web-1", "zone": "dc1", "notificationtype": "prod"}],)"
    R"( "b": [{"IP": "2001:db8::1", "Name": "web-2", "ZONE": "dc2", "notificationType": "stage"},)"
    R"( {"ip": "bogus", "name": "web-3"}]})";

// One fake serves the whole suite while each test gets its own fixture object and so its own
// `dir_`. Objects put here are shared by the tests; a test that needs a different response changes
// the fake's mode, not the objects.
class S3Job : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new aws::Fake();
    fake_->Put("inventory/inv/hosts.csv", kCsv);
    fake_->Put("inventory/inv/hosts.json", kJson);
    fake_->Put("inventory/inv/short.csv", "ip;name\n192.0.2.1;a\n192.0.2.2;b;extra\n");
    // Not text: compressed bytes stored as they are, a NUL byte.
    fake_->Put("inventory/inv/gzipped.csv", "\x1f\x8b\x08\x08junk;x\n192.0.2.1;b\n");
    fake_->Put("inventory/inv/nul.csv", std::string("ip;name\n192.0.2.1;a\0b\n", 22));
    fake_->SetProcessEnv();
    // `ConfigFor` names the bucket as `$INVENTORY_BUCKET`, so the runs reach the objects under
    // `inventory/` only if the job expands the variable.
    setenv("INVENTORY_BUCKET", "inventory", 1);
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // The mode lives in the shared fake and outlasts the test that set it, for example `cut` after
  // the last case of a table. Without this reset a test's result would depend on which one ran
  // before it.
  void SetUp() override { fake_->SetMode("normal"); }

  // Builds one key per name, each with a single target file `<name>.out` in `dir_` and a single
  // endpoint. A repeated name gives several keys that write the same file.
  Config ConfigFor(const std::vector<std::string>& names, bool select = true) {
    Config c;
    c.S3.Select = select;
    c.S3.Bucket = "$INVENTORY_BUCKET";
    c.S3.Region = "us-east-1";
    for (const auto& name : names) {
      S3Key key;
      key.Folder = "inv";
      key.Name = name;
      key.FDelimiter = ";";
      key.RDelimiter = "\n";
      TargetFile file;
      file.Name = name + ".out";
      file.Path = dir_.path();
      Endpoint ep;
      ep.Prefix.V6 = "[";
      ep.Suffix.V4 = ":9100";
      ep.Suffix.V6 = "]:9100";
      file.Endpoints.push_back(ep);
      key.Targets.push_back(file);
      c.S3.Key.push_back(key);
    }
    return c;
  }

  static aws::Fake* fake_;
  testing::TempDir dir_;
};
aws::Fake* S3Job::fake_ = nullptr;

// Matches at the start of a message only, so callers can leave out a variable tail such as the
// rest of an error text. An empty list gives false.
bool Contains(const std::vector<std::string>& msgs, const std::string& prefix) {
  for (const auto& m : msgs)
    if (m.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(S3Job, CsvAndJsonObjectsBecomeTargetFiles) {
  for (bool select : {true, false}) {
    SCOPED_TRACE(select ? "select: yes" : "select: no");
    testing::LogCapture log;
    S3Targets(ConfigFor({"hosts.csv", "hosts.json"}, select));
    EXPECT_EQ(testing::ReadFile(dir_.File("hosts.csv.out")), kExpected);
    EXPECT_EQ(testing::ReadFile(dir_.File("hosts.json.out")), kExpected);
    const auto msgs = log.Messages();
    // One entry from each object: the bad record is reported in both formats and does not stop the
    // good ones from being written.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Invalid IP Address: bogus"), 2);
    EXPECT_TRUE(Contains(msgs, "Targets created: " + dir_.File("hosts.json.out")));
    EXPECT_EQ(log.Text().find(aws::kSecretKey), std::string::npos);
  }
}

// An encoding of `identity`, in either case, means the bytes are unchanged, so it must not be
// refused as `gzip` and `br` are in the table of incomplete inventories.
TEST_F(S3Job, IdentityEncodingIsRead) {
  for (const char* mode : {"encoding:identity", "encoding:IDENTITY"}) {
    fake_->SetMode(mode);
    testing::LogCapture log;
    S3Targets(ConfigFor({"hosts.csv", "hosts.json"}, false));
    EXPECT_EQ(testing::ReadFile(dir_.File("hosts.csv.out")), kExpected) << mode;
    EXPECT_EQ(testing::ReadFile(dir_.File("hosts.json.out")), kExpected) << mode;
  }
}

// Descriptors stay bounded whatever the number of keys: a key's connection
// goes once its object is read, not at the end of the run.
TEST_F(S3Job, ManyKeysFitInFewDescriptors) {
  size_t open_now = 0;
  // The iterator holds a descriptor of its own while it lists the directory, so the count may
  // include that one too.
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A failed ASSERT returns from the test at once. The destructor then still puts the limit back,
  // so later tests do not run with the low one.
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  for (bool select : {true, false}) {
    SCOPED_TRACE(select ? "select: yes" : "select: no");
    testing::LogCapture log;  // its file opened before the limit
    rlimit low = saved;
    // Room for 30 more descriptors against 60 keys: a job that kept even one open per key would
    // run out about halfway. Only the soft limit is lowered, since a process may raise that again
    // up to its hard limit.
    low.rlim_cur = open_now + 30;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    S3Targets(ConfigFor(std::vector<std::string>(60, "hosts.csv"), select));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto msgs = log.Messages();
    // All 60 keys write the same file, so success is counted by log entries and not by files.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Targets created: " + dir_.File("hosts.csv.out")), 60)
        << log.Text().substr(0, 2000);
  }
}

// The suffix is compared with its case, so `hosts.CSV` is refused. The bad key comes first to show
// that the run goes on to the next one.
TEST_F(S3Job, UnsupportedNameIsSkippedAndNextKeyHandled) {
  testing::LogCapture log;
  S3Targets(ConfigFor({"hosts.CSV", "hosts.csv"}));
  const auto msgs = log.Messages();
  EXPECT_TRUE(Contains(msgs, "Unsupported file format: hosts.CSV"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("hosts.CSV.out")));
  EXPECT_EQ(testing::ReadFile(dir_.File("hosts.csv.out")), kExpected);
}

TEST_F(S3Job, IncompleteInventoriesKeepTheirFiles) {
  struct Case {
    const char* name;
    const char* object;
    // What the fake does to the response. A refused request is expected as "Failed to get
    // contents", a transfer that breaks later as "Failed to read contents".
    const char* mode;
    bool select;
    // A prefix of the expected message. For `nul.csv` the offset depends on the way of reading: 19
    // in the whole object, but 11 with S3 Select, which is 19 less the 8 bytes of the header line.
    const char* entry;
  } cases[] = {
      {"missing object", "absent.csv", "normal", true, "Failed to get contents: "},
      {"access denied", "hosts.csv", "status:403", true, "Failed to get contents: "},
      {"error event", "hosts.csv", "error-event", true, "Failed to read contents: "},
      {"connection cut", "hosts.json", "cut", true, "Failed to read contents: "},
      {"no End event", "hosts.csv", "no-end", true, "Failed to read contents: "},
      {"bad checksum", "hosts.csv", "bad-crc", true, "Failed to read contents: "},
      {"unreadable CSV", "short.csv", "normal", true,
       "Failed to read CSV file: record on line 2: wrong number of fields"},
      {"get: missing object", "absent.csv", "normal", false,
       "Failed to get contents: S3 GetObject s3://inventory/inv/absent.csv: NoSuchKey: "},
      {"get: access denied", "hosts.json", "status:403", false,
       "Failed to get contents: S3 GetObject s3://inventory/inv/hosts.json: AccessDenied: "},
      {"get: CSV cut short", "hosts.csv", "cut", false,
       "Failed to read contents: S3 GetObject s3://inventory/inv/hosts.csv: connection failed: "},
      {"get: JSON cut short", "hosts.json", "cut", false,
       "Failed to read contents: S3 GetObject s3://inventory/inv/hosts.json: connection failed: "},
      {"get: unreadable CSV", "short.csv", "normal", false,
       "Failed to read CSV file: record on line 2: wrong number of fields"},
      {"get: gzip-encoded CSV", "hosts.csv", "encoding:gzip", false,
       "Failed to read CSV file: the object is stored with Content-Encoding gzip, which is not decoded"},
      {"get: gzip-encoded JSON", "hosts.json", "encoding:gzip", false,
       "Failed to read JSON file: the object is stored with Content-Encoding gzip, which is not decoded"},
      {"get: another encoding, bytes as stored", "hosts.csv", "encoding:br", false,
       "Failed to read CSV file: the object is stored with Content-Encoding br, which is not decoded"},
      {"get: gzip data without the header", "gzipped.csv", "normal", false,
       "Failed to read CSV file: not text: the object starts as gzip data does"},
      {"get: a NUL byte", "nul.csv", "normal", false, "Failed to read CSV file: not text: a NUL byte at offset 19"},
      {"a NUL byte in the records", "nul.csv", "normal", true,
       "Failed to read CSV file: not text: a NUL byte at offset 11"},
  };
  for (const auto& c : cases) {
    const std::string out = dir_.File(std::string(c.object) + ".out");
    // A known old content tells a kept file from one that was emptied, removed or rewritten.
    testing::WriteFile(out, "previous");
    fake_->SetMode(c.mode);
    testing::LogCapture log;
    S3Targets(ConfigFor({c.object}, c.select));
    const auto msgs = log.Messages();
    EXPECT_TRUE(Contains(msgs, c.entry)) << c.name << "\n" << log.Text();
    // A broken transfer is the job's entry, never the decoder's.
    if (std::string(c.entry).starts_with("Failed to read contents: ")) {
      EXPECT_EQ(log.Text().find("Failed to read CSV file"), std::string::npos) << c.name << "\n" << log.Text();
      EXPECT_EQ(log.Text().find("Failed to read JSON file"), std::string::npos) << c.name << "\n" << log.Text();
    }
    EXPECT_TRUE(Contains(msgs, "Targets kept: " + out)) << c.name << "\n" << log.Text();
    EXPECT_EQ(testing::ReadFile(out), "previous") << c.name;
    EXPECT_EQ(log.Text().find(aws::kSecretKey), std::string::npos) << c.name;
  }
}

// What a run tells the metrics and, with -debug, the log: its outcome, the
// records, bytes and statuses of each object, and the groups of each file
// written (none for a kept file).
TEST_F(S3Job, RunsReportOutcomeRecordsBytesAndGroups) {
  struct Case {
    const char* name;
    std::vector<std::string> objects;
    const char* mode;
    const char* outcome;
    // Records read, not groups written: `hosts.csv` counts 3 although its bad address leaves 2
    // groups.
    double records;
    std::vector<std::pair<const char*, double>> statuses;
    std::vector<std::pair<const char*, double>> groups;  // per output file; NaN: not written
    double invalid;
  } cases[] = {
      {"csv and json", {"hosts.csv", "hosts.json"}, "normal", "written", 6, {{"200", 2}},
       {{"hosts.csv.out", 2}, {"hosts.json.out", 2}}, 2},
      {"unsupported key", {"hosts.CSV", "hosts.csv"}, "normal", "kept", 3, {{"200", 1}},
       {{"hosts.CSV.out", std::nan("")}, {"hosts.csv.out", 2}}, 1},
      {"access denied", {"hosts.csv"}, "status:403", "kept", 0, {{"403", 1}, {"200", 0}},
       {{"hosts.csv.out", std::nan("")}}, 0},
      {"connection cut", {"hosts.json"}, "cut", "kept", 0, {{"200", 1}}, {{"hosts.json.out", std::nan("")}}, 0},
  };
  // The "S3 object read" entries summed below are debug entries. The switch outlasts this test, so
  // it is turned off at the end; the loop uses EXPECT, which does not return early, so that line
  // is reached.
  SetDebugLogging(true);
  for (const Case& c : cases) {
    // The expected numbers are per case, for example 3 records right after a case with 6, so each
    // case relies on this call to start the metrics afresh.
    telemetry::Enable({{telemetry::Source::kS3, 60}});
    fake_->SetMode(c.mode);
    testing::TempDir out;
    Config config = ConfigFor(c.objects);
    // A new directory per case gives each one its own `path` label, so a file written in an
    // earlier case cannot pass for one written in this one. `Targets[0]` exists because
    // `ConfigFor` adds exactly one target per key.
    for (S3Key& key : config.S3.Key) key.Targets[0].Path = out.path();
    testing::LogCapture log;
    testing::RunS3(config);
    const std::string text = telemetry::Expose();
    // All three outcomes are checked, so a run must count under one of them only. NaN equals
    // nothing, so a missing series fails here even where 0 is wanted.
    for (const char* outcome : {"written", "kept", "failed"}) {
      EXPECT_EQ(Sample(text, std::string("sdsync_runs_total{source=\"s3\",outcome=\"") + outcome + "\"}"),
                std::string(outcome) == c.outcome ? 1 : 0)
          << c.name << " " << outcome << "\n" << text;
    }
    EXPECT_EQ(Sample(text, "sdsync_records_read_total{source=\"s3\"}"), c.records) << c.name;
    for (const auto& [code, n] : c.statuses) {
      const double seen = Sample(text, std::string("sdsync_http_responses_total{source=\"s3\",code=\"") + code + "\"}");
      // A status code that never occurred may have no series at all, so NaN is read as 0 here, as
      // for code 200 when access is denied.
      EXPECT_EQ(std::isnan(seen) ? 0 : seen, n) << c.name << " " << code;
    }
    EXPECT_EQ(Sample(text, "sdsync_invalid_addresses_total{source=\"s3\"}"), c.invalid) << c.name;
    for (const auto& [file, n] : c.groups) {
      const double groups = Sample(text, "sdsync_target_file_groups{path=\"" + out.File(file) + "\"}");
      if (std::isnan(n)) {
        EXPECT_TRUE(std::isnan(groups)) << c.name << " " << file << " reported although not written";
      } else {
        EXPECT_EQ(groups, n) << c.name << " " << file;
      }
    }
    // The debug entries of the objects read add up to the metrics.
    double debug_bytes = 0, debug_records = 0;
    const std::regex entry("S3 object read: inv/[^ ]+ bytes ([0-9]+) records ([0-9]+)");
    for (const std::string& m : log.Messages()) {
      std::smatch got;
      if (!std::regex_match(m, got, entry)) continue;
      debug_bytes += std::stod(got[1]);
      debug_records += std::stod(got[2]);
    }
    EXPECT_EQ(debug_records, c.records) << c.name << "\n" << log.Text();
    EXPECT_EQ(debug_bytes, Sample(text, "sdsync_received_bytes_total{source=\"s3\"}")) << c.name << "\n" << log.Text();
    if (std::string(c.mode) == "normal") {
      // Guards the sums above, which would also agree if both the log and the metric reported
      // nothing.
      EXPECT_GT(debug_bytes, 100) << c.name;
    }
  }
  SetDebugLogging(false);
}

// EXPECT_EXIT runs the block in a child process, so neither the changed `AWS_PROFILE` nor the exit
// touches the other tests. With no keys configured, the fatal entry cannot come from reading an
// object.
TEST_F(S3Job, UnloadableConfigurationIsFatal) {
  EXPECT_EXIT(
      {
        setenv("AWS_PROFILE", "no-such-profile", 1);
        testing::RunS3(ConfigFor({}));
      },
      ::testing::ExitedWithCode(1), "\"level\":\"fatal\"");
}

// The function returns the format, not a yes or no. The last suffix decides, dot included and case
// respected: `a.json.csv` is `csv`, while `a.csv.gz` and a bare `csv` are unsupported. A name that
// is only a suffix, `.json`, still counts.
TEST(CheckIfFileIsInvalid, Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.csv", "csv"}, {"a.json", "json"}, {".json", "json"}, {"a.json.csv", "csv"},
      {"a.CSV", "unsupported"}, {"a.csv.gz", "unsupported"}, {"", "unsupported"}, {"csv", "unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckIfFileIsInvalid(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace sdsync::s3
