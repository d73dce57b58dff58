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

// Length of the valid UTF-8 sequence starting at s[i] (which is >= 0x80), or
// 0 when the byte does not begin one: such a byte is what AppendString writes
// as \ufffd. Overlong forms, surrogates and values above U+10FFFF are invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Appends s with each byte that begins no valid UTF-8 sequence replaced by
// U+FFFD: the bytes AppendString writes as \ufffd, so text repaired here
// comes out of AppendString as it would have unrepaired.
void AppendRepairedUtf8(std::string& out, std::string_view s);

}  // namespace sdsync::json
