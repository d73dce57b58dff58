// The one JSON string escaper of the code base, shared by the log and the
// target files: HTML-safe, invalid UTF-8 replaced per byte by \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace sdsync::json {

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);

// Exactly the number of bytes AppendString adds for s, quotes included, so a
// caller can size its buffer once.
size_t EscapedSize(std::string_view s);

}  // namespace sdsync::json
