// Every record of a source at once, for the reader's tests.
#pragma once

#include <string>
#include <vector>

#include "platform/csv/csv.h"

namespace sdsync::csv {

// On a fault no row is returned.
inline Result<std::vector<std::vector<std::string>>> ReadAll(io::ByteSource& source) {
  Reader reader(source);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  for (;;) {
    auto got = reader.Read(row);
    if (!got.ok()) return {{}, got.error};
    if (!got.value) return {std::move(rows), Ok()};
    rows.push_back(row);
  }
}

}  // namespace sdsync::csv
