// The two ways of reading an inventory against the loopback fake, whose S3
// Select follows the same rules as the local conversion: S3 Select and
// GetObject plus local decoding must leave the same target files and the same
// log entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "s3exporter/s3exporter.h"
#include "tests/platform/aws/fake.h"
#include "tests/support/support.h"

namespace sdsync::s3 {
namespace {

struct Inventory {
  const char* name;  // object name; the format is its suffix
  std::string object;
  const char* field_delimiter;
  const char* record_delimiter;
};

const Inventory kInventories[] = {
    {"quoted_commas.csv",
     "ip,name,zone,notificationtype\n10.0.0.1,\"web, one\",z1,\"a \"\"b\"\" c\"\n10.0.0.2,plain,\"\",x\n", ",",
     "\n"},
    {"quoted_lf.csv", "ip,name\n10.0.0.1,\"line\nbreak\"\n", ",", "\n"},
    {"quoted_lf_even.csv", "ip,name\n10.0.0.1,\"a\n10.0.0.2,b\"\n", ",", "\n"},
    {"tab.csv", "ip\tname\tzone\n10.0.0.1\tweb 1\tz,1\n 10.0.0.2\t\"q\ttab\"\tz2\n", "\t", "\n"},
    {"semicolon_crlf.csv", "ip;name\r\n10.0.0.1;\"a;b\"\r\n10.0.0.2;c,d\r\n", ";", "\r\n"},
    {"pipe_records.csv", "ip;name|10.0.0.1;a|10.0.0.2;\"b|c\"|", ";", "|"},
    {"default_delimiters.csv", "ip,name\n10.0.0.1,a\n", "", ""},
    {"comments.csv", "# made by hand\nip,name\n#10.0.0.9,hidden\n10.0.0.1,a\n # not a comment,b\n", ",", "\n"},
    {"empty_lines.csv", "\n\nip,name\n\n10.0.0.1,a\n\n\n10.0.0.2,b", ",", "\n"},
    {"header_only.csv", "ip,name,zone\n", ",", "\n"},
    {"empty.csv", "", ",", "\n"},
    {"ragged.csv", "ip,name\n10.0.0.1,a\n10.0.0.2,b,c\n", ",", "\n"},
    {"bare_quote.csv", "ip,name,zone\n10.0.0.1,we\"ird,z1\n10.0.0.2,\"a\"b,\"\"\"\"\n", ",", "\n"},
    {"six_columns.csv", "a,b,c,d,e,f\n10.0.0.1,n,z,t,e,f\n10.0.0.2,n2,z2,t2,,\n", ",", "\n"},
    {"groups.json",
     "{\n  \"g1\": [{\"ip\": \"10.0.0.1\", \"name\": \"a\"}, {\"IP\": \"10.0.0.2\", \"Zone\": \"z\"}],\n"
     "  \"g2\": [{\"ip\": \"10.0.0.3\", \"notificationtype\": \"page\", \"hostname\": \"h\"}],\n"
     "  \"g3\": null,\n  \"g4\": {\"ip\": \"10.0.0.9\"},\n  \"g5\": [{\"ip\": 5, \"name\": \"n\"}, null],\n"
     "  \"g1\": [{\"ip\": \"10.0.0.4\", \"name\": \"\xc3\xa9t\xc3\xa9\"}]\n}\n",
     "", ""},
    {"top_list.json", "[{\"ip\": \"10.0.0.1\"}]", "", ""},
    {"null.json", "null", "", ""},
    {"absent.csv", "", ",", "\n"},  // never stored: NoSuchKey in both modes
};

// What one run leaves: each key's target file (after "previous" was
// written there) and the log lines without their time.
struct Outcome {
  std::vector<std::string> files;
  std::vector<std::string> lines;
};

class Equivalence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new aws::Fake();
    for (const Inventory& inv : kInventories)
      if (std::string(inv.name) != "absent.csv") fake_->Put(std::string("inventory/eq/") + inv.name, inv.object);
    fake_->SetProcessEnv();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  S3Key Key(const std::string& name, const char* fd, const char* rd) {
    S3Key key;
    key.Folder = "eq";
    key.Name = name;
    key.FDelimiter = fd;
    key.RDelimiter = rd;
    TargetFile file;
    file.Name = name + ".out";
    file.Path = dir_.path();
    Endpoint plain;
    plain.Suffix.V4 = ":9100";
    Endpoint probe;
    probe.Prefix.V4 = "http://";
    probe.Suffix.V4 = ":9115/probe";
    file.Endpoints = {plain, probe};
    key.Targets.push_back(file);
    return key;
  }

  Outcome Run(const std::vector<S3Key>& keys, bool select) {
    Config c;
    c.S3.Bucket = "inventory";
    c.S3.Region = "us-east-1";
    c.S3.Select = select;
    c.S3.Key = keys;
    for (const S3Key& k : keys) testing::WriteFile(dir_.File(k.Name + ".out"), "previous");
    testing::LogCapture log;
    S3Targets(c);
    Outcome out;
    for (const S3Key& k : keys) out.files.push_back(testing::ReadFile(dir_.File(k.Name + ".out")));
    static const std::regex time(",\"time\":\"[^\"]*\"");
    std::istringstream in(log.Text());
    for (std::string line; std::getline(in, line);) out.lines.push_back(std::regex_replace(line, time, ""));
    return out;
  }

  static aws::Fake* fake_;
  testing::TempDir dir_;
};
aws::Fake* Equivalence::fake_ = nullptr;

TEST_F(Equivalence, BothModesWriteTheSameFilesAndEntries) {
  for (const Inventory& inv : kInventories) {
    const std::vector<S3Key> keys = {Key(inv.name, inv.field_delimiter, inv.record_delimiter)};
    Outcome select = Run(keys, true);
    Outcome get = Run(keys, false);
    EXPECT_EQ(get.files, select.files) << inv.name;
    if (std::string(inv.name) == "absent.csv") {
      // The request's own name is in the error text; the request id counts
      // the fake's requests.
      for (Outcome* o : {&select, &get}) {
        for (std::string& line : o->lines) {
          line = std::regex_replace(line, std::regex("S3 (SelectObjectContent|GetObject) "), "S3 <request> ");
          line = std::regex_replace(line, std::regex("FAKEREQ[0-9]+"), "FAKEREQ");
        }
      }
    }
    EXPECT_EQ(get.lines, select.lines) << inv.name;
    EXPECT_FALSE(select.lines.empty()) << inv.name;
  }
}

// The outcomes the table has to cover, so that it cannot pass on files that
// were never written or entries that never came.
TEST_F(Equivalence, TableCoversWrittenKeptAndFailedObjects) {
  struct Want {
    const char* name;
    const char* entry;
  } wants[] = {
      {"quoted_commas.csv", "Targets created: "},
      {"quoted_lf.csv", "Failed to read CSV file: record on line 2: wrong number of fields"},
      {"ragged.csv", "Failed to read CSV file: record on line 2: wrong number of fields"},
      {"groups.json", "Failed to unmarshal contents: "},
      {"top_list.json", "Failed to read JSON file: "},
      {"absent.csv", "Failed to get contents: S3 GetObject s3://inventory/eq/absent.csv: NoSuchKey: "},
  };
  for (const Want& w : wants) {
    const Inventory* inv = nullptr;
    for (const Inventory& i : kInventories)
      if (std::string(i.name) == w.name) inv = &i;
    ASSERT_NE(inv, nullptr) << w.name;
    const Outcome get = Run({Key(inv->name, inv->field_delimiter, inv->record_delimiter)}, false);
    bool found = false;
    for (const std::string& line : get.lines) found = found || line.find(w.entry) != std::string::npos;
    EXPECT_TRUE(found) << w.name << " lacks " << w.entry;
  }
  const Outcome groups = Run({Key("groups.json", "", "")}, false);
  for (const char* device : {"10.0.0.3:9100", "10.0.0.4:9100", "http://10.0.0.4:9115/probe", "\xc3\xa9t\xc3\xa9"})
    EXPECT_NE(groups.files[0].find(device), std::string::npos) << device << "\n" << groups.files[0];
  // The repeated group's later value stands.
  EXPECT_EQ(groups.files[0].find("10.0.0.1"), std::string::npos) << groups.files[0];
}

// The one deliberate difference: a CR before a line-feed record delimiter is
// dropped in get mode, so a CRLF object gives the records of its LF twin.
TEST_F(Equivalence, CrlfObjectReadsCleanlyInGetMode) {
  fake_->Put("inventory/eq/lf.csv", "ip,name,zone\n10.0.0.1,a,z1\n10.0.0.2,\"b\",z2\n");
  fake_->Put("inventory/eq/crlf.csv", "ip,name,zone\r\n10.0.0.1,a,z1\r\n10.0.0.2,\"b\",z2\r\n");
  const Outcome lf = Run({Key("lf.csv", ",", "\n")}, false);
  const Outcome crlf = Run({Key("crlf.csv", ",", "\n")}, false);
  EXPECT_EQ(crlf.files, lf.files);
  EXPECT_NE(lf.files[0].find("\"zone\": \"z2\""), std::string::npos) << lf.files[0];
}

}  // namespace
}  // namespace sdsync::s3
