// What the page decoder's files share: simdjson's padding and nesting
// limit, the value kinds the decoding rules tell apart, where a rejected
// value sits, the in-place validation, and the error wording
// (page_errors.cpp). Private to src/netbox_exporter.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>

namespace sdsync::netbox::decoding {

inline constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
// The on-demand walk's nesting limit (Validate recurses, so it stays at
// simdjson's default). Validate stops one level past it, and the on-demand
// parser needs room for that level; a deeper page goes to the DOM parser.
inline constexpr size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;
// The DOM parser's nesting limit: no field we read is deep, so this is there
// for safety only, far beyond what any server sends.
inline constexpr size_t kDomMaxDepth = 10000;

// A JSON value's type as the decoding rules tell them apart.
enum class Kind { kObject, kArray, kString, kInt, kUint, kDouble, kBool, kNull };

// Where a value sits: a chain from the value up to the page, on the stack,
// read only when a value is rejected. ordinal is the member's or element's
// position in its parent, for finding its byte offset again.
struct Where {
  const Where* up;
  const char* name;  // member name as the page format spells it; nullptr: array element
  size_t ordinal;
};

// Bytes with kPadding zeroed bytes readable after them, all owned by one
// PaddedBuffer: parsers read past size, never past capacity.
struct Padded {
  const char* data;
  size_t size;
  size_t capacity;
};

// --- validation (page_decoder.cpp) ---

// The value of four hex digits at p, or -1.
int Hex4(const char* p);

// simdjson's on-demand parser over body, with room for kMaxDepth + 1.
simdjson::error_code Iterate(simdjson::ondemand::parser& parser, const char* body, size_t size, size_t capacity,
                             simdjson::ondemand::document& doc);
// Validates a value with the on-demand parser, which by itself skips what
// is not asked for unchecked: every value is visited, strings checked where
// they lie. depth: the value's, the root's being 1.
simdjson::error_code Validate(simdjson::ondemand::value v, size_t depth);

// --- error wording (page_errors.cpp) ---

// "an array", "a string", ... as the error texts name a kind.
const char* TypeName(Kind t);
// "results[3].primary_ip.address"; "page" for the page itself.
std::string PathText(const Where* w);
// The error text of a page that parses but breaks a decoding rule: where
// the rejected value lies (found again by ordinals) and why.
std::string RejectedText(Padded text, const Where* failed, const std::string& why);
// The error text of a page whose root is neither an object nor null.
std::string NotAnObjectText(Kind root);
// The error text of a body that the DOM parser refused with code.
std::string SyntaxErrorText(simdjson::error_code code, Padded text);

}  // namespace sdsync::netbox::decoding
