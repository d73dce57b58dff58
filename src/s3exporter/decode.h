// Inventory decoding: the CSV and JSON texts of an S3 Select response turned
// into the key's device records.
#pragma once

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "targets/targets.h"
#include "platform/io/byte_source.h"

namespace sdsync::s3 {

// A decoding's records, or the error entry for an object that could not be
// read ("Failed to read CSV file: ...", "Failed to read JSON file: ...",
// not logged yet): the caller then keeps the key's target files as they are.
// Faults inside JSON members do not make an object unreadable.
using DecodedInventory = Result<std::vector<Labels>>;

// One record per row, by position: IP, name, zone, notification type.
std::vector<Labels> CreateLabelsListFromCSV(const std::vector<std::vector<std::string>>& rows);

// Reads the whole CSV text of source, then yields its records. A reading
// error is "Failed to read CSV file: " with the error text, and no row is
// used; a broken transfer keeps its kind and comes back with the rows read
// before it, for counting only. The reading may stop before the end of the data; what is left is
// the caller's to drain or drop.
[[nodiscard]] DecodedInventory DecodeCSVInventory(io::ByteSource& source);

// The bytes of a CSV object as they arrive, refused from the first sign that
// they are no text at all: the gzip magic at the start, or a NUL byte
// anywhere (kDecode, "not text: ..."). Read as CSV, such bytes give records
// of nothing valid, which would empty the key's files.
class TextOnly : public io::ByteSource {
 public:
  explicit TextOnly(io::ByteSource& source) : source_(source) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  io::ByteSource& source_;
  uint64_t offset_ = 0;
  char start_[2] = {};  // the first bytes, for the gzip magic
  Error error_;
};

// The member rules applied to a JSON document that was read already (an
// object, or null for none): members in document order, a repeated name
// keeping its first place with its last value. Each member's first fault is
// logged as "Failed to unmarshal contents: " with its text.
std::vector<Labels> CreateLabelsListFromJSON(const rapidjson::Value& document);

// Reads the first JSON value of source and yields its records with the rules
// of CreateLabelsListFromJSON, decoding while it reads. Nothing is logged or
// returned from the members unless the whole value reads cleanly; a reading
// error is "Failed to read JSON file: " with the reader's error text. Text
// after the value is not read.
[[nodiscard]] DecodedInventory DecodeJSONInventory(io::ByteSource& source);

// Nesting allowed in a JSON inventory; deeper text is a reading error. Only
// the first levels are read: the bound is there for safety, far beyond any
// real inventory.
inline constexpr int kMaxJSONDepth = 10000;

}  // namespace sdsync::s3
