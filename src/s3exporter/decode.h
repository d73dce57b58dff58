// Inventory decoding: the CSV and JSON texts of an S3 Select response turned
// into the key's device records.
#pragma once

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "targets/targets.h"
#include "platform/pipe/pipe.h"

namespace sdsync {

// A decoding's records. unreadable: the object could not be read (a CSV or
// JSON reading error, already logged); records is then empty and the caller
// keeps the key's target files as they are. Faults inside JSON members do
// not make an object unreadable.
struct DecodedInventory {
  std::vector<Labels> records;
  bool unreadable = false;
};

// One record per row, by position: IP, name, zone, notification type.
std::vector<Labels> CreateLabelsListFromCSV(const std::vector<std::vector<std::string>>& rows);

// Reads the whole CSV text of source, then yields its records. A reading
// error logs "Failed to read CSV file: " with the error text and uses no row.
// The reading may stop before the end of the data: when source is a pipe,
// the caller closes its read end afterwards so the writer is released.
DecodedInventory DecodeCSVInventory(pipe::ByteSource& source);

// The member rules applied to a JSON document that was read already (an
// object, or null for none): members in document order, a repeated name
// keeping its first place with its last value. Each member's first fault is
// logged as "Failed to unmarshal contents: " with its text.
std::vector<Labels> CreateLabelsListFromJSON(const rapidjson::Value& document);

// Reads the first JSON value of source and yields its records with the rules
// of CreateLabelsListFromJSON, decoding while it reads. Nothing is logged or
// returned from the members unless the whole value reads cleanly; a reading
// error logs "Failed to read JSON file: " with the reader's error text. Text
// after the value is not read: when source is a pipe, the caller closes its
// read end afterwards so the writer is released.
DecodedInventory DecodeJSONInventory(pipe::ByteSource& source);

// Nesting allowed in a JSON inventory; deeper text is a reading error.
inline constexpr int kMaxJSONDepth = 1000;

}  // namespace sdsync
