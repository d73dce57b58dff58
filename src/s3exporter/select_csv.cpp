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

void AppendDoubled(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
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
                                 std::string_view record_delimiter, size_t read_size, size_t long_record,
                                 size_t long_field)
    : raw_(raw),
      field_delim_(field_delimiter.empty() ? "," : field_delimiter),
      record_delim_(record_delimiter.empty() ? "\n" : record_delimiter),
      drop_cr_(record_delim_ == "\n"),
      read_size_(read_size == 0 ? 1 : read_size),
      // Two bytes known at least: a record streamed is never an empty one.
      long_record_bytes_(std::max<size_t>(long_record, 1)),
      long_field_bytes_(long_field == 0 ? 1 : long_field) {}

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
    if (in_pos_ < in.size() || record_open_) Record(in.substr(in_pos_));  // no delimiter after it: its CR stays
    in_pos_ = in.size();
    return;
  }
  if (in.size() >= in_pos_ + delim.size()) {
    scanned_ = in.size() - (delim.size() - 1);  // a delimiter may straddle the next read
  }
  // A long record is converted as far as it is known, so that it is never
  // held whole; its last byte waits, as it may be a carriage return that the
  // delimiter drops.
  if (scanned_ > in_pos_ + (record_open_ ? 1 : long_record_bytes_)) {
    if (!record_open_) Begin(in[in_pos_]);
    in_pos_ += Feed(in.substr(in_pos_, scanned_ - in_pos_ - 1), false);
  }
}

void SelectCsvSource::Record(std::string_view record) {
  if (!record_open_) {
    if (record.empty()) return;
    if (header_done_ && record.front() != '#' && field_delim_ == "," && PlainRecord(record)) {
      out_.append(record).push_back('\n');
      return;
    }
    Begin(record.front());
  }
  Feed(record, true);
  record_open_ = false;
  if (skip_) return;
  EndField();
  out_.push_back('\n');
}

void SelectCsvSource::Begin(char first_byte) {
  record_open_ = true;
  skip_ = first_byte == '#' || !header_done_;  // a comment, or the header
  if (first_byte != '#') header_done_ = true;
  first_field_ = field_start_ = true;
  quoted_ = long_field_ = false;
  field_.clear();
}

size_t SelectCsvSource::Feed(std::string_view bytes, bool last) {
  if (skip_) return bytes.size();
  const std::string_view fd(field_delim_);
  size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (quoted_) {
      if (c == '"') {
        if (i + 1 == bytes.size() && !last) break;  // "" or a closing quote: known with the next byte
        if (i + 1 < bytes.size() && bytes[i + 1] == '"') {
          Put('"');
          i += 2;
        } else {
          quoted_ = false;
          ++i;
        }
      } else {
        Put(c);
        ++i;
      }
    } else if (!last && bytes.size() - i < fd.size() && fd.starts_with(bytes.substr(i))) {
      break;  // perhaps a delimiter that the next bytes complete
    } else if (bytes.compare(i, fd.size(), fd) == 0) {
      EndField();
      field_start_ = true;
      i += fd.size();
    } else if (c == '"' && field_start_) {
      quoted_ = true;
      field_start_ = false;
      ++i;
    } else {
      Put(c);
      field_start_ = false;
      ++i;
    }
  }
  return i;
}

void SelectCsvSource::Put(char c) {
  if (long_field_) {
    AppendDoubled(out_, std::string_view(&c, 1));
    return;
  }
  field_.push_back(c);
  if (field_.size() < long_field_bytes_) return;
  // Written as it comes from here on, so it is quoted whatever it holds.
  if (!first_field_) out_.push_back(',');
  first_field_ = false;
  long_field_ = true;
  out_.push_back('"');
  AppendDoubled(out_, field_);
  field_.clear();
}

void SelectCsvSource::EndField() {
  if (long_field_) {
    out_.push_back('"');
    long_field_ = false;
    return;
  }
  if (!first_field_) out_.push_back(',');
  first_field_ = false;
  if (!NeedsQuotes(field_)) {
    out_.append(field_);
  } else {
    out_.push_back('"');
    AppendDoubled(out_, field_);
    out_.push_back('"');
  }
  field_.clear();
}

}  // namespace sdsync::s3
