// Target files: address classes, the exact JSON form, the log entries, the
// in-place write and its errors, and writers of one path kept apart.
#include "targets/targets.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "targets/target_groups.h"
#include "targets/target_lock.h"
#include "platform/json/escape.h"
#include "platform/log/log.h"
#include "platform/shutdown/gate.h"
#include "tests/support/support.h"

namespace sdsync {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

using Entries = std::vector<std::pair<std::string, std::string>>;  // level, msg

// Pairs the level cut from raw line i of the captured text with msgs[i], so it relies on one log
// entry per line in the same order as Messages(). The loop ends at the shorter of the two. Tests
// compare the whole list, so an extra, absent or reordered entry fails them.
Entries LogEntries(const LogCapture& log) {
  std::vector<std::string> msgs = log.Messages();
  std::istringstream in(log.Text());
  std::string line;
  Entries out;
  const std::string key = "\"level\":\"";
  for (size_t i = 0; std::getline(in, line) && i < msgs.size(); ++i) {
    // Points just past the opening quote of the level value, and the next quote ends it. From
    // "level":"error", the pair gets error.
    const size_t p = line.find(key) + key.size();
    out.emplace_back(line.substr(p, line.find('"', p) - p), msgs[i]);
  }
  return out;
}

// Returns the expected bytes as they stand in the source tree. Comparisons against them are exact,
// so indentation and the end of the file count too.
std::string Golden(const std::string& name) {
  return ReadFile(testing::SourceDir() + "/tests/data/targets/" + name);
}

TEST(CheckIPAddressType, Table) {
  struct Case {
    const char* ip;
    int want;
  } cases[] = {
      {"1.2.3.4", 4},         {"::ffff:1.2.3.4", 6},    {"1:2:3:4:5:6:7.8.9.10", 6}, {"::1", 6},
      {"2001:db8::1", 6},     {"::", 6},                {"01.2.3.4", 0},             {"1.2.3.4:80", 0},
      {"10.0.254.1/24", 0},   {"[::1]", 0},             {"[::1]:443", 0},            {"fe80::1%eth0", 0},
      {"1:2:3:4:5:6:7:8:9", 0}, {"1::2::3", 0},         {"", 0},                     {"host.example", 0},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(CheckIPAddressType(c.ip), c.want) << c.ip;
    // A refused value must log exactly one error and an accepted one nothing. For the empty string
    // the message simply ends after the colon and space.
    const Entries want = c.want ? Entries{} : Entries{{"error", std::string("Invalid IP Address: ") + c.ip}};
    EXPECT_EQ(LogEntries(log), want) << c.ip;
  }
}

// Takes the affixes family by family, while Endpoint holds both prefixes first and then both
// suffixes, so the middle arguments change places. Affixed("", ":9100", "[", "]:9100", ...) gives
// the prefixes "" and "[" and the suffixes ":9100" and "]:9100", which turn 2001:db8::2 into
// [2001:db8::2]:9100.
Endpoint Affixed(std::string p4, std::string s4, std::string p6, std::string s6, std::vector<EndpointLabel> labels) {
  return Endpoint{{std::move(p4), std::move(p6)}, {std::move(s4), std::move(s6)}, std::move(labels)};
}

// The records and endpoints of the golden files.
const std::vector<Endpoint> kTwoEndpoints = {
    Affixed("", ":9100", "[", "]:9100", {{"job", "node"}, {"Alpha", "first"}}),
    Affixed("http://", "/metrics", "https://[", "]/m", {{"zone", "override"}, {"target_ip", "x"}}),
};
// The fields are address, name, zone and notification type. The second record is invalid because
// of its port, so it is logged and yields no group. The last is an IPv4-mapped address, which
// takes the IPv6 affixes, with its other fields empty.
const std::vector<Labels> kFourRecords = {{"10.0.0.1", "alpha", "z1", "mail"},
                                          {"1.2.3.4:80", "gamma", "z3", "mail"},
                                          {"2001:db8::2", "beta", "", "sms"},
                                          {"::ffff:10.0.0.4", "", "", ""}};
// Puts characters that need care in JSON or HTML into the affix, the label names and the label
// values, since each of these is escaped on its way out. The IPv6 affixes can stay empty because
// the record used with it has an IPv4 address.
const std::vector<Endpoint> kEscapingEndpoint = {
    Affixed("a&b=", "?x<y>\u2028", "", "", {{"k<&>\"", "v\\"}, {"\u00fc", "\u00df"}})};
// Besides quotes, backslash and control characters, the last field ends in bytes that are not
// valid UTF-8: a lone 0xff and a 0xc3 without its second byte.
const std::vector<Labels> kTrickyRecord = {
    {"192.0.2.1", "a\"b\\c<d>&e/f", "line\nfeed\ttab\rcr\x01\x1f\x7f", "\u2028 \u2029 \u00e9 \xff \xc3"}};

TEST(CreateTargetFile, Golden) {
  const std::vector<Labels> invalid = {{"999.1.1.1", "n", "z", "t"}};

  struct Case {
    const char* name;
    std::vector<Labels> records;
    std::vector<Endpoint> endpoints;
    const char* golden;
    std::vector<std::string> invalid_logged;
  } cases[] = {
      {"two endpoints", kFourRecords, kTwoEndpoints, "two_endpoints.json", {"1.2.3.4:80", "1.2.3.4:80"}},
      {"escaping", kTrickyRecord, kEscapingEndpoint, "escaping.json", {}},
      {"no records", {}, kTwoEndpoints, "null.json", {}},
      {"no endpoints", invalid, {}, "null.json", {}},
      {"all invalid", invalid, kTwoEndpoints, "null.json", {"999.1.1.1", "999.1.1.1"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const TargetFile file{"out.json", dir.path(), c.endpoints};
    LogCapture log;
    CreateTargetFile(c.records, file);
    EXPECT_EQ(ReadFile(dir.File("out.json")), Golden(c.golden)) << c.name;
    // The errors come first and the "Targets created" entry last, because the entry is made only
    // once the content has been written.
    Entries want;
    for (const std::string& ip : c.invalid_logged) want.emplace_back("error", "Invalid IP Address: " + ip);
    want.emplace_back("info", "Targets created: " + dir.File("out.json"));
    EXPECT_EQ(LogEntries(log), want) << c.name;
  }
}

// A run's files share one content buffer: a smaller content after a larger
// one, and "null" after both, must leave nothing of the earlier ones.
TEST(CreateTargetFile, RunBufferHoldsOnlyTheCurrentFile) {
  TempDir dir;
  LogCapture log;
  // The buffer is not passed to the calls below. Its being alive in this scope is what makes them
  // parts of one run.
  ContentBuffer run;
  // The second round begins with a buffer that last held "null" and must grow again for a.json,
  // and it also writes over files that already exist.
  for (int round = 0; round < 2; ++round) {
    CreateTargetFile(kFourRecords, TargetFile{"a.json", dir.path(), kTwoEndpoints});
    CreateTargetFile(kTrickyRecord, TargetFile{"b.json", dir.path(), kEscapingEndpoint});
    CreateTargetFile({}, TargetFile{"c.json", dir.path(), kTwoEndpoints});
    EXPECT_EQ(ReadFile(dir.File("a.json")), Golden("two_endpoints.json")) << round;
    EXPECT_EQ(ReadFile(dir.File("b.json")), Golden("escaping.json")) << round;
    EXPECT_EQ(ReadFile(dir.File("c.json")), Golden("null.json")) << round;
  }
}

// Extra labels beside the records: sorted in with the others, escaped,
// losing to the four fields and to the endpoint's labels; none at all
// leaves the content byte for byte as without them.
TEST(CreateTargetFile, ExtraLabels) {
  // values is one flat list, record after record, with one value per name in each row. The value
  // of name n for record r is at r * 4 + n, so "db" at index 8 is the role of record 2,
  // 2001:db8::2. The invalid record 1 keeps its row although it makes no group; dropping that row
  // would shift the values of the records after it.
  ExtraLabels extra;
  extra.names = {"role", "zone", "job", "__scheme__"};
  const char* values[] = {"web<1>", "lost", "from-netbox", "https",  // per record, in name order
                          "",       "lost", "",            "http",
                          "db",     "",     "x\"y",        "",
                          "\xff",   "",     "",            ""};
  for (const char* v : values) extra.values.emplace_back(v);
  TempDir dir;
  CreateTargetFile(kFourRecords, TargetFile{"extra.json", dir.path(), kTwoEndpoints}, &extra);
  EXPECT_EQ(ReadFile(dir.File("extra.json")), Golden("extra_labels.json"));
  // An empty ExtraLabels is passed by pointer here, so this covers a set without names, not the
  // default call without the argument.
  const ExtraLabels none;
  CreateTargetFile(kFourRecords, TargetFile{"none.json", dir.path(), kTwoEndpoints}, &none);
  EXPECT_EQ(ReadFile(dir.File("none.json")), Golden("two_endpoints.json"));
}

// An address field of any size makes entries of a bounded size.
TEST(CheckIPAddressType, LongValueIsCutInItsEntries) {
  const std::string ip(5000, '1');
  // The first 1024 bytes of the value are kept and the full length is stated after them, 5000
  // here.
  const std::string entry = "Invalid IP Address: " + std::string(1024, '1') + " [cut, 5000 bytes in all]";
  LogCapture log;
  EXPECT_EQ(CheckIPAddressType(ip), 0);
  TempDir dir;
  CreateTargetFile({{ip, "n", "", ""}}, TargetFile{"t.json", dir.path(), {Affixed("", "", "", "", {})}});
  // The same entry is expected twice: once from the direct call and once from the writer, which
  // checks the one record for its one endpoint.
  EXPECT_EQ(LogEntries(log), (Entries{{"error", entry}, {"error", entry}, {"info", "Targets created: " + dir.File("t.json")}}));
}

// With -debug, a file that a run writes a second time (another key naming
// it, under any spelling) is said: the last write stands.
TEST(CreateTargetFile, DebugSaysAFileIsWrittenAgainInARun) {
  TempDir dir;
  // The setting outlives this test's objects, so it has to be switched off by hand below. Left on,
  // debug entries could turn up in the exact entry lists of later tests.
  SetDebugLogging(true);
  LogCapture log;
  {
    // This block is one run. The third call names the first file again as dir/./a.json and must be
    // recognised as the same file, while b.json in between must not be reported.
    ContentBuffer run;
    CreateTargetFile({}, TargetFile{"a.json", dir.path(), {}});
    CreateTargetFile({}, TargetFile{"b.json", dir.path(), {}});
    CreateTargetFile({}, TargetFile{"a.json", dir.path() + "/.", {}});
  }
  {
    // A new buffer starts a new run, so writing a.json once more is not a repeat within this run
    // and adds no entry.
    ContentBuffer next_run;
    CreateTargetFile({}, TargetFile{"a.json", dir.path(), {}});
  }
  SetDebugLogging(false);
  Entries again;
  // Keeps only the entries about repeated writes, so the "Targets created" entries and other debug
  // output do not matter here.
  for (const auto& e : LogEntries(log))
    if (e.second.starts_with("Target file written again")) again.push_back(e);
  EXPECT_EQ(again, (Entries{{"debug", "Target file written again in this run, the last content stands: " +
                                          dir.path() + "/./a.json"}}));
}

TEST(CreateTargetFile, LogsOncePerRecordAndEndpoint) {
  TempDir dir;
  const TargetFile file{"t.json", dir.path(),
                        {Affixed("", "", "", "", {{"a", ""}, {"keep", "yes"}}), Affixed("", "", "", "", {{"", "v"}}),
                         Affixed("", "", "", "", {})}};
  LogCapture log;
  CreateTargetFile({{"10.1.1.1", "x", "", ""}, {"", "y", "", ""}, {"01.2.3.4", "z", "", ""}}, file);
  // The order is record by record, and endpoint by endpoint within a record. The valid record logs
  // two label errors: the first endpoint has a name without a value, the second a value without a
  // name, and the third has no labels. Each of the two invalid records logs once for each of the
  // three endpoints, which makes six more.
  const Entries want = {
      {"error", "Endpoint label defined but not set for target: 10.1.1.1"},
      {"error", "Endpoint label defined but not set for target: 10.1.1.1"},
      {"error", "Invalid IP Address: "},
      {"error", "Invalid IP Address: "},
      {"error", "Invalid IP Address: "},
      {"error", "Invalid IP Address: 01.2.3.4"},
      {"error", "Invalid IP Address: 01.2.3.4"},
      {"error", "Invalid IP Address: 01.2.3.4"},
      {"info", "Targets created: " + dir.File("t.json")},
  };
  EXPECT_EQ(LogEntries(log), want);
  rapidjson::Document doc;
  const std::string content = ReadFile(dir.File("t.json"));
  ASSERT_FALSE(doc.Parse(content.c_str()).HasParseError());
  // One valid record times three endpoints gives three groups.
  ASSERT_EQ(doc.Size(), 3u);
  // Four record fields plus "keep" make five. The zone and notification type are empty but still
  // present, whereas the endpoint label "a" with its empty value is left out.
  EXPECT_EQ(doc[0]["labels"].MemberCount(), 5u);
  EXPECT_STREQ(doc[0]["labels"]["keep"].GetString(), "yes");
  EXPECT_FALSE(doc[0]["labels"].HasMember("a"));
  EXPECT_EQ(doc[1]["labels"].MemberCount(), 4u);
}

// The writer tells what it wrote: each file's groups and "Invalid IP
// Address: " entries, or its failure; the caller records them.
TEST(CreateTargetFile, ReportsGroupsFailuresAndInvalidAddresses) {
  TempDir dir;
  const std::vector<Endpoint> three = {Affixed("", "", "", "", {}), Affixed("", "", "", "", {}),
                                       Affixed("", "", "", "", {})};
  const std::vector<Labels> records = {{"10.1.1.1", "x", "", ""}, {"", "y", "", ""}, {"01.2.3.4", "z", "", ""}};
  LogCapture log;
  const auto before = std::chrono::system_clock::now();
  const FileWrite written = CreateTargetFile(records, {"t.json", dir.path(), three});
  // The folder does not exist, so the open fails. The addresses are still checked and counted, so
  // the failed write reports the same 6 invalid entries as the successful one.
  const FileWrite failed = CreateTargetFile(records, {"t.json", dir.File("missing"), three});
  EXPECT_EQ(written.result, FileWrite::Result::kWritten);
  EXPECT_EQ(written.path, dir.File("t.json"));
  EXPECT_EQ(written.groups, 3u);
  // Two invalid records, three endpoints.
  EXPECT_EQ(written.invalid_addresses, 6u);
  EXPECT_GE(written.written_at, before);
  EXPECT_EQ(failed.result, FileWrite::Result::kFailed);
  EXPECT_EQ(failed.path, dir.File("missing/t.json"));
  EXPECT_EQ(failed.invalid_addresses, 6u);
  // Both calls log their own entries, 6 for the written file and 6 for the failed one.
  EXPECT_EQ(testing::Count(log.Text(), "Invalid IP Address: "), 12u);
}

// Affixes with halves of one UTF-8 sequence around the address: each half is
// invalid, exactly as when the joined target is escaped in one piece.
TEST(CreateTargetFile, TargetEscapedAsOneText) {
  TempDir dir;
  // E2 80 and A8 would join to U+2028, and F0 9F and 98 80 to U+1F600, if nothing stood between
  // them. With the address in the middle neither half may be completed or carried over to the
  // other.
  const TargetFile file{"t.json", dir.path(), {Affixed("\xE2\x80", "\xA8", "\xF0\x9F", "\x98\x80", {})}};
  for (const std::string ip : {"10.0.0.1", "fe80::1"}) {
    const Endpoint& e = file.Endpoints[0];
    const bool v4 = ip.find('.') != std::string::npos;
    // The indentation before and the closing bracket after the text tie the match to the whole
    // element of the targets array, so a target with extra characters at its end would not match.
    std::string want = "      ";
    json::AppendString(want, (v4 ? e.Prefix.V4 : e.Prefix.V6) + ip + (v4 ? e.Suffix.V4 : e.Suffix.V6));
    want += "\n    ]";
    LogCapture log;
    CreateTargetFile({{ip, "", "", ""}}, file);
    EXPECT_NE(ReadFile(dir.File("t.json")).find(want), std::string::npos) << ip << " " << want;
  }
}

// Many records of awkward text read back through an independent JSON reader
// as the same values, in the same groups.
TEST(CreateTargetFile, ReadsBackAsWritten) {
  // Each piece is a complete UTF-8 sequence, so any joined text is valid and must read back byte
  // for byte. Invalid bytes would not come back as they were written.
  const std::vector<std::string> alphabet = {"a", "Z", "0", "\"", "\\", "/", "<", ">", "&", "\n", "\t", "\r",
                                             "\x01", "\x1f", "\x7f", " ", "\u00e9", "\u20ac", "\u2028", "\u2029",
                                             "\U0001F600", "_", ":", "."};
  uint32_t seed = 12345;
  // The fixed seed makes each run produce the same texts, so a failure can be repeated. The 32-bit
  // product wraps by design, and the comma makes the lambda return bits 16 to 30 of the new seed.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  auto text = [&] {
    std::string s;
    // The count runs from 0 to 11 pieces, so empty names and values can occur as well.
    for (uint32_t n = next() % 12; n > 0; --n) s += alphabet[next() % alphabet.size()];
    return s;
  };
  std::vector<Labels> records;
  for (int i = 0; i < 300; ++i) {
    records.push_back({i % 2 ? "10.0." + std::to_string(i % 256) + ".1" : "fd00::" + std::to_string(i), text(),
                       text(), text()});
  }
  std::vector<Endpoint> endpoints;
  for (int e = 0; e < 3; ++e) {
    std::vector<EndpointLabel> labels;
    for (int k = 0; k < e + 1; ++k) labels.push_back({text(), text()});
    endpoints.push_back(Affixed(text(), text(), text(), text(), std::move(labels)));
  }
  TempDir dir;
  LogCapture log;
  CreateTargetFile(records, {"t.json", dir.path(), endpoints});
  const std::string content = ReadFile(dir.File("t.json"));
  ASSERT_NE(content.back(), '\n');
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(content.c_str(), content.size()).HasParseError());
  ASSERT_TRUE(doc.IsArray());
  // Counts through the array in file order, which has to be records on the outside and endpoints
  // within each record.
  size_t g = 0;
  for (const Labels& r : records) {
    // A dot is enough to tell the families apart here because none of the generated IPv6 addresses
    // has an IPv4 tail. It would be wrong for ::ffff:1.2.3.4.
    const bool v4 = r.IP.view().find('.') != std::string_view::npos;
    for (const Endpoint& e : endpoints) {
      std::map<std::string, std::string> want = {
          {"target_ip", std::string(r.IP)},
          {"name", std::string(r.Name)},
          {"zone", std::string(r.Zone)},
          {"notificationtype", std::string(r.NotificationType)}};
      for (const EndpointLabel& l : e.Labels) {
        // Endpoint labels replace a record field of the same name, and a later label replaces an
        // earlier one. A label without a name or without a value is ignored.
        if (!l.Name.empty() && !l.Value.empty()) want[l.Name] = l.Value;
      }
      ASSERT_LT(g, doc.Size());
      const auto& group = doc[static_cast<rapidjson::SizeType>(g++)];
      ASSERT_EQ(group.MemberCount(), 2u);
      EXPECT_STREQ(group.MemberBegin()->name.GetString(), "labels");
      std::map<std::string, std::string> got;
      std::string previous_key;
      for (const auto& m : group["labels"].GetObject()) {
        const std::string key(m.name.GetString(), m.name.GetStringLength());
        // The strict comparison checks the byte order of the keys and also that no key is written
        // twice, which the map below would hide.
        EXPECT_LT(previous_key, key);
        previous_key = key;
        got[key] = std::string(m.value.GetString(), m.value.GetStringLength());
      }
      EXPECT_EQ(got, want) << "group " << g - 1;
      const auto& targets = group["targets"];
      ASSERT_EQ(targets.Size(), 1u);
      const std::string want_target = (v4 ? e.Prefix.V4 : e.Prefix.V6) + r.IP + (v4 ? e.Suffix.V4 : e.Suffix.V6);
      EXPECT_EQ(std::string(targets[0].GetString(), targets[0].GetStringLength()), want_target);
    }
  }
  // All groups were visited, so the file holds none beyond the 300 * 3 expected.
  EXPECT_EQ(g, doc.Size());
}

TEST(CreateTargetFile, WriteErrors) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  // The empty name leaves the path as the folder with a slash, hence "is a directory". The name
  // with a NUL byte is built with its length 3, since the constructor without a length would stop
  // after "a".
  struct Case {
    const char* name;
    std::string path;
    std::string file_name;
    std::string error;  // after "open <path>: "
  } cases[] = {
      {"missing directory", dir.File("missing"), "t.json", "no such file or directory"},
      {"empty name", dir.path(), "", "is a directory"},
      {"directory in place of the file", dir.path(), "sub", "is a directory"},
      {"name too long", dir.path(), std::string(4000, 'n'), "file name too long"},
      {"nul byte", dir.path(), std::string("a\0b", 3), "invalid argument"},
  };
  const std::vector<Labels> records = {{"1.2.3.4", "n", "z", "t"}};
  for (const Case& c : cases) {
    const TargetFile file{c.file_name, c.path, {Endpoint{}}};
    const std::string path = c.path + "/" + c.file_name;
    LogCapture log;
    CreateTargetFile(records, file);
    // The path appears twice, first as the file that failed and then as part of the open error.
    const Entries want = {{"error", "Failed to create: " + path + " open " + path + ": " + c.error}};
    EXPECT_EQ(LogEntries(log), want) << c.name;
  }
  // A folder that does not exist must not be created by the writer.
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
  // Had the name been cut at its NUL byte, a file called "a" would have been created.
  EXPECT_FALSE(std::filesystem::exists(dir.File("a")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("sub")));
}

TEST(CreateTargetFile, PathIsNotNormalised) {
  TempDir dir;
  const std::string sub = dir.File("d<&>");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const TargetFile file{"t.json", sub + "/", {Endpoint{}}};
  // Folder and name are joined with one slash whatever the folder ends in, so a trailing slash
  // gives two. The system treats them as one, which is why the file is found below under the plain
  // path.
  EXPECT_EQ(TargetFilePath(file), sub + "//t.json");
  LogCapture log;
  CreateTargetFile({{"1.2.3.4", "", "", ""}}, file);
  EXPECT_EQ(LogEntries(log), (Entries{{"info", "Targets created: " + sub + "//t.json"}}));
  EXPECT_EQ(ReadFile(sub + "/t.json").substr(0, 2), "[\n");
  EXPECT_EQ(TargetFilePath({"t", "", {}}), "/t");
}

TEST(CreateTargetFile, RewritesInPlace) {
  TempDir dir;
  const std::string path = dir.File("t.json");
  // The old content is far longer than the four bytes of "null", so a write without a truncation
  // would leave a tail of x.
  testing::WriteFile(path, std::string(100000, 'x'));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The second name points at the same inode. Replacing the file by a rename would leave the old
  // content visible under this name.
  ASSERT_EQ(::link(path.c_str(), dir.File("link").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  LogCapture log;
  CreateTargetFile({}, {"t.json", dir.path(), {Endpoint{}}});
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(dir.File("link")), "null");
}

TEST(CreateTargetFile, NewFileModeFollowsUmask) {
  TempDir dir;
  // The mask 027 clears group write and all bits for others, which leaves read and write for the
  // owner and read for the group, 0640. The mask belongs to the whole process, so it is put back
  // before the first ASSERT that could leave the test early.
  const mode_t old = ::umask(027);
  {
    LogCapture log;
    CreateTargetFile({}, {"t.json", dir.path(), {}});
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("t.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A FIFO or socket at the path is refused at once instead of blocking the
// open; a device is still written.
TEST(CreateTargetFile, RefusesWhatIsNotAFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(dir.File("read-fifo").c_str(), 0644), 0);
  // A non-blocking open for reading succeeds without a writer. With this reader in place an open
  // for writing would succeed too, so the refusal must come from the kind of file and not from a
  // failed open.
  const int reader = ::open(dir.File("read-fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.File("sock");
  // The strict comparison leaves room for the terminating zero. copy() does not add one; it comes
  // from the zeroed addr.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string file_name;
    std::string want;
  } cases[] = {
      {"fifo without a reader", dir.path(), "fifo", "not a regular file"},
      {"fifo with a reader", dir.path(), "read-fifo", "not a regular file"},
      {"socket", dir.path(), "sock", "not a regular file"},
      {"character device", "/dev", "null", ""},
  };
  for (const Case& c : cases) {
    const std::string path = c.path + "/" + c.file_name;
    LogCapture log;
    // Runs on another thread so that a blocked open shows up as a timeout instead of hanging the
    // test. The lambda refers to c, so done must be waited for before the loop moves on.
    auto done = std::async(std::launch::async, [&] { CreateTargetFile({{"1.2.3.4", "", "", ""}}, {c.file_name, c.path, {Endpoint{}}}); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the write blocked";
      ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK));  // lets a blocked FIFO open go on
    }
    done.wait();
    const Entries want = c.want.empty() ? Entries{{"info", "Targets created: " + path}}
                                        : Entries{{"error", "Failed to create: " + path + " open " + path + ": " + c.want}};
    EXPECT_EQ(LogEntries(log), want) << c.name;
  }
  char buf[16];
  // Zero means no writer and -1 means nothing to read; a positive count would mean that content
  // reached the FIFO.
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "something was written to the FIFO";
  ::close(reader);
  ::close(sock);
}

// Replaces the function behind targets::reserve_for_write while it lives and puts the earlier one
// back at its end. A plain function pointer carries no state, so the error to return and the
// length asked for are static, and only one instance may be in use at a time.
struct FailingReserve {
  static inline int fail_with = 0;  // 0: reserve for real
  static inline off_t asked = -1;
  static int Reserve(int fd, off_t len) {
    asked = len;
    // Mode 0 also extends a file shorter than len, but it does not shorten a longer one. The old
    // longer content therefore still needs a truncation after a successful reservation.
    if (fail_with == 0) return ::fallocate(fd, 0, 0, len);
    errno = fail_with;
    return -1;
  }
  explicit FailingReserve(int e) : saved(targets::reserve_for_write) {
    fail_with = e;
    // Cleared so that a length left from an earlier case cannot satisfy the check when no
    // reservation was asked for.
    asked = -1;
    targets::reserve_for_write = Reserve;
  }
  ~FailingReserve() { targets::reserve_for_write = saved; }
  targets::ReserveFn saved;
};

// The new size is reserved before the old content is touched: a full disk
// leaves the old file whole; a file system that cannot reserve gets the
// plain truncate and write.
TEST(CreateTargetFile, ReservesSpaceBeforeTouchingOldContent) {
  const std::vector<Labels> records(40, Labels{"10.0.0.1", "n", "z", "t"});
  const std::vector<Endpoint> endpoints = {Endpoint{}};
  std::string content;
  {
    LogCapture quiet;
    // Encodes the expected content separately, which also gives the exact length the writer must
    // ask to reserve.
    content = targets::EncodeTargetGroups(records, endpoints);
  }
  struct Case {
    const char* name;
    int reserve_errno;
    size_t old_size;
    std::string want_error;  // empty: written
  } cases[] = {
      {"reserved, old longer", 0, content.size() * 3, ""},
      {"reserved, old shorter", 0, 10, ""},
      {"no space", ENOSPC, 10, "no space left on device"},
      {"no space, old longer", ENOSPC, content.size() * 3, "no space left on device"},
      {"cannot reserve, old longer", EOPNOTSUPP, content.size() * 3, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("t.json");
    const std::string old(c.old_size, 'o');
    testing::WriteFile(path, old);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    LogCapture log;
    {
      FailingReserve reserve(c.reserve_errno);
      CreateTargetFile(records, {"t.json", dir.path(), endpoints});
      EXPECT_EQ(FailingReserve::asked, static_cast<off_t>(content.size())) << c.name;
    }
    const Entries want = c.want_error.empty()
                             ? Entries{{"info", "Targets created: " + path}}
                             : Entries{{"error", "Failed to create: " + path + " write " + path + ": " + c.want_error}};
    EXPECT_EQ(LogEntries(log), want) << c.name;
    // After a failed reservation the old bytes must be complete, and otherwise the new content
    // must stand alone without a tail of the old.
    EXPECT_TRUE(ReadFile(path) == (c.want_error.empty() ? content : old)) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode & 07777, 0600u) << c.name;
  }
}

// A file-size limit refuses the reservation like a full disk; the old file
// stays whole with the real file system call.
TEST(CreateTargetFileDeathTest, FileSizeLimitKeepsOldContent) {
  // In this style the child starts the program again and runs this test from its beginning up to
  // EXPECT_EXIT, so the setup above that line takes place in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  {
    const int probe = ::open(dir.File("probe").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(probe, 0);
    const bool can_reserve = ::fallocate(probe, 0, 0, 4096) == 0;
    ::close(probe);
    if (!can_reserve) GTEST_SKIP() << "the temporary directory's file system cannot reserve space";
  }
  const std::string path = dir.File("t.json");
  const std::string old = "[]";
  testing::WriteFile(path, old);
  // The content must be larger than the 64 KiB limit. That takes only 33 bytes per record, and the
  // names of the four labels alone need more.
  const std::vector<Labels> records(2000, Labels{"10.0.0.1", "n", "z", "t"});
  const auto child = [&] {
    // By default the signal for crossing the limit ends the process. Ignored, the call fails with
    // EFBIG instead, which is the "file too large" in the entry.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
    LogCapture log;
    CreateTargetFile(records, {"t.json", dir.path(), {Endpoint{}}});
    const Entries want = {{"error", "Failed to create: " + path + " write " + path + ": file too large"}};
    if (LogEntries(log) != want) _exit(3);
    // The exit codes tell the failures apart: 2 when the limit could not be set, 3 for other log
    // entries and 4 for changed content.
    _exit(ReadFile(path) == old ? 0 : 4);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(CreateTargetFile, LogsKeptFile) {
  LogCapture log;
  LogTargetsKept({"t.json", "/srv/sd", {}});
  EXPECT_EQ(LogEntries(log), (Entries{{"error", "Targets kept: /srv/sd/t.json"}}));
}

// Waits (bounded) until n threads hold or wait for path's lock.
bool WaitForUsers(const std::string& path, int n) {
  // Polls up to 5000 times with a pause of at least 1 ms, so it gives up after some seconds. The
  // count has to equal n exactly and includes the holder.
  for (int i = 0; i < 5000; ++i) {
    if (targets::PathLockUsersForTest(path) == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(PathLock, GrantedInArrivalOrder) {
  // Locking works on the path alone and needs no file there.
  const std::string path = "/nonexistent/order-test";
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> threads;
  {
    targets::PathLock held(path);
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        targets::PathLock lock(path);
        std::lock_guard g(mu);
        order.push_back(i);
      });
      // The count is the holder plus i + 1 waiting threads, so 2 for the first thread. Starting
      // the next thread only after this one has queued is what fixes the arrival order.
      if (!WaitForUsers(path, i + 2)) {
        ADD_FAILURE() << "thread " << i << " never queued";
        // Leaves the loop instead of the test: the threads can only finish once held is released,
        // and destroying a thread that was not joined would end the program.
        break;
      }
    }
    targets::PathLock other("/nonexistent/other-path");  // another path does not wait
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(targets::PathLockUsersForTest(path), 0);
}

TEST(CreateTargetFile, WaitsForPathLock) {
  TempDir dir;
  const std::string path = dir.File("t.json");
  // The optional allows the lock to be released in the middle of the test with reset().
  std::optional<targets::PathLock> held(std::in_place, path);
  LogCapture log;
  std::thread writer([&] { CreateTargetFile({}, {"t.json", dir.path(), {}}); });
  // Two users are this thread and the writer. Both observations are made before the release and
  // checked only after the join, so a failed check cannot leave the writer running.
  const bool queued = WaitForUsers(path, 2);
  const bool written_early = std::filesystem::exists(path);
  held.reset();
  writer.join();
  EXPECT_TRUE(queued);
  EXPECT_FALSE(written_early);
  EXPECT_EQ(ReadFile(path), "null");
}

// One file under other spellings takes turns with it, whether the file
// exists yet or not (the lock is taken before the first write creates it).
TEST(CreateTargetFile, SpellingsOfOneFileTakeTurns) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("t"));
  std::filesystem::create_directory_symlink(dir.File("t"), dir.File("link"));
  const std::string path = dir.File("t/o.json");
  // The last component of the temporary folder, used to leave it through ".." and come back in.
  const std::string base = std::filesystem::path(dir.path()).filename().string();
  const std::string spellings[] = {dir.File("t/"), dir.File("t/."), dir.File("t/../t"), dir.File("link"),
                                   dir.path() + "/../" + base + "/t"};
  for (bool exists : {false, true}) {
    for (const std::string& folder : spellings) {
      SCOPED_TRACE(folder + (exists ? ", file exists" : ", new file"));
      // The previous pass has left the file behind, so it must go for the cases that start without
      // one.
      std::filesystem::remove(path);
      if (exists) testing::WriteFile(path, "old");
      std::optional<targets::PathLock> held(std::in_place, path);
      LogCapture log;
      std::thread writer([&] { CreateTargetFile({}, {"o.json", folder, {}}); });
      // The count is asked for under the plain path while the writer came by another spelling. It
      // reaches 2 only if both names lead to the same lock.
      const bool queued = WaitForUsers(path, 2);
      const std::string early = std::filesystem::exists(path) ? ReadFile(path) : "";
      held.reset();
      writer.join();
      EXPECT_TRUE(queued);
      EXPECT_EQ(early, exists ? "old" : "");
      EXPECT_EQ(ReadFile(path), "null");
    }
  }
}

// Writers of different contents to one path; an observer that takes the
// path's lock between writes must always find one writer's whole content.
TEST(CreateTargetFile, WritersOfOnePathDoNotMix) {
  TempDir dir;
  const std::string path = dir.File("t.json");
  constexpr size_t kWriters = 8;
  constexpr int kRounds = 4;
  std::vector<std::vector<Labels>> inputs(kWriters);
  std::vector<std::string> contents(kWriters);
  const std::vector<Endpoint> endpoints = {Endpoint{}};
  {
    LogCapture quiet;
    for (size_t w = 0; w < kWriters; ++w) {
      // Shorter contents after longer ones show a tail left behind.
      inputs[w].assign((kWriters - w) * 1500, Labels{"10.0.0." + std::to_string(w), "w", "", ""});
      contents[w] = targets::EncodeTargetGroups(inputs[w], endpoints);
    }
  }
  LogCapture log;
  // Counts the writers that are not yet done; each takes itself off after its last round, and the
  // observer uses the count to stop.
  std::atomic<size_t> running{kWriters};
  std::vector<std::thread> writers;
  for (size_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) CreateTargetFile(inputs[w], {"t.json", dir.path(), endpoints});
      --running;
    });
  }
  int observed = 0;
  int bad = 0;
  // The second condition makes sure that at least one content is checked, even when the writers
  // finish before the observer gets its first turn.
  while (running > 0 || observed == 0) {
    {
      // Reading under the lock means no write is in progress. The inner block releases it before
      // the yield, so the writers can go on.
      targets::PathLock between(path);
      if (std::filesystem::exists(path)) {
        const std::string seen = ReadFile(path);
        ++observed;
        if (std::find(contents.begin(), contents.end(), seen) == contents.end()) ++bad;
      }
    }
    std::this_thread::yield();
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad, 0) << "of " << observed;
  const std::string last = ReadFile(path);
  EXPECT_NE(std::find(contents.begin(), contents.end(), last), contents.end());
  int created = 0;
  for (const auto& e : LogEntries(log)) created += e.second == "Targets created: " + path;
  // Each call has to log its own success, 8 writers times 4 rounds or 32 entries.
  EXPECT_EQ(created, kWriters * kRounds);
}

// Root is not refused by the mode bits, so the child gives up root first.
TEST(CreateTargetFileDeathTest, ReadOnlyDirectory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // Once the child has given up root it needs search permission on this folder to reach ro.
  // Otherwise the refusal would come from here and not from the read-only folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string ro = dir.File("ro");
  // The mode has no write bit for anyone, so the file cannot be created, while it can still be
  // checked that it does not exist.
  ASSERT_EQ(::mkdir(ro.c_str(), 0555), 0);
  const std::string path = ro + "/t.json";
  const auto child = [&] {
    // Exit code 2 marks a child that could not give up root, as distinct from 1 for a wrong entry
    // or a file that was written.
    if (::geteuid() == 0 && ::setuid(65534) != 0) _exit(2);
    LogCapture log;
    CreateTargetFile({{"1.2.3.4", "", "", ""}}, {"t.json", ro, {Endpoint{}}});
    const Entries want = {{"error", "Failed to create: " + path + " open " + path + ": permission denied"}};
    _exit(LogEntries(log) == want && !std::filesystem::exists(path) ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(CreateTargetFileDeathTest, NoWriteOnceShutdownHasBegun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // Shutdown is begun in the child because it is state of the process, and the parent must still
  // be able to write in other tests. The wait of 0 ms suffices as no write is in progress.
  EXPECT_EXIT(
      {
        shutdown::CloseAndDrain(std::chrono::milliseconds(0));
        CreateTargetFile({{"1.2.3.4", "", "", ""}}, {"t.json", dir.path(), {Endpoint{}}});
        _exit(std::filesystem::exists(dir.File("t.json")) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sdsync
