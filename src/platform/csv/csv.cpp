// The CSV reader: a small state machine over a refilled buffer, so a record
// or a field may span any number of reads and only the kept fields of the
// current record are held.
#include "platform/csv/csv.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace sdsync::csv {

namespace {

using StopTable = std::array<bool, 256>;

// The cast matters here and in the lookups: a plain char may be signed, and a byte above 127 would
// give a negative index.
constexpr StopTable MakeStops(std::string_view stops) {
  StopTable t{};
  for (char c : stops) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// Bytes that end a run of plain field content.
constexpr StopTable kUnquotedStops = MakeStops(",\n\"\r");
// A comma is content inside quotes; line ends still stop the run, for line counting and for
// turning CR LF into LF.
constexpr StopTable kQuotedStops = MakeStops("\n\"\r");

// Returns to when no stop byte is found, which callers read as the buffer being used up.
size_t Run(const std::vector<char>& buf, size_t from, size_t to, const StopTable& stops) {
  while (from < to && !stops[static_cast<unsigned char>(buf[from])]) ++from;
  return from;
}

}  // namespace

// The buffer holds at least two bytes, or Ensure(2) could not bring in a CR and its LF together.
Reader::Reader(io::ByteSource& source, size_t buffer_size, std::vector<size_t> caps)
    : source_(source), buf_(std::max<size_t>(buffer_size, 2)), caps_(std::move(caps)) {}

// The size before the cap cut the field; i must be below the number of kept fields, as it is not
// checked.
uint64_t Reader::FieldSize(size_t i) const { return sizes_[i]; }

// Brings at least k unread bytes into the buffer; k must not exceed the buffer size. False means
// the input ended, or failed if error_ is set. A refill moves the unread bytes to the front, so
// pointers into buf_ and older positions go stale.
bool Reader::Ensure(size_t k) {
  while (end_ - pos_ < k) {
    if (eof_ || error_) return false;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    auto got = source_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!got.ok()) {
      error_ = got.error;
      return false;
    }
    if (got.value == 0) {
      eof_ = true;
      return false;
    }
    end_ += got.value;
  }
  return true;
}

// Stores the error, so later reads return it at once.
Error Reader::Fail(Error error) {
  error_ = error;
  return error;
}

Error Reader::QuoteError(uint64_t line, uint64_t column, const char* reason) {
  std::string m;
  if (line != record_line_) m = "record on line " + std::to_string(record_line_) + "; ";
  m += "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
  return Error(ErrorKind::kDecode, std::move(m));
}

Result<bool> Reader::Read(std::vector<std::string>& row) {
  auto got = ReadViews(views_);
  if (!got.ok() || !got.value) {
    row.clear();
    return got;
  }
  row.resize(views_.size());
  for (size_t i = 0; i < views_.size(); ++i) row[i].assign(views_[i]);
  return got;
}

// Blank lines are skipped, then the fast split is tried, then the state machine. The views point
// into buf_ or slow_row_ and hold only until the next read.
Result<bool> Reader::ReadViews(std::vector<std::string_view>& fields) {
  fields.clear();
  if (error_) return error_;
  for (;;) {  // lines holding only their line end
    if (!Ensure(1)) return {false, error_};  // the end, or the source's error
    const size_t len = buf_[pos_] == '\n' ? 1 : buf_[pos_] == '\r' && Ensure(2) && buf_[pos_ + 1] == '\n' ? 2 : 0;
    if (len == 0) break;
    pos_ += len;
    ++line_;
  }

  record_line_ = line_;
  if (!SplitPlainLine(fields)) {
    if (Error err = ReadRecord()) return err;
    fields.assign(slow_row_.begin(), slow_row_.end());
  }
  // Zero means not yet known: the first record sets the count. Fields that are not kept count too.
  if (fields_per_record_ == 0) {
    fields_per_record_ = record_fields_;
  } else if (record_fields_ != fields_per_record_) {
    return Fail(Error(ErrorKind::kDecode, "record on line " + std::to_string(record_line_) + ": " + kErrFieldCount));
  }
  return true;
}

// Works only when the whole line is in the buffer with no quote or CR. Otherwise it returns false
// with the position untouched, so ReadRecord starts again at the same byte.
bool Reader::SplitPlainLine(std::vector<std::string_view>& fields) {
  const char* const line = buf_.data() + pos_;
  const char* const end = buf_.data() + end_;
  const char* field = line;
  const size_t kept = Kept();
  size_t count = 0;
  sizes_.clear();
  for (const char* p = line;; ++p) {
    while (p < end && !kUnquotedStops[static_cast<unsigned char>(*p)]) ++p;
    if (p == end || *p == '"' || *p == '\r') {
      fields.clear();
      return false;
    }
    if (count < kept) {
      const size_t size = static_cast<size_t>(p - field);
      sizes_.push_back(size);
      // The view is cut to the cap while sizes_ holds the full length.
      fields.emplace_back(field, std::min(size, Cap(count)));
    }
    ++count;
    if (*p == '\n') {
      pos_ += static_cast<size_t>(p - line) + 1;
      ++line_;
      column_ = 1;
      record_fields_ = count;
      return true;
    }
    field = p + 1;
  }
}

// The state lives outside the buffer, so a record may cross refills; the strings of slow_row_ are
// reused between records.
Error Reader::ReadRecord() {
  std::vector<std::string>& row = slow_row_;
  // May refill and move pos_, so no pointer into buf_ may be held across it.
  auto crlf = [&] { return buf_[pos_] == '\r' && Ensure(2) && buf_[pos_ + 1] == '\n'; };
  const size_t kept = Kept();
  size_t fields = 0;
  std::string* field = nullptr;  // null: a field that is only counted
  size_t cap = 0;
  sizes_.clear();
  auto next_field = [&] {
    const size_t i = fields++;
    if (i >= kept) {
      field = nullptr;
      return;
    }
    if (i == row.size()) row.emplace_back();
    field = &row[i];
    field->clear();
    cap = Cap(i);
    sizes_.push_back(0);
  };
  auto put = [&](const char* p, size_t n) {
    if (field == nullptr) return;
    sizes_.back() += n;
    if (field->size() < cap) field->append(p, std::min(n, cap - field->size()));
  };
  auto put_char = [&](char c) { put(&c, 1); };
  next_field();
  enum { kFieldStart, kUnquoted, kQuoted, kQuoteSeen } state = kFieldStart;
  uint64_t quote_column = 0;     // of the quote that may close a quoted field
  uint64_t after_lf_column = 0;  // just after the last line feed inside quotes
  bool record_done = false;
  auto end_line = [&](size_t len) {
    pos_ += len;
    ++line_;
    column_ = 1;
    record_done = true;
  };

  while (!record_done) {
    if (!Ensure(1)) {
      if (error_) return error_;
      if (state == kQuoted) {
        // column_ is 1 here only right after a line feed: report the end of
        // that line, where the text stopped.
        if (column_ == 1) return Fail(QuoteError(line_ - 1, after_lf_column, kErrQuote));
        return Fail(QuoteError(line_, column_, kErrQuote));
      }
      // The last record may lack a line end: a final "a," gives two fields, the second empty.
      break;
    }
    switch (state) {
      case kFieldStart:
        if (buf_[pos_] == '"') {
          ++pos_;
          ++column_;
          state = kQuoted;
          break;
        }
        // Nothing is consumed here; the same byte is handled as unquoted content.
        state = kUnquoted;
        [[fallthrough]];
      case kUnquoted: {
        const size_t stop = Run(buf_, pos_, end_, kUnquotedStops);
        put(buf_.data() + pos_, stop - pos_);
        column_ += stop - pos_;
        pos_ = stop;
        // Buffer used up: the state stays and the loop refills.
        if (pos_ == end_) break;
        const char c = buf_[pos_];
        if (c == ',') {
          ++pos_;
          ++column_;
          next_field();
          state = kFieldStart;
        } else if (c == '"') {
          return Fail(QuoteError(line_, column_, kErrBareQuote));
        } else if (c == '\n') {
          end_line(1);
        } else if (crlf()) {
          end_line(2);
        } else {
          // A CR without a LF is content.
          put_char('\r');
          ++pos_;
          ++column_;
        }
        break;
      }
      case kQuoted: {
        const size_t stop = Run(buf_, pos_, end_, kQuotedStops);
        put(buf_.data() + pos_, stop - pos_);
        column_ += stop - pos_;
        pos_ = stop;
        if (pos_ == end_) break;
        const char c = buf_[pos_];
        if (c == '"') {
          // Kept because only the next byte shows whether this quote was misplaced.
          quote_column = column_;
          ++pos_;
          ++column_;
          state = kQuoteSeen;
        } else if (c == '\n' || crlf()) {
          put_char('\n');
          pos_ += c == '\n' ? 1 : 2;
          after_lf_column = column_ + 1;
          ++line_;
          column_ = 1;
        } else {
          put_char('\r');
          ++pos_;
          ++column_;
        }
        break;
      }
      case kQuoteSeen: {
        const char c = buf_[pos_];
        // A doubled quote is one quote of content: "a""b" reads as a"b.
        if (c == '"') {
          put_char('"');
          ++pos_;
          ++column_;
          state = kQuoted;
        } else if (c == ',') {
          ++pos_;
          ++column_;
          next_field();
          state = kFieldStart;
        } else if (c == '\n') {
          end_line(1);
        } else if (crlf()) {
          end_line(2);
        } else if (error_) {
          // crlf() may have met a read error while looking for the LF; that is reported, not the
          // quote.
          return error_;
        } else {
          return Fail(QuoteError(line_, quote_column, kErrQuote));
        }
        break;
      }
    }
  }

  // Drops strings left from a longer earlier record.
  row.resize(std::min(fields, kept));
  record_fields_ = fields;
  return Ok();
}

}  // namespace sdsync::csv
