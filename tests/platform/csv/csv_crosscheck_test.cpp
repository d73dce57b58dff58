// Cross-checks the reader against Python's csv module on generated texts
// where both follow the same rules: texts the reader accepts, without
// carriage returns or NUL bytes, with Python's rows for empty lines dropped.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/csv/csv.h"
#include "tests/platform/csv/read_all.h"
#include "tests/support/support.h"

namespace sdsync::csv {
namespace {

// Hex digits never collide with the comma, semicolon and line feed that separate fields, rows and
// files in the compared output.
std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : s) {
    // Where char is signed, 0xE9 would be negative and its shift would index before the table; as
    // unsigned it gives "e9".
    const auto c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Rows as "hex,hex;hex,hex;" — the form the Python side prints.
std::string Encode(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + Hex(row[i]);
    out += ";";
  }
  return out;
}

// Latin-1 maps each byte to one character and back, and newline="" stops Python from translating
// line ends, so both sides see the same bytes. One line is printed per file, even when it has no
// rows.
const char kPython[] = R"(
import csv, io, sys
for path in sys.argv[1:]:
    text = open(path, encoding="latin-1", newline="").read()
    out = ""
    for row in csv.reader(io.StringIO(text, newline="")):
        if row:
            out += ",".join(f.encode("latin-1").hex() for f in row) + ";"
    print(out)
)";

TEST(CsvCrossCheckTest, AgreesWithPythonWhereTheRulesAgree) {
  testing::TempDir dir;
  std::mt19937 rng(20261216);
  const std::string alphabet = "ab,\"\n \xE9";
  std::vector<std::string> paths, expected;
  // Stops at 400 accepted texts or 3000 tries. The fixed seed and plain remainders produce the
  // same texts on each run.
  for (int n = 0; n < 3000 && paths.size() < 400; ++n) {
    std::string text;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    io::StringSource src(text);
    auto got = ReadAll(src);
    if (!got.ok()) continue;
    const std::string path = dir.File("in" + std::to_string(paths.size()));
    testing::WriteFile(path, text);
    paths.push_back(path);
    expected.push_back(Encode(got.value));
  }
  // Rejected texts are skipped above, so a reader that rejected nearly everything would otherwise
  // pass.
  ASSERT_GE(paths.size(), 100u);
  testing::ProcessOptions options;
  options.args = {"/usr/bin/python3", "-c", kPython};
  options.args.insert(options.args.end(), paths.begin(), paths.end());
  const testing::ProcessResult result = testing::RunProcess(options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> lines;
  size_t start = 0;
  // Empty lines are kept, since they stand for files without rows and keep line i matched to path
  // i.
  for (size_t nl; (nl = result.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(result.out.substr(start, nl - start));
  ASSERT_EQ(lines.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(expected[i], lines[i]) << "text: " << Hex(testing::ReadFile(paths[i]));
  }
}

}  // namespace
}  // namespace sdsync::csv
