// The local stand-in for S3 Select's CSV conversion: the object is cut into
// records at the record delimiter first (quotation marks do not hide it),
// then each record is split into fields and written as CSV output.
#include "s3exporter/select_csv.h"

#include <algorithm>
#include <cstring>

namespace sdsync::s3 {

namespace {

bool NeedsQuotes(std::string_view field) {
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  }
  return false;
}

// With comma-separated input, such a record is its own output.
bool PlainRecord(std::string_view record) {
  for (char c : record) {
    if (c == '"' || c == '\n' || c == '\r') return false;
  }
  return true;
}

}  // namespace

SelectCsvSource::SelectCsvSource(io::ByteSource& raw, std::string_view field_delimiter,
                                 std::string_view record_delimiter, size_t read_size)
    : raw_(raw),
      field_delim_(field_delimiter.empty() ? "," : field_delimiter),
      record_delim_(record_delimiter.empty() ? "\n" : record_delimiter),
      drop_cr_(record_delim_ == "\n"),
      read_size_(read_size == 0 ? 1 : read_size) {}

Result<size_t> SelectCsvSource::Read(char* buf, size_t n) {
  if (error_) return {0, error_};
  while (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
    if (in_end_) return {0, Ok()};
    if (in_pos_ > 0) {  // keep only the unfinished record
      in_.erase(0, in_pos_);
      scanned_ -= std::min(scanned_, in_pos_);
      in_pos_ = 0;
    }
    const size_t old = in_.size();
    in_.resize(old + read_size_);
    Result<size_t> got = raw_.Read(in_.data() + old, read_size_);
    in_.resize(old + (got.ok() ? got.value : 0));
    if (!got.ok()) {
      error_ = got.error;
      in_.clear();
      return {0, error_};
    }
    if (got.value == 0) in_end_ = true;
    TakeRecords();
  }
  const size_t count = std::min(n, out_.size() - out_pos_);
  std::memcpy(buf, out_.data() + out_pos_, count);
  out_pos_ += count;
  return {count, Ok()};
}

void SelectCsvSource::TakeRecords() {
  const std::string_view in(in_);
  const std::string_view delim(record_delim_);
  for (;;) {
    const size_t from = std::max(in_pos_, scanned_);
    const size_t at = delim.size() == 1 ? in.find(delim[0], from) : in.find(delim, from);
    if (at == std::string_view::npos) break;
    std::string_view record = in.substr(in_pos_, at - in_pos_);
    if (drop_cr_ && !record.empty() && record.back() == '\r') record.remove_suffix(1);
    Record(record);
    in_pos_ = scanned_ = at + delim.size();
  }
  if (in_end_) {
    if (in_pos_ < in.size()) Record(in.substr(in_pos_));  // no delimiter after it: its CR stays
    in_pos_ = in.size();
  } else if (in.size() >= in_pos_ + delim.size()) {
    scanned_ = in.size() - (delim.size() - 1);  // a delimiter may straddle the next read
  }
}

void SelectCsvSource::Record(std::string_view record) {
  if (record.empty() || record.front() == '#') return;
  if (!header_done_) {
    header_done_ = true;
    return;
  }
  const std::string_view fd(field_delim_);
  if (fd == "," && PlainRecord(record)) {
    out_.append(record).push_back('\n');
    return;
  }
  bool first = true;
  bool field_start = true;
  bool quoted = false;
  field_.clear();
  auto end_field = [&] {
    if (!first) out_.push_back(',');
    first = false;
    Field(field_);
    field_.clear();
  };
  for (size_t i = 0; i < record.size();) {
    const char c = record[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < record.size() && record[i + 1] == '"') {
          field_.push_back('"');
          i += 2;
        } else {
          quoted = false;
          ++i;
        }
      } else {
        field_.push_back(c);
        ++i;
      }
    } else if (record.compare(i, fd.size(), fd) == 0) {
      end_field();
      field_start = true;
      i += fd.size();
    } else if (c == '"' && field_start) {
      quoted = true;
      field_start = false;
      ++i;
    } else {
      field_.push_back(c);
      field_start = false;
      ++i;
    }
  }
  end_field();
  out_.push_back('\n');
}

void SelectCsvSource::Field(std::string_view field) {
  if (!NeedsQuotes(field)) {
    out_.append(field);
    return;
  }
  out_.push_back('"');
  for (char c : field) {
    if (c == '"') out_.push_back('"');
    out_.push_back(c);
  }
  out_.push_back('"');
}

}  // namespace sdsync::s3
