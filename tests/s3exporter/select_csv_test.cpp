// The local CSV conversion of a raw object: the exact text S3 Select would
// return, however the object and the output are cut into pieces, read as it
// arrives, and failing when its source fails.
#include "s3exporter/select_csv.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/csv/csv.h"
#include "platform/io/byte_source.h"
#include "tests/support/support.h"

namespace sdsync::s3 {
namespace {

using namespace std::string_literals;

// Collects a source's whole output through a buffer of piece bytes, so the caller decides how the
// output is cut. A read of 0 bytes without an error marks the end; an error fails the test and
// also stops the loop. The guard bounds the number of reads, so a source that never ends cannot
// keep the loop running forever.
std::string ReadAllOf(io::ByteSource& source, size_t piece) {
  std::string out;
  std::string buf(piece, '\0');
  for (int guard = 0; guard < 10'000'000; ++guard) {
    Result<size_t> got = source.Read(buf.data(), piece);
    EXPECT_TRUE(got.ok()) << got.error.message();
    if (!got.ok() || got.value == 0) break;
    // Only the first got.value bytes belong to this read; the rest of buf may be left over from an
    // earlier one.
    out.append(buf, 0, got.value);
  }
  return out;
}

// Each object is converted under 4 * 3 * 2 = 24 ways of cutting input and output, and the text
// must be the same each time. The header never appears in it. In the quoted LF case the record
// ends inside the quotes: the first half gives a, and in the second half b" is an unquoted field
// with an ordinary quote byte, written as "b""".
TEST(SelectCsvSource, ConvertsLikeSelect) {
  struct Case {
    const char* name;
    // fd and rd are the object's own field and record delimiters; want uses comma and LF whatever
    // they are.
    std::string fd, rd, object, want;
  } cases[] = {
      {"plain rows pass unchanged", ",", "\n", "ip,name\n192.0.2.1,a\n192.0.2.2,b\n", "192.0.2.1,a\n192.0.2.2,b\n"},
      {"empty delimiters are comma and LF", "", "", "h\n1,2", "1,2\n"},
      {"quoted comma", ",", "\n", "h1,h2\n\"a,b\",c\n", "\"a,b\",c\n"},
      {"quoted LF still ends the record", ",", "\n", "h\n\"a\nb\",c\n", "a\n\"b\"\"\",c\n"},
      {"tab", "\t", "\n", "ip\tname\n192.0.2.1\tweb,1\n", "192.0.2.1,\"web,1\"\n"},
      {"semicolon, quoted semicolon", ";", "\n", "a;b\n1;\"x;y\"\n", "1,x;y\n"},
      {"multi-byte delimiters", "::", "||", "h::h||1::2||3::\"a||b\"||", "1,2\n3,a\n\"b\"\"\"\n"},
      {"two-byte UTF-8 field delimiter", "\xc2\xa7", "\n", "h\xc2\xa7h\n\xc3\xa4\xc2\xa7\"x\xc2\xa7y\"\n",
       "\xc3\xa4,x\xc2\xa7y\n"},
      {"comments, before and after the header", ",", "\n", "# c\nh\n#x,y\n1,2\n #not\n\"#q\",b\n",
       "1,2\n #not\n#q,b\n"},
      {"empty records", ",", "\n", "\n\nh\n\n1\n\n2\n\n", "1\n2\n"},
      {"header only", ",", "\n", "h1,h2\n", ""},
      {"header only, no line end", ",", "\n", "h1,h2", ""},
      {"nothing", ",", "\n", "", ""},
      {"ragged rows kept as they are", ",", "\n", "h\n1,2\n3\n4,5,6\n", "1,2\n3\n4,5,6\n"},
      {"bare quote is an ordinary byte", ",", "\n", "h\nab\"c,d\n", "\"ab\"\"c\",d\n"},
      {"quote after a closed quoted part", ",", "\n", "h\n\"ab\"c\"d\n", "\"abc\"\"d\"\n"},
      {"doubled quotes and an empty quoted field", ",", "\n", "h\n\"a\"\"b\",\"\"\n", "\"a\"\"b\",\n"},
      {"quoted part left open at the record end", ",", "\n", "h\n\"abc\n", "abc\n"},
      {"a lone empty quoted field", ",", "\n", "h\n\"\"\n", "\n"},
      {"last record without line end", ",", "\n", "h\n1,2", "1,2\n"},
      {"leading blanks kept", ",", "\n", "h\n 1, 2\n", " 1, 2\n"},
      {"CRLF: CR before LF dropped, inner CR kept", ",", "\n", "h,h\r\n1,2\r\n\r\n\"x\r\",y\r\n",
       "1,2\n\"x\r\",y\n"},
      {"CR at the end of the object stays", ",", "\n", "h\r\na\r", "\"a\r\"\n"},
      {"CR before another record delimiter stays", ",", ";", "h;a\r;", "\"a\r\"\n"},
      {"LF inside a record of another delimiter", ",", ";", "h;a\nb,c;", "\"a\nb\",c\n"},
      {"NUL bytes are data", ",", "\n", "h\na\0b,c\n"s, "a\0b,c\n"s},
  };
  for (const auto& c : cases) {
    // One-byte chunks split CRLF, "::" and the two-byte UTF-8 delimiter between reads, so a match
    // has to survive from one read to the next. The largest size_t stands for no cutting at all.
    for (size_t in_chunk : {size_t(1), size_t(2), size_t(5), static_cast<size_t>(-1)}) {
      for (size_t read_size : {size_t(1), size_t(3), size_t(64 * 1024)}) {
        for (size_t out_piece : {size_t(1), size_t(4096)}) {
          io::StringSource raw(c.object, in_chunk);
          SelectCsvSource select(raw, c.fd, c.rd, read_size);
          EXPECT_EQ(ReadAllOf(select, out_piece), c.want)
              << c.name << " (chunk " << in_chunk << ", read " << read_size << ", piece " << out_piece << ")";
        }
      }
    }
  }
}

// Yields `records` lines of 100 bytes on demand and counts what it gave.
class GeneratedObject : public io::ByteSource {
 public:
  // Each record is 100 bytes, so 1'000'000 records make 100,000,000 bytes, none of which are
  // stored.
  explicit GeneratedObject(size_t records) : left_(records * 100) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t count = std::min(n, left_);
    // The position is counted from the start of the object, not of this read, so the lines come
    // out the same however they are read: offsets 99, 199 and so on are line feeds. given_ must
    // therefore grow only after the loop.
    for (size_t i = 0; i < count; ++i) buf[i] = (given_ + i) % 100 == 99 ? '\n' : 'x';
    left_ -= count;
    given_ += count;
    return {count, Error()};
  }
  // Public so that a test can see how far the converter has read ahead.
  size_t given_ = 0;

 private:
  size_t left_;
};

// The first line is taken as the header, so the first 100 bytes of output are the second line, for
// which 200 bytes of input are enough. The limit of 262,144 bytes leaves room for reading in
// blocks but not for fetching the whole object first.
TEST(SelectCsvSource, ReadsOnlyWhatTheOutputNeeds) {
  GeneratedObject raw(1'000'000);  // 100 MB
  SelectCsvSource select(raw, ",", "\n");
  char buf[100];
  Result<size_t> got = select.Read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, got.value), std::string(99, 'x') + "\n");
  EXPECT_LE(raw.given_, 256u * 1024);
}

std::string Times(std::string_view piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Records past kLongRecord are converted while they arrive and fields past
// kLongField may be quoted when no quote is needed: what counts is that a
// CSV reader reads the same fields.
TEST(SelectCsvSource, LongRecordsAndFields) {
  using Rows = std::vector<std::vector<std::string>>;
  // The extra 1000 bytes make a single field of this size push its record past the limit.
  const size_t kLong = SelectCsvSource::kLongRecord + 1000;
  const std::string field(kLong, 'x');
  // With a comma each field takes 10 bytes, so the record comes within ten bytes of kLongRecord;
  // with "::" it takes 11 and the record is about a tenth longer.
  constexpr size_t kFields = SelectCsvSource::kLongRecord / 10;  // of 9 bytes and a delimiter or two
  std::vector<std::string> short_fields(kFields, "abcdefghi");
  // The objects end in a delimiter followed by c, so the expected row has kFields + 1 fields.
  short_fields.push_back("c");
  struct Case {
    const char* name;
    std::string fd, rd, object;
    // The decoded fields, not the output text. In the case holding quotes, three input bytes a""
    // stand for the two bytes a", so kLong / 3 copies make about kLong bytes of input.
    Rows want;
  } cases[] = {
      {"a long record of short fields", ",", "\n", "h\n" + Times("abcdefghi,", kFields) + "c\n", {short_fields}},
      {"a long field", ",", "\n", "h\n" + field + ",y\n", {{field, "y"}}},
      {"a long quoted field holding quotes", ",", "\n", "h\n\"" + Times("a\"\"", kLong / 3) + "\",z\n",
       {{Times("a\"", kLong / 3), "z"}}},
      {"multi-byte delimiters", "::", "||", "h||" + Times("abcdefghi::", kFields) + "c||", {short_fields}},
      {"a long comment and a long header", ",", "\n", "#" + field + "\n" + field + "\n1,2\n", {{"1", "2"}}},
      {"CRLF after a long record", ",", "\n", "h\r\n" + field + "\r\n2\r\n", {{field}, {"2"}}},
      {"a long last record without line end", ";", "\n", "h\n" + field + "\r", {{field + "\r"}}},
  };
  for (const auto& c : cases) {
    // A chunk of 999 bytes is shorter than the long field, so that field cannot arrive in one
    // piece.
    for (size_t in_chunk : {size_t(999), static_cast<size_t>(-1)}) {
      io::StringSource raw(c.object, in_chunk);
      SelectCsvSource select(raw, c.fd, c.rd);
      const std::string out = ReadAllOf(select, 64 * 1024);
      io::StringSource text(out);
      csv::Reader reader(text);
      Rows got;
      std::vector<std::string> row;
      while (reader.Read(row).value) got.push_back(row);
      EXPECT_TRUE(got == c.want) << c.name << " (chunk " << in_chunk << ")";
    }
  }
}

// One record without end: output comes before the record is known whole.
class EndlessRecord : public io::ByteSource {
 public:
  explicit EndlessRecord(char byte) : byte_(byte) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The line feed sits at offset 1 of the whole stream, whichever read covers it. The header is
    // thus a single byte_, and the record after it never ends.
    for (size_t i = 0; i < n; ++i) buf[i] = given_ + i == 1 ? '\n' : byte_;  // "x\n" is the header
    given_ += n;
    // The full n is returned each time, so the converter never sees an end of input that would let
    // it finish the record.
    return {n, Error()};
  }
  size_t given_ = 0;

 private:
  char byte_;
};

TEST(SelectCsvSource, ALongRecordIsNeverHeldWhole) {
  for (char byte : {',', 'x'}) {
    EndlessRecord raw(byte);
    SelectCsvSource select(raw, ",", "\n");
    char buf[100];
    std::string out;
    // The loop normally ends at 200,000 bytes of output; the bound on given_ ends it if output
    // falls far behind the input.
    while (out.size() < 200'000 && raw.given_ < 100'000'000) {
      Result<size_t> got = select.Read(buf, sizeof buf);
      ASSERT_TRUE(got.ok());
      out.append(buf, got.value);
    }
    EXPECT_LE(raw.given_, SelectCsvSource::kLongRecord + 512u * 1024) << byte;
    // A stream of commas is a row of empty fields and needs no quotes. An unending x field has to
    // be started before its later bytes are known, so it opens with a quote, which with 99 x makes
    // up the 100 bytes compared.
    EXPECT_EQ(out.substr(0, 100), byte == ',' ? std::string(100, ',') : "\"" + std::string(99, 'x')) << byte;
  }
}

// Hands out first_ over as many reads as the caller's buffer needs, then fails on each further
// read.
class FailingSource : public io::ByteSource {
 public:
  explicit FailingSource(std::string first) : first_(std::move(first)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (!first_.empty()) {
      const size_t count = std::min(n, first_.size());
      first_.copy(buf, count);
      first_.erase(0, count);
      return {count, Error()};
    }
    // A count of 0 without an error would mean a normal end, so the failure must be carried in the
    // error.
    return {0, Error(ErrorKind::kNoResponse, "connection reset")};
  }

 private:
  std::string first_;
};

// The input holds the header, one whole record and the start of another. The whole record must
// still come out before the error is reported.
TEST(SelectCsvSource, SourceErrorIsPassedOnAndSticks) {
  FailingSource raw("h\n1,2\n3,");
  SelectCsvSource select(raw, ",", "\n");
  std::string out;
  char buf[64];
  Result<size_t> got;
  // The expected output is 4 bytes, so ten reads are plenty, and a source that reports neither end
  // nor error cannot hang the test.
  for (int i = 0; i < 10; ++i) {
    got = select.Read(buf, sizeof buf);
    if (!got.ok() || got.value == 0) break;
    out.append(buf, got.value);
  }
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(got.error.message(), "connection reset");
  EXPECT_EQ(out, "1,2\n");  // the unfinished record is not made up into one
  // Reading on after a failure must give the same error again, or a caller could take the next
  // result for a clean end.
  got = select.Read(buf, sizeof buf);
  EXPECT_EQ(got.error.message(), "connection reset");
}

// Writes two lower-case digits a byte, so "a;" becomes 613b. Empty input becomes "-", because the
// Python side splits each line at blanks and needs exactly three words; it prints "-" for an empty
// result too, so both sides compare as text.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (const char ch : s) {
    // Where char is signed, a byte such as 0xc2 would be negative and the shift would give an
    // index below 0.
    const auto c = static_cast<unsigned char>(ch);
    h += {d[c >> 4], d[c & 15]};
  }
  return h.empty() ? "-" : h;
}

// The fields of a conversion's output: records end at a line feed outside
// quotes, fields at a comma, and a quoted field has its quotes doubled.
std::vector<std::vector<std::string>> OutputFields(std::string_view out) {
  // Starts with one row of one empty field, and each line feed outside quotes opens another.
  // Output ending in a line feed therefore has a last row of one empty field, which is harmless as
  // both sides are parsed here.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    // Must be tested before the single quote, which would toggle the state. In "b""" the first
    // quote opens, the next two give one quote byte and the last closes.
    if (quoted && c == '"' && i + 1 < out.size() && out[i + 1] == '"') {
      rows.back().back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ',') {
      rows.back().emplace_back();
    } else if (!quoted && c == '\n') {
      rows.emplace_back(1);
    } else {
      rows.back().back() += c;
    }
  }
  return rows;
}

// The fake S3 server's conversion (in Python) and this one agree on random
// objects made of the bytes that matter, the fake with its GetObject-mode
// carriage-return rule: exactly, and field for field when every record and
// field counts as long.
TEST(SelectCsvSource, AgreesWithTheFakeServer) {
  // Holds each byte that the delimiters below use, so short random objects often contain them.
  const std::string alphabet = "a,;\"\n\r# :|\t";
  const char* delimiters[][2] = {{",", "\n"}, {";", "\n"}, {"\t", "\n"}, {"", ""}, {"::", "||"}, {",", "\r\n"}, {"|", ";"}};
  // The fixed seed yields the same 2000 objects on every run, so a failing case can be repeated.
  std::mt19937 rng(14);
  std::vector<std::string> fds, rds, objects;
  for (size_t i = 0; i < 2000; ++i) {
    const auto& d = delimiters[i % std::size(delimiters)];
    std::string object;
    // Lengths run from 0 to 39, which includes empty objects.
    const size_t len = rng() % 40;
    for (size_t k = 0; k < len; ++k) object += alphabet[rng() % alphabet.size()];
    fds.push_back(d[0]);
    rds.push_back(d[1]);
    objects.push_back(object);
  }
  testing::TempDir dir;
  std::string cases;
  // Hex keeps blanks, line feeds and quotes inside an object from breaking the one-line-a-case
  // form.
  for (size_t i = 0; i < objects.size(); ++i) cases += Hex(fds[i]) + " " + Hex(rds[i]) + " " + Hex(objects[i]) + "\n";
  testing::WriteFile(dir.File("cases"), cases);
  // One Python process converts all the cases and prints one line for each in order, so results
  // are matched to objects by position alone.
  testing::ProcessOptions o;
  o.args = {"/usr/bin/python3", "-c",
            "import sys; sys.path.insert(0, sys.argv[1] + '/tests/fakes'); import s3\n"
            "u = lambda h: b'' if h == '-' else bytes.fromhex(h)\n"
            "for line in open(sys.argv[2]):\n"
            "    fd, rd, obj = line.split()\n"
            "    print(s3.select_csv(u(obj), u(fd), u(rd), drop_cr=True).hex() or '-')\n",
            testing::SourceDir(), dir.File("cases")};
  const testing::ProcessResult r = testing::RunProcess(o);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::istringstream want(r.out);
  for (size_t i = 0; i < objects.size(); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(want, line)) << "case " << i;
    // Chunks of 7, reads of 5 and output pieces of 3 seldom line up, so the cuts fall at changing
    // places in a record.
    io::StringSource raw(objects[i], 7);
    SelectCsvSource select(raw, fds[i], rds[i], 5);
    EXPECT_EQ(Hex(ReadAllOf(select, 3)), line) << "object " << Hex(objects[i]) << " fd " << Hex(fds[i]) << " rd "
                                                << Hex(rds[i]);
    // Such small bounds send even these short records through the path for long ones. Its quoting
    // may differ from the fake's, so fields are compared instead of text.
    for (size_t bound : {size_t(0), size_t(2)}) {
      io::StringSource again(objects[i], 7);
      SelectCsvSource streamed(again, fds[i], rds[i], 5, bound, bound);
      std::string fake;
      // Turns two digits at a time back into a byte, 612c into "a,". For "-" the loop does not
      // run, as its length is 1, and fake stays empty.
      for (size_t k = 0; k + 1 < line.size(); k += 2) fake += static_cast<char>(std::stoi(line.substr(k, 2), nullptr, 16));
      EXPECT_EQ(OutputFields(ReadAllOf(streamed, 3)), OutputFields(fake))
          << "bound " << bound << " object " << Hex(objects[i]) << " fd " << Hex(fds[i]) << " rd " << Hex(rds[i]);
    }
  }
}

}  // namespace
}  // namespace sdsync::s3
