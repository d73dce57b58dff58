// The wording of the page decoder's errors: the path and byte offset of a
// rejected value, and why a body that is no JSON was refused.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "netbox_exporter/page_json.h"

namespace sdsync::netbox::decoding {
namespace {

// Byte offset of the value that path (ordinals from the page down) leads
// to, found again with simdjson's on-demand parser: the DOM keeps no source
// positions, and this runs only for a rejected page.
size_t OffsetOf(const char* body, size_t size, const Where* leaf) {
  std::vector<size_t> path;
  for (const Where* w = leaf; w != nullptr; w = w->up) path.push_back(w->ordinal);
  std::reverse(path.begin(), path.end());
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (parser.iterate(body, size, size + kPadding).get(doc)) return 0;
  simdjson::ondemand::value v;
  if (doc.get_value().get(v)) return 0;
  for (size_t ordinal : path) {
    simdjson::ondemand::json_type t;
    if (v.type().get(t)) return 0;
    size_t i = 0;
    bool found = false;
    if (t == simdjson::ondemand::json_type::object) {
      for (auto field : v.get_object()) {
        if (i++ != ordinal) continue;
        if (field.value().get(v)) return 0;
        found = true;
        break;
      }
    } else if (t == simdjson::ondemand::json_type::array) {
      for (auto e : v.get_array()) {
        if (i++ != ordinal) continue;
        if (e.get(v)) return 0;
        found = true;
        break;
      }
    }
    if (!found) return 0;
  }
  const std::string_view token = v.raw_json_token();
  return static_cast<size_t>(token.data() - body);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Offset of the bracket that opens level kDomMaxDepth + 1 (the root's being
// level 1), found by counting: the on-demand walk stops far shallower.
size_t TooDeepAt(const char* body, size_t size) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < size; ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kDomMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return size;
}

// The text of a body that the DOM parser refused: why, and where.
std::string SyntaxError(simdjson::error_code code, const char* body, size_t size) {
  switch (code) {
    case simdjson::DEPTH_ERROR: return "at byte " + std::to_string(TooDeepAt(body, size)) + ": nesting too deep";
    case simdjson::EMPTY: return "at byte " + std::to_string(size) + ": no JSON value in the body";
    case simdjson::CAPACITY: return "at byte 0: the body is too large";
    default: break;
  }
  // Where on-demand parsing of the same bytes stops. Past the end (or at
  // it) means the body was cut short.
  size_t at = 0;
  bool trailing = false, at_end = false;
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (!Iterate(parser, body, size, size + kPadding, doc)) {
    simdjson::ondemand::json_type t;
    simdjson::error_code e = doc.type().get(t);
    if (!e && t != simdjson::ondemand::json_type::object && t != simdjson::ondemand::json_type::array) {
      // A scalar page: only null is one, and something follows it.
      size_t i = 0;
      while (i < size && IsBlank(body[i])) ++i;
      while (i < size && !IsBlank(body[i])) ++i;
      while (i < size && IsBlank(body[i])) ++i;
      at = i;
      trailing = at < size;
    } else {
      simdjson::ondemand::value v;
      if (!e) e = doc.get_value().get(v);
      if (!e) e = Validate(v, 1);
      auto loc = doc.current_location();
      if (loc.error()) {
        at = size;
        at_end = true;
      } else {
        at = static_cast<size_t>(loc.value() - body);
        trailing = !e || e == simdjson::TRAILING_CONTENT;
        // Stopped at the last token of the body (a number, a literal cut
        // short, or one that nothing follows): the body was cut.
        size_t i = at;
        while (i < size && (std::isalnum(static_cast<unsigned char>(body[i])) || body[i] == '-' || body[i] == '+' ||
                            body[i] == '.'))
          ++i;
        while (i < size && IsBlank(body[i])) ++i;
        at_end = !trailing && (i >= size || e == simdjson::INCOMPLETE_ARRAY_OR_OBJECT);
      }
    }
  } else {
    at_end = code == simdjson::UNCLOSED_STRING;
    at = at_end ? size : 0;
  }
  std::string why;
  switch (code) {
    case simdjson::DEPTH_ERROR: why = "nesting too deep"; break;
    case simdjson::UNESCAPED_CHARS: why = "control character in string"; break;
    case simdjson::STRING_ERROR: why = "bad escape in string"; break;
    case simdjson::NUMBER_ERROR: why = "bad or too large number"; break;
    case simdjson::UNCLOSED_STRING: why = "the body ends too early, inside a string"; break;
    default:
      why = at_end ? "the body ends too early" : trailing ? "more than white space after the value" : "not JSON";
  }
  return "at byte " + std::to_string(std::min(at, size)) + ": " + why;
}

}  // namespace

std::string PathText(const Where* w) {
  std::vector<const Where*> chain;
  for (; w != nullptr; w = w->up) chain.push_back(w);
  std::string p;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->name == nullptr) {
      p += '[';
      p += std::to_string((*it)->ordinal);
      p += ']';
    } else {
      if (!p.empty()) p += '.';
      p += (*it)->name;
    }
  }
  return p.empty() ? "page" : p;
}

const char* TypeName(Kind t) {
  switch (t) {
    case Kind::kArray: return "an array";
    case Kind::kObject: return "an object";
    case Kind::kString: return "a string";
    case Kind::kBool: return "a boolean";
    case Kind::kNull: return "null";
    default: return "a number";
  }
}

std::string RejectedText(Padded text, const Where* failed, const std::string& why) {
  const size_t at = failed ? OffsetOf(text.data, text.size, failed) : 0;
  return "cannot decode page at byte " + std::to_string(at) + ": " + why;
}

std::string NotAnObjectText(Kind root) {
  return "cannot decode page at byte 0: the page is " + std::string(TypeName(root)) + ", not an object";
}

std::string SyntaxErrorText(simdjson::error_code code, Padded text) {
  return "cannot decode page " + SyntaxError(code, text.data, text.size);
}

}  // namespace sdsync::netbox::decoding
