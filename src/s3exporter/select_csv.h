// A raw CSV inventory object turned, while it arrives, into the text S3 Select
// returns for "SELECT * FROM S3Object" with the key's delimiters, so a plain
// GET of the object feeds the same CSV reading step as a Select response.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/io/byte_source.h"
#include "platform/status/status.h"

namespace sdsync::s3 {

// Input rules (the Select request's settings and the service's defaults for
// the rest): a record ends at every record delimiter, also inside quotation
// marks; a record whose first byte is '#' is a comment and an empty record is
// dropped; the first remaining record is the header and is dropped; fields
// end at the field delimiter outside quotation marks; a quotation mark that
// starts a field opens a quoted part, where "" is one quotation mark and a
// single one closes it; every other quotation mark is an ordinary byte.
// Empty delimiters mean the defaults, line feed and comma.
//
// Output: fields joined by commas, a field holding a comma, quotation mark,
// line feed or carriage return quoted with its quotation marks doubled, and a
// line feed after each record.
//
// Unlike the service: a carriage return right before a line-feed record
// delimiter is dropped, so CRLF objects give clean records.
//
// A record longer than kLongRecord is converted while it arrives and a field
// longer than kLongField is written as it comes, always quoted (the same
// fields for a CSV reader): memory stays bounded by those sizes and a read
// of input, however long a record or field is. Shorter ones are held whole.
// An error of the raw source is passed on, and the converter stays failed.
class SelectCsvSource : public io::ByteSource {
 public:
  static constexpr size_t kLongRecord = 1024 * 1024;
  static constexpr size_t kLongField = 64 * 1024;

  // long_record and long_field: the bounds above (tests use small ones).
  SelectCsvSource(io::ByteSource& raw, std::string_view field_delimiter, std::string_view record_delimiter,
                  size_t read_size = 64 * 1024, size_t long_record = kLongRecord, size_t long_field = kLongField);
  SelectCsvSource(const SelectCsvSource&) = delete;
  SelectCsvSource& operator=(const SelectCsvSource&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;

 private:
  // Converts every complete record of in_ (all of it once the input ended)
  // into out_.
  void TakeRecords();
  // The rest of a record (all of it unless its start was fed already).
  void Record(std::string_view record);
  // A record's conversion in pieces: Begin with its first byte, then Feed,
  // which takes what can be decided without later bytes (all when last) and
  // says how much.
  void Begin(char first_byte);
  size_t Feed(std::string_view bytes, bool last);
  void Put(char c);  // one byte of the current field
  void EndField();

  io::ByteSource& raw_;
  const std::string field_delim_;
  const std::string record_delim_;
  const bool drop_cr_;
  const size_t read_size_;
  const size_t long_record_bytes_, long_field_bytes_;
  std::string in_;
  size_t in_pos_ = 0;     // start of the first record not yet taken
  size_t scanned_ = 0;    // the delimiter is not in in_[in_pos_, scanned_)
  bool in_end_ = false;
  bool header_done_ = false;
  Error error_;
  std::string out_;
  size_t out_pos_ = 0;
  // The record being converted.
  bool record_open_ = false;
  bool skip_ = false;  // the header or a comment
  bool first_field_ = true, field_start_ = true, quoted_ = false;
  bool long_field_ = false;  // field_ written already, the field open in out_
  std::string field_;
};

}  // namespace sdsync::s3
