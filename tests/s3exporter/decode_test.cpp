// Inventory decoding: CSV and JSON texts into device records and log
// entries, read from plain texts in any chunking.
#include "s3exporter/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include <rapidjson/document.h>

#include "platform/io/byte_source.h"
#include "tests/support/support.h"

namespace sdsync::s3 {
namespace {

using namespace std::string_literals;
using Records = std::vector<Labels>;

// Tables of CSV and JSON texts are decoded from a byte source, and records, log entries and
// readability are compared with what each case expects. DecodeAndCapture runs a decoder under a
// log capture and packs the result into an Outcome; Show turns records into one string so that a
// mismatch prints readably. The JSON table is also run through rapidjson and
// CreateLabelsListFromJSON, which must give the same records and entries. At the end, texts are
// cut in two at each position, and the outcome must not depend on the cut.
std::string Show(const Records& records) {
  std::string s;
  for (const Labels& l : records) s += "{" + l.IP + "|" + l.Name + "|" + l.Zone + "|" + l.NotificationType + "}";
  return s;
}

// What a decoding left behind, in a form the tables can be compared with.
struct Outcome {
  Records records;
  bool unreadable = false;
  std::vector<std::string> entries;
};

// The entries are those the decoding logs, then the unreadable object's
// entry it returns (which its caller logs).
template <class Decode>
Outcome DecodeAndCapture(Decode decode, io::ByteSource& source) {
  // Must exist before the decoder runs, or entries logged during decoding would be missed.
  testing::LogCapture capture;
  DecodedInventory d = decode(source);
  std::vector<std::string> entries = capture.Messages();
  // The returned error goes last, so the expected entries list logged faults first and the failure
  // of the whole object after them.
  if (!d.ok()) entries.push_back(d.error.message());
  return {std::move(d.value), !d.ok(), std::move(entries)};
}

// One text and its expected outcome, shared by the CSV and JSON tables. An unreadable text expects
// no records at all, even when good rows or groups came before the fault.
struct Case {
  const char* name;
  std::string text;
  Records records;
  std::vector<std::string> entries;
  bool unreadable;
};

const Case kCsvCases[] = {
    {"two columns", "10.0.0.1,a\n10.0.0.2,b\n", {{"10.0.0.1", "a", "", ""}, {"10.0.0.2", "b", "", ""}}, {}, false},
    {"six columns use four", "1.1.1.1,n,z,t,x,y\r\n", {{"1.1.1.1", "n", "z", "t"}}, {}, false},
    {"first line is data, blanks kept, empty row kept", " 1.1.1.1,n,z,t\n,,,\n", {{" 1.1.1.1", "n", "z", "t"}, {}}, {}, false},
    {"header only object", "", {}, {}, false},
    {"empty lines", "\n\n1.1.1.1,n\n\n", {{"1.1.1.1", "n", "", ""}}, {}, false},
    {"quoted multi-line name", "1.1.1.1,\"a\nb\"\n", {{"1.1.1.1", "a\nb", "", ""}}, {}, false},
    {"wrong field count drops every row", "1.1.1.1,a\n1.1.1.2,b\n1.1.1.3\n", {}, {"Failed to read CSV file: record on line 3: wrong number of fields"}, true},
    {"bare quote", "1.1.1.1,a\"b\n", {}, {"Failed to read CSV file: parse error on line 1, column 10: bare \" in non-quoted-field"}, true},
    {"a first field no address is as long as is kept as its log head", std::string(3000, '1') + ",n\n",
     {{std::string(1024, '1') + " [cut, 3000 bytes in all]", "n", "", ""}}, {}, false},
    {"a long name is kept whole", "1.1.1.1," + std::string(100000, 'n') + "\n",
     {{"1.1.1.1", std::string(100000, 'n'), "", ""}}, {}, false},
    {"fields past the fourth only counted", "1.1.1.1,n,z,t,u" + std::string(100000, ',') + "\n,,,,\n",
     {}, {"Failed to read CSV file: record on line 2: wrong number of fields"}, true},
};

TEST(DecodeCsvTest, RecordsAndEntries) {
  for (const Case& c : kCsvCases) {
    SCOPED_TRACE(c.name);
    // No chunk size is given here; the split tests below cover reads that end inside a field.
    io::StringSource src(c.text);
    Outcome o = DecodeAndCapture(DecodeCSVInventory, src);
    EXPECT_EQ(Show(o.records), Show(c.records));
    EXPECT_EQ(o.entries, c.entries);
    EXPECT_EQ(o.unreadable, c.unreadable);
  }
}

TEST(DecodeCsvTest, RecordedSelectPayload) {
  const std::string text = testing::ReadFile(testing::SourceDir() + "/tests/data/decode/records-payload.csv");
  io::StringSource src(text);
  Outcome o = DecodeAndCapture(DecodeCSVInventory, src);
  // Fields are taken by position whatever they hold, so a name lands in the IP column.
  EXPECT_EQ(Show(o.records), "{Jane|(949) 555-6704|Chicago|Developer}");
  EXPECT_TRUE(o.entries.empty());
}

TEST(DecodeCsvTest, CreateLabelsListFromCSVTakesFieldsByPosition) {
  // No fields, too few, too many and all empty: missing fields become empty text, those past the
  // fourth are ignored, and each row yields a record.
  const std::vector<std::vector<std::string>> rows = {{}, {"a"}, {"a", "b", "c", "d", "e", "f"}, {"", "", "", ""}};
  EXPECT_EQ(Show(CreateLabelsListFromCSV(rows)), "{|||}{a|||}{a|b|c|d}{|||}");
}

// The object is level 1 and the first bracket level 2, so the 10000th bracket is level 10001. It
// stands at offset 5 + 9999 = 10004, which the expected error names.
const std::string kDeep = "{\"g\":" + std::string(10000, '[');
// The object and 999 lists make 1000 levels. The outermost list is the group and the next one its
// first device, hence the entry about a list as device 1.
const std::string kDeepOk = "{\"g\":" + std::string(999, '[') + std::string(999, ']') + "}";

// Within a group only the first fault is logged: with a number as the ip of device 1 and a bool as
// the name of device 2, only the first appears. Faulty devices still give a record, with the bad
// field left empty. A repeated group replaces the earlier one together with its fault, so "c":5
// followed by "c":[] logs nothing. When the text turns out unreadable, faults found earlier are
// not logged either: {"ip":1} before the syntax error leaves one entry.
const Case kJsonCases[] = {
    {"mixed-case keys, hostname ignored",
     R"({"g":[{"IP":"1.1.1.1","Name":"n","ZONE":"z","NotificationType":"t","hostname":"h"}]})",
     {{"1.1.1.1", "n", "z", "t"}}, {}, false},
    {"escaped key and later duplicate wins", R"({"g":[{"ip":"a","\u0049P":"b","name":"x","name":null}]})", {{"b", "x", "", ""}}, {}, false},
    {"non-ASCII look-alikes do not match", "{\"g\":[{\"\xC4\xB1p\":\"a\",\"\xC5\xBFone\":\"b\",\"\xE2\x84\xAA\":\"c\"}]}", {{}}, {}, false},
    {"number ip: one entry, other devices used",
     R"({"g":[{"ip":1,"name":"x"},{"ip":"2.2.2.2","name":true}],"h":[{"ip":"3.3.3.3"}]})",
     {{"", "x", "", ""}, {"2.2.2.2", "", "", ""}, {"3.3.3.3", "", "", ""}},
     {"Failed to unmarshal contents: cannot decode number as text for \"ip\" of device 1 of group \"g\""}, false},
    {"object group is a fault, null group is silent",
     R"({"a":{"ip":"x"},"n":null,"b":[{"ip":"1"}],"s":"text"})", {{"1", "", "", ""}},
     {"Failed to unmarshal contents: cannot decode object as a device list for group \"a\"",
      "Failed to unmarshal contents: cannot decode string as a device list for group \"s\""}, false},
    {"elements of every kind", R"({"g":[null,"s",5,[1,{}],{"ip":"x","zone":{"a":[1]},"other":{"b":[2]}},false]})",
     {{}, {}, {}, {}, {"x", "", "", ""}, {}},
     {"Failed to unmarshal contents: cannot decode string as device 2 of group \"g\""}, false},
    {"groups in document order, repeated name keeps its place",
     R"({"a":[{"ip":"1"},{"ip":"2"}],"b":[{"ip":"3"}],"a":[{"ip":"4"}],"c":5,"c":[]})",
     {{"4", "", "", ""}, {"3", "", "", ""}}, {}, false},
    {"trailing text ignored", " \n{\"g\":[{\"ip\":\"1\"}]} trailing {[", {{"1", "", "", ""}}, {}, false},
    {"null document", "null {", {}, {}, false},
    {"empty object", "{}", {}, {}, false},
    {"nesting at the bound", kDeepOk, {{}}, {"Failed to unmarshal contents: cannot decode list as device 1 of group \"g\""}, false},
    {"top-level list", R"([{"ip":"1"}])", {}, {"Failed to read JSON file: the top-level JSON value is a list, not an object"}, true},
    {"top-level string", R"("x")", {}, {"Failed to read JSON file: the top-level JSON value is a string, not an object"}, true},
    {"empty text", "", {}, {"Failed to read JSON file: the text holds no JSON value"}, true},
    {"white space only", " \r\n\t", {}, {"Failed to read JSON file: the text holds no JSON value"}, true},
    {"text ends inside the value", R"({"g":[{"ip":"1"})", {}, {"Failed to read JSON file: the text ends before its JSON value is complete"}, true},
    {"syntax error after good members keeps nothing",
     R"({"g":[{"ip":1}],"h":[}])", {}, {"Failed to read JSON file: invalid value at offset 21"}, true},
    {"nul byte", "{\"g\":[]\0}"s, {}, {"Failed to read JSON file: unexpected NUL byte at offset 7"}, true},
    {"byte order mark", "\xEF\xBB\xBF{}", {}, {"Failed to read JSON file: invalid value at offset 0"}, true},
    {"too deep", kDeep, {}, {"Failed to read JSON file: JSON nested deeper than 10000 levels at offset 10004"}, true},
};

// What the reader would refuse although no field reads it, and lone
// surrogates, which resolve to U+FFFD high or low. A whole-document reader
// refuses these texts, so they stay out of the comparison with it.
const std::string kSkippedDeep = "{\"g\":[{\"ip\":\"1\",\"x\":" + std::string(1100, '[') + std::string(1100, ']') + "}]}";
const Case kJsonMendCases[] = {
    {"skipped numbers out of range",
     R"({"g":[{"x":1e309,"ip":"1","y":-1e400,"z":[18446744073709551616e99999,1E+400],"w":{"v":-0.5e-99999}}],"n":1e309})",
     {{"1", "", "", ""}}, {"Failed to unmarshal contents: cannot decode number as a device list for group \"n\""}, false},
    {"skipped nesting past a thousand levels", kSkippedDeep, {{"1", "", "", ""}}, {}, false},
    {"lone surrogates in skipped members and keys", R"({"g":[{"x":"\ud800","\udc00":1,"ip":"\uDBFF"}]})",
     {{"\xEF\xBF\xBD", "", "", ""}}, {}, false},
    {"lone surrogates resolve to U+FFFD, pairs stay",
     R"({"g":[{"name":"a\ud800b\udc00c\uD800","zone":"\ud83d\ude00\ud800\ud83d\ude00","ip":"\udbff\u0041"}]})",
     {{"\xEF\xBF\xBD" "A", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD",
       "\xF0\x9F\x98\x80\xEF\xBF\xBD\xF0\x9F\x98\x80", ""}},
     {}, false},
    {"a genuine U+FFFD stays", R"({"g":[{"name":"\ufffd"}]})", {{"", "\xEF\xBF\xBD", "", ""}}, {}, false},
    {"escaped backslashes and numbers in strings stay", R"({"g":[{"name":"\\ud800\\\ud800","ip":"1e309"}]})",
     {{"1e309", "\\ud800\\\xEF\xBF\xBD", "", ""}}, {}, false},
    {"a malformed number still fails", R"({"g":[{"x":1.e5}]})", {}, {"Failed to read JSON file: missing digits after the decimal point at offset 13"}, true},
    {"the text ends inside an escape", "{\"g\":[\"\\u12", {}, {"Failed to read JSON file: the text ends before its JSON value is complete"}, true},
    {"a malformed escape still fails", R"({"g":[{"x":"\ud80"}]})", {}, {"Failed to read JSON file: invalid hexadecimal digits in a \\u escape at offset 12"}, true},
};

void ExpectJsonCases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seven bytes a read, so keys, numbers and escapes are often broken across two reads.
    io::StringSource src(c.text, 7);
    Outcome o = DecodeAndCapture(DecodeJSONInventory, src);
    EXPECT_EQ(Show(o.records), Show(c.records));
    EXPECT_EQ(o.entries, c.entries);
    EXPECT_EQ(o.unreadable, c.unreadable);
  }
}

TEST(DecodeJsonTest, SkippedValuesAndLoneSurrogates) { ExpectJsonCases(kJsonMendCases); }

TEST(DecodeJsonTest, RecordsAndEntries) { ExpectJsonCases(kJsonCases); }

// The same member rules applied to a document read whole.
TEST(DecodeJsonTest, CreateLabelsListFromJSONMatchesTheStreamingDecoding) {
  for (const Case& c : kJsonCases) {
    // An unreadable text gives no document to hand to CreateLabelsListFromJSON.
    if (c.unreadable) continue;
    SCOPED_TRACE(c.name);
    rapidjson::Document doc;
    // Stops after the first value, as the streaming decoder does. Without the flag rapidjson would
    // refuse the cases with text behind the value, such as "null {".
    doc.Parse<rapidjson::kParseStopWhenDoneFlag>(c.text.data(), c.text.size());
    ASSERT_FALSE(doc.HasParseError());
    testing::LogCapture capture;
    const Records records = CreateLabelsListFromJSON(doc);
    EXPECT_EQ(Show(records), Show(c.records));
    EXPECT_EQ(capture.Messages(), c.entries);
  }
}

// Two pieces of a text, one per read.
class SplitSource : public io::ByteSource {
 public:
  // Keeps views, not copies, so the text must outlive the source. A split position past the end of
  // the text would make substr throw.
  SplitSource(std::string_view text, size_t at) : parts_{text.substr(0, at), text.substr(at)} {}
  Result<size_t> Read(char* buf, size_t n) override {
    while (next_ < 2 && parts_[next_].empty()) ++next_;
    // Empty pieces were skipped first, because a read of zero bytes means the end. A split at 0
    // has an empty first piece and would otherwise look like an empty text.
    if (next_ == 2) return {0, Error()};
    std::string_view& p = parts_[next_];
    const size_t take = std::min(n, p.size());
    std::memcpy(buf, p.data(), take);
    // A piece larger than the buffer is handed out over several reads; what is left waits here for
    // the next.
    p.remove_prefix(take);
    return {take, Error()};
  }

 private:
  std::string_view parts_[2];
  // The piece being read; 2 means both are used up.
  size_t next_ = 0;
};

// Hands text over in two parts split at every position; the result must
// equal the decoding of the plain text.
template <class Decode>
void CheckEverySplit(Decode decode, const std::string& text) {
  // The unsplit decoding is the reference, so these texts need no expected records of their own.
  io::StringSource plain(text);
  const Outcome want = DecodeAndCapture(decode, plain);
  // Includes both ends, where one piece is empty: a text of n bytes is tried n + 1 times.
  for (size_t at = 0; at <= text.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    SplitSource split(text, at);
    const Outcome got = DecodeAndCapture(decode, split);
    EXPECT_EQ(Show(got.records), Show(want.records));
    // Covers unreadable texts as well, since their error is the last entry, offset or line
    // included.
    EXPECT_EQ(got.entries, want.entries);
  }
}

TEST(DecodeSplitTest, AnySplitOfTheTextDecodesAlike) {
  // The cuts fall inside CRLF pairs, between doubled quotes and within a quoted line break, places
  // where the decoder has to remember the byte before.
  CheckEverySplit(DecodeCSVInventory, "10.0.0.1,a,z,t\r\n\r\n\"10.0.0.2\",\"b\nc\",\"\"\"q\"\"\",\r\n10.0.0.3,,,");
  // The text ends inside a quoted field, so the outcome at an early end must not depend on the cut
  // either.
  CheckEverySplit(DecodeCSVInventory, "a,b\r\n\"c\r\nd\"\"e");
  // Has a split escape, a group and a field of the wrong type, and text behind the value, so
  // logged entries are compared as well as records.
  CheckEverySplit(DecodeJSONInventory,
                  " {\"g\": [{\"ip\": \"10.0.0.1\", \"NAME\": \"a\\u00e9\"}, null],\n \"h\": {\"x\": 1},"
                  " \"i\": [{\"zone\": 5, \"notificationtype\": \"t\"}]} rest");
  // The missing comma makes the text unreadable. The offset in the error must count from the start
  // of the text, not of the second piece.
  CheckEverySplit(DecodeJSONInventory, "{\"g\":[{\"ip\":\"1\"}], \"h\": [1 2]}");
  // Mends look ahead across the pieces.
  CheckEverySplit(DecodeJSONInventory,
                  "{\"g\":[{\"x\":-12345678901234567890.5e+400,\"name\":\"\\ud83d\\ude00\\ud800\\udc00\",\"zone\":\"\\\\ud800\\\\\\ud800\"},1e309],"
                  "\"h\": [1e309 2]}");
}

}  // namespace
}  // namespace sdsync::s3
