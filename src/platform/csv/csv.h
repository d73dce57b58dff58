// The CSV reader for S3 Select's CSV output: comma-separated fields, records
// ending at a line feed, double-quote quoting, and a field count fixed by the
// first record. Reads incrementally from a byte source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/byte_source.h"
#include "platform/status/status.h"

namespace sdsync::csv {

// Reasons, as the error texts show them.
inline constexpr char kErrFieldCount[] = "wrong number of fields";
inline constexpr char kErrBareQuote[] = "bare \" in non-quoted-field";
inline constexpr char kErrQuote[] = "extraneous or missing \" in quoted-field";

// Rules: a carriage return directly before a line feed is dropped (also
// inside quoted fields); lines holding only their line end are skipped; a
// field starting with '"' is quoted, "" in it stands for one quote, and it
// ends at a quote followed by a comma, the line end or the end of the text.
// Nothing is trimmed. A failed reader stays failed.
//
// Positions in error texts: lines count from 1 over every line of the text,
// skipped ones included; columns count bytes from 1, a dropped carriage
// return not counted. A stray quote is reported at its own column: for a
// quote inside a quoted field that is followed by something else, the column
// of that quote; for a quoted field still open at the end of the text, the
// position just after its last byte (after the line feed when the text ends
// with one, on that line feed's line).
//
// What a record costs does not depend on its fields but on what the caller
// keeps: given caps, only the first caps.size() fields are stored, field i
// cut after caps[i] bytes; the others are counted for the field-count rule
// and passed over. No caps: every field, whole.
class Reader {
 public:
  explicit Reader(io::ByteSource& source, size_t buffer_size = 64 * 1024, std::vector<size_t> caps = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the next record into row, reusing row's strings. Value true: a
  // record was read; false: the data ended. On a fault the error is set and
  // nothing further is read.
  Result<bool> Read(std::vector<std::string>& row);
  // As Read, with the record's fields as views that stay valid until the
  // next call, so a caller that keeps only some fields copies only those.
  Result<bool> ReadViews(std::vector<std::string_view>& fields);
  // The whole size of field i of the last record read, also when it was
  // kept cut. REQUIRES: i < the number of fields that record gave.
  uint64_t FieldSize(size_t i) const;

 private:
  // A record that lies whole in the buffer, ends with a line feed and holds
  // no quote or carriage return: split in place. False: nothing consumed.
  bool SplitPlainLine(std::vector<std::string_view>& fields);
  // Any record, byte by byte, refilling as needed, into slow_row_.
  Error ReadRecord();
  size_t Cap(size_t field) const { return caps_.empty() ? SIZE_MAX : caps_[field]; }
  size_t Kept() const { return caps_.empty() ? SIZE_MAX : caps_.size(); }
  // Makes at least k unread bytes available unless the data ends first.
  bool Ensure(size_t k);
  Error Fail(Error error);
  Error QuoteError(uint64_t line, uint64_t column, const char* reason);

  io::ByteSource& source_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  Error error_;
  uint64_t line_ = 1;    // line of the next byte
  uint64_t column_ = 1;  // column of the next byte
  uint64_t record_line_ = 0;
  size_t fields_per_record_ = 0;
  const std::vector<size_t> caps_;
  size_t record_fields_ = 0;      // fields of the last record, kept or not
  std::vector<uint64_t> sizes_;   // whole sizes of its kept fields
  std::vector<std::string> slow_row_;
  std::vector<std::string_view> views_;
};

}  // namespace sdsync::csv
