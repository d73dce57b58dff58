// The CSV reader: rows or the exact error text for each text, whatever the
// size of the reads and of the reader's buffer.
#include "platform/csv/csv.h"
#include "tests/platform/csv/read_all.h"

#include <gtest/gtest.h>

#include <string>
#include <cstring>
#include <vector>

#include "platform/io/byte_source.h"

namespace sdsync::csv {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using namespace std::string_literals;

// Rows are compared only when the error is empty; a failing case checks the error and leaves its
// rows empty, even if records came back before the fault.
struct Case {
  const char* name;
  std::string text;
  Rows rows;
  std::string error;  // when set, the exact error text expected
};

// Columns count bytes from 1: in c,d"e the quote is at column 4. A stray closing quote is reported
// at the quote itself, and a field left open at one past the last byte, so "cd without its end
// gives column 4. A CRLF inside quotes counts as one, which is why both unclosed "ab cases give
// column 5. The record's line is put in front only when the record began on an earlier line than
// the fault.
const Case kCases[] = {
    {"two columns", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, ""},
    {"six columns, no final line end", "1,2,3,4,5,6\n7,8,9,10,11,12", {{"1", "2", "3", "4", "5", "6"}, {"7", "8", "9", "10", "11", "12"}}, ""},
    {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, ""},
    {"empty lines skipped", "\n\na,b\n\r\n\nc,d\n\n", {{"a", "b"}, {"c", "d"}}, ""},
    {"empty text", "", {}, ""},
    {"only line ends", "\n\r\n\n", {}, ""},
    {"cr not before lf is data", "a\rb,c\r", {{"a\rb", "c\r"}}, ""},
    {"leading blanks kept", " 10.0.0.1, a ,\n", {{" 10.0.0.1", " a ", ""}}, ""},
    {"quoted comma and doubled quote", "\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}, ""},
    {"quoted field over lines, crlf dropped inside", "\"multi\r\nline\n\",z\r\nq,\"\"\n", {{"multi\nline\n", "z"}, {"q", ""}}, ""},
    {"quoted field at end of text", "a,\"b\"", {{"a", "b"}}, ""},
    {"nul bytes and bom are data", "\xEF\xBB\xBFip\0x,n\n"s, {{"\xEF\xBB\xBFip\0x"s, "n"}}, ""},
    {"one empty field", " \n", {{" "}}, ""},
    {"bare quote", "a,b\nc,d\"e\n", {}, "parse error on line 2, column 4: bare \" in non-quoted-field"},
    {"quote followed by other text", "\"ab\"c,d\n", {}, "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
    {"quote followed by lone cr", "x\n\"a\"\rb\n", {}, "parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
    {"quoted field open at end", "a,b\n\"cd", {}, "parse error on line 2, column 4: extraneous or missing \" in quoted-field"},
    {"quoted field open after its line feed", "\"ab\n", {}, "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
    {"quoted field open after crlf", "\"ab\r\n", {}, "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
    {"quoted field open over lines", "\"a\nbc", {}, "record on line 1; parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
    {"stray quote on a later line of the record", "x,y\n\"a\nb\"c,d\n", {}, "record on line 2; parse error on line 3, column 2: extraneous or missing \" in quoted-field"},
    {"bare quote on a later line of the record", "\"a\nb\",c\"d\n", {}, "record on line 1; parse error on line 2, column 5: bare \" in non-quoted-field"},
    {"fewer fields", "a,b\nc\n", {}, "record on line 2: wrong number of fields"},
    {"more fields after skipped lines and a two-line record", "a,b\n\n\"x\ny\",z\nq,r,s\n", {}, "record on line 5: wrong number of fields"},
    {"quote fault before field count", "a,b\nc\"\n", {}, "parse error on line 2, column 2: bare \" in non-quoted-field"},
};

TEST(CsvReaderTest, RowsOrErrorWhateverTheChunking) {
  // The first size is the largest size_t, so the source sets no limit of its own. One byte at a
  // time separates CR from LF and the two halves of a doubled quote, so the reader has to carry
  // its state across reads.
  const size_t kChunks[] = {static_cast<size_t>(-1), 1, 3};
  // Buffers of 2 and 5 bytes are smaller than many of the records, so a record has to survive
  // several refills.
  const size_t kBuffers[] = {64 * 1024, 2, 5};
  for (const Case& c : kCases) {
    for (size_t chunk : kChunks) {
      for (size_t buffer : kBuffers) {
        SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk) + " buffer " + std::to_string(buffer));
        io::StringSource src(c.text, chunk);
        Reader reader(src, buffer);
        Rows rows;
        std::vector<std::string> row;
        Error error;
        for (;;) {
          auto got = reader.Read(row);
          if (!got.ok()) {
            error = got.error;
            break;
          }
          // A false value without an error is the end of the text.
          if (!got.value) break;
          // Copied, not moved from the loop's variable, because the same vector goes back into the
          // next Read.
          rows.push_back(row);
        }
        if (c.error.empty()) {
          EXPECT_FALSE(error) << error.message();
          EXPECT_EQ(rows, c.rows);
        } else {
          ASSERT_TRUE(error);
          EXPECT_EQ(error.message(), c.error);
          EXPECT_TRUE(error.Is(ErrorKind::kDecode));
          // A failed reader stays failed.
          auto again = reader.Read(row);
          EXPECT_FALSE(again.ok());
        }
      }
    }
  }
}

// With caps, only the kept fields come back, cut at their caps, with their
// whole sizes; the others still count for the field-count rule.
TEST(CsvReaderTest, CapsKeepOnlyTheFirstFieldsCut) {
  // One inner list in sizes per row, with one number per kept field. Sizes measure the decoded
  // content: the quoted field with a line feed and a doubled quote is 5 bytes long, is cut to 3
  // and still reports 5.
  struct CapCase {
    const char* name;
    std::string text;
    Rows rows;
    std::vector<std::vector<uint64_t>> sizes;
    std::string error;
  } cases[] = {
      {"kept and cut", "abcdef,gh,ij,kl\nx,,y,z\n", {{"abc", "gh"}, {"x", ""}}, {{6, 2}, {1, 0}}, ""},
      {"fewer fields than kept", "abcd\n", {{"abc"}}, {{4}}, ""},
      {"quoted and over lines", "\"a\nb\"\"c\",\"d,e\",f\n", {{"a\nb", "d,e"}}, {{5, 3}}, ""},
      {"a million fields", "1," + std::string(1000000, ',') + "\n", {{"1", ""}}, {{1, 0}}, ""},
      {"passed-over fields still counted", "a,b,c,d\na,b,c\n", {}, {}, "record on line 2: wrong number of fields"},
  };
  for (const CapCase& c : cases) {
    for (size_t chunk : {static_cast<size_t>(-1), size_t{1}, size_t{3}}) {
      for (size_t buffer : {size_t{64 * 1024}, size_t{2}}) {
        SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk) + " buffer " + std::to_string(buffer));
        io::StringSource src(c.text, chunk);
        // Two caps keep two fields, cut at 3 and 10 bytes: "abcdef" comes back as "abc" with size
        // 6. In the case with a million commas the record has 1,000,002 fields, yet the row still
        // holds two.
        Reader reader(src, buffer, {3, 10});
        Rows rows;
        std::vector<std::vector<uint64_t>> sizes;
        std::vector<std::string> row;
        Error error;
        for (;;) {
          auto got = reader.Read(row);
          if (!got.ok()) error = got.error;
          if (!got.ok() || !got.value) break;
          rows.push_back(row);
          sizes.emplace_back();
          // Asked right after the Read that filled the row, because the next Read moves the reader
          // on to another record.
          for (size_t i = 0; i < row.size(); ++i) sizes.back().push_back(reader.FieldSize(i));
        }
        EXPECT_EQ(error.message(), c.error);
        if (c.error.empty()) {
          EXPECT_EQ(rows, c.rows);
          EXPECT_EQ(sizes, c.sizes);
        }
      }
    }
  }
}

TEST(CsvReaderTest, ReadAllKeepsNoRowOnAFault) {
  io::StringSource good("a,b\nc,d\n");
  auto ok = ReadAll(good);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.value, (Rows{{"a", "b"}, {"c", "d"}}));
  // Two good records come before the short one, and ReadAll has to drop them along with it.
  io::StringSource bad("a,b\nc,d\ne\n");
  auto failed = ReadAll(bad);
  EXPECT_EQ(failed.error.message(), "record on line 3: wrong number of fields");
  EXPECT_TRUE(failed.value.empty());
}

// A source that fails after its text.
class FailingSource : public io::ByteSource {
 public:
  // The first call delivers the single byte 'a' and the second fails, so the error arrives in the
  // middle of a record. The caller's buffer must have room for at least one byte.
  Result<size_t> Read(char* buf, size_t n) override {
    if (sent_) return Error(ErrorKind::kNoResponse, "connection reset");
    sent_ = true;
    buf[0] = 'a';
    (void)n;
    return size_t{1};
  }

 private:
  bool sent_ = false;
};

// The unfinished field "a" must not come back as a last record: a failing source is not the same
// as the end of the text. The reader passes the source's message on without a line or column.
TEST(CsvReaderTest, SourceErrorIsTheReadError) {
  FailingSource src;
  auto got = ReadAll(src);
  EXPECT_EQ(got.error.message(), "connection reset");
  EXPECT_TRUE(got.error.Is(ErrorKind::kNoResponse)) << "the source's kind is kept";
}

// Hands out its pieces one per read and counts the reads.
class PieceSource : public io::ByteSource {
 public:
  // Pieces are not split, so each one has to fit into a single read of the reader's buffer.
  explicit PieceSource(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Zero bytes without an error tells the reader that the text has ended.
    if (reads_ == pieces_.size()) return {0, Error()};
    const std::string& p = pieces_[reads_++];
    EXPECT_LE(p.size(), n);
    std::memcpy(buf, p.data(), p.size());
    return {p.size(), Error()};
  }
  size_t reads() const { return reads_; }

 private:
  std::vector<std::string> pieces_;
  // Both the index of the next piece and the count of pieces handed out; reads after the last
  // piece do not raise it.
  size_t reads_ = 0;
};

TEST(CsvReaderTest, RecordIsAvailableBeforeTheRestIsRead) {
  PieceSource src({"a,b\n", "c,d"});
  Reader reader(src);
  std::vector<std::string> row;
  auto first = reader.Read(row);
  ASSERT_TRUE(first.ok() && first.value);
  EXPECT_EQ(row, (std::vector<std::string>{"a", "b"}));
  // The line feed in the first piece completes the record, so asking the source again would only
  // delay it, and on a slow connection could block.
  EXPECT_EQ(src.reads(), 1u) << "the first record must not wait for more data";
  // "c,d" has no line end, so here the reader has to go on to the end of the text before it knows
  // the record is complete.
  auto second = reader.Read(row);
  ASSERT_TRUE(second.ok() && second.value);
  EXPECT_EQ(row, (std::vector<std::string>{"c", "d"}));
  auto end = reader.Read(row);
  EXPECT_TRUE(end.ok() && !end.value);
}

}  // namespace
}  // namespace sdsync::csv
