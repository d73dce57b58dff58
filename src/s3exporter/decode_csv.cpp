// CSV inventory decoding: rows of the S3 Select CSV output into device
// records, each row converted as it is read and every one dropped on a fault.
#include <string_view>
#include <utility>

#include "platform/csv/csv.h"
#include "platform/text/cut.h"
#include "s3exporter/decode.h"
#include "s3exporter/decode_records.h"

namespace sdsync::s3 {

namespace {

template <class Field>
void FillFromRow(const std::vector<Field>& row, Labels& l) {
  text::CompactText* fields[] = {&l.IP, &l.Name, &l.Zone, &l.NotificationType};
  for (size_t i = 0; i < row.size() && i < 4; ++i) fields[i]->assign(row[i]);
}

}  // namespace

std::vector<Labels> CreateLabelsListFromCSV(const std::vector<std::vector<std::string>>& rows) {
  std::vector<Labels> records;
  records.reserve(rows.size());
  for (const auto& row : rows) FillFromRow(row, records.emplace_back());
  return records;
}

Result<size_t> TextOnly::Read(char* buf, size_t n) {
  if (error_) return {0, error_};
  Result<size_t> got = source_.Read(buf, n);
  if (!got.ok() || got.value == 0) return got;
  const std::string_view bytes(buf, got.value);
  const bool had_start = offset_ >= sizeof start_;
  for (size_t i = 0; offset_ + i < sizeof start_ && i < bytes.size(); ++i) start_[offset_ + i] = bytes[i];
  if (!had_start && offset_ + bytes.size() >= sizeof start_ && std::string_view(start_, sizeof start_) == "\x1f\x8b") {
    error_ = Error(ErrorKind::kDecode, "not text: the object starts as gzip data does");
  } else if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    error_ = Error(ErrorKind::kDecode, "not text: a NUL byte at offset " + std::to_string(offset_ + nul));
  }
  offset_ += got.value;
  if (error_) return {0, error_};
  return got;
}

DecodedInventory DecodeCSVInventory(io::ByteSource& source) {
  // Only the four fields used are stored. No address is anywhere near this
  // long, so a longer first field is kept as the head the log shows of it:
  // a huge one costs no more than its log entry.
  constexpr size_t kWhole = std::string_view::npos;
  csv::Reader reader(source, 64 * 1024, {text::kMaxLogText + 1, kWhole, kWhole, kWhole});
  RecordBlocks records;
  std::vector<std::string_view> row;
  for (;;) {
    auto got = reader.ReadViews(row);
    if (!got.ok()) {
      Error e = got.error.WithMessage("Failed to read CSV file: " + got.error.message());
      // The rows before a broken transfer go back with it, to be counted;
      // the reader's own faults (kDecode) leave none.
      if (e.Is(ErrorKind::kDecode)) return e;
      return {records.Take(), std::move(e)};
    }
    if (!got.value) return records.Take();
    Labels& record = records.Append();
    FillFromRow(row, record);
    if (!row.empty() && reader.FieldSize(0) > row[0].size()) record.IP = text::CutForLog(row[0], reader.FieldSize(0));
  }
}

}  // namespace sdsync::s3
