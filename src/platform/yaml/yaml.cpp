// Builds the node tree from libyaml's event parser. Anchors point at stored
// nodes rather than being copied, nesting is capped, and an alias to a node
// that is still open (a loop) is refused, so no input can make the tree
// grow past the size of the text or recurse without bound.
#include "platform/yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

namespace sdsync::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of base in s (non-empty), not above max.
bool ParseUnsigned(std::string_view s, int base, unsigned long long max) {
  if (s.empty()) return false;
  unsigned long long v = 0;
  for (char c : s) {
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    if (v > (max - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  return true;
}

bool IsInt(std::string_view s) {
  bool negative = false, signed_ = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    signed_ = true;
    s.remove_prefix(1);
  }
  // Unsigned text may use the whole 64 bits; signed text only what fits.
  const unsigned long long max = !signed_ ? std::numeric_limits<unsigned long long>::max()
                                 : negative ? 1ULL << 63
                                            : (1ULL << 63) - 1;
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': return ParseUnsigned(s.substr(2), 16, max);
      case 'o': case 'O': return ParseUnsigned(s.substr(2), 8, max);
      case 'b': case 'B': return ParseUnsigned(s.substr(2), 2, max);
    }
  }
  if (s.size() > 1 && s[0] == '0') return ParseUnsigned(s.substr(1), 8, max);
  return ParseUnsigned(s, 10, max);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Reads n digits (1..max_len of them) at s[*i] as a number.
bool Number(std::string_view s, size_t* i, size_t min_len, size_t max_len, int* out) {
  size_t start = *i;
  int v = 0;
  while (*i < s.size() && *i - start < max_len && IsDigit(s[*i])) v = v * 10 + (s[(*i)++] - '0');
  *out = v;
  return *i - start >= min_len;
}

// 2001-12-14, 2001-12-14T21:59:43.10Z or -05:00, 2001-12-14 21:59:43.10.
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  int year, month, day;
  if (!Number(s, &i, 4, 4, &year) || i >= s.size() || s[i++] != '-') return false;
  if (!Number(s, &i, 1, 2, &month) || i >= s.size() || s[i++] != '-') return false;
  if (!Number(s, &i, 1, 2, &day)) return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  if (month == 2 && day == 29 && !(year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return false;
  if (i == s.size()) return true;
  const char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int h, m, sec;
  if (!Number(s, &i, 1, 2, &h) || h > 23 || i >= s.size() || s[i++] != ':') return false;
  if (!Number(s, &i, 1, 2, &m) || m > 59 || i >= s.size() || s[i++] != ':') return false;
  if (!Number(s, &i, 1, 2, &sec) || sec > 59) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int frac;
    if (!Number(s, &i, 1, 9, &frac)) return false;
  }
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  int zh, zm;
  if (!Number(s, &i, 2, 2, &zh) || i >= s.size() || s[i++] != ':') return false;
  return Number(s, &i, 2, 2, &zm) && i == s.size();
}

std::string ShortTag(std::string_view tag) {
  if (tag.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) {
    return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
  }
  return std::string(tag);
}

// The line (1-based) of byte offset in text.
uint32_t LineOfOffset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return static_cast<uint32_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n') + 1);
}

Error SyntaxError(const yaml_parser_t& p, std::string_view input) {
  std::string problem = p.problem ? p.problem : "unknown problem parsing YAML content";
  uint32_t line = 0;
  if (p.error == YAML_READER_ERROR) {
    line = LineOfOffset(input, p.problem_offset);
  } else if (p.error == YAML_SCANNER_ERROR || p.error == YAML_PARSER_ERROR) {
    line = static_cast<uint32_t>(p.problem_mark.line + 1);
  }
  if (line == 0) return Error(ErrorKind::kDecode, "yaml: " + problem);
  return Error(ErrorKind::kDecode, "yaml: line " + std::to_string(line) + ": " + problem);
}

Error LineError(ErrorKind kind, uint32_t line, const std::string& what) {
  return Error(kind, "yaml: line " + std::to_string(line) + ": " + what);
}

struct ParserDeleter {
  void operator()(yaml_parser_t* p) const {
    yaml_parser_delete(p);
    delete p;
  }
};

struct Event {
  yaml_event_t e{};
  bool set = false;
  ~Event() {
    if (set) yaml_event_delete(&e);
  }
};

}  // namespace

std::string ResolvePlain(std::string_view s) {
  static const char* const kNull[] = {"", "~", "null", "Null", "NULL"};
  static const char* const kBool[] = {"y",     "Y",    "yes",   "Yes",   "YES", "true", "True", "TRUE",
                                      "on",    "On",   "ON",    "n",     "N",   "no",   "No",   "NO",
                                      "false", "False", "FALSE", "off",  "Off", "OFF"};
  static const char* const kFloat[] = {".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf", "+.INF",
                                       "-.inf", "-.Inf", "-.INF", ".nan",  ".NaN",  ".NAN"};
  for (const char* n : kNull) {
    if (s == n) return "!!null";
  }
  for (const char* b : kBool) {
    if (s == b) return "!!bool";
  }
  for (const char* f : kFloat) {
    if (s == f) return "!!float";
  }
  if (s == "<<") return "!!merge";
  if (s.empty() || !(IsDigit(s[0]) || s[0] == '-' || s[0] == '+' || s[0] == '.')) return "!!str";
  if (IsTimestamp(s)) return "!!timestamp";
  std::string plain;
  for (char c : s) {
    if (c != '_') plain += c;
  }
  if (IsInt(plain)) return "!!int";
  if (IsFloat(plain)) return "!!float";
  return "!!str";
}

NodeId Document::Resolve(NodeId id) const {
  return nodes_[id].kind == Kind::kAlias ? nodes_[id].begin : id;
}

std::string_view Document::Text(NodeId id) const {
  const Node& n = nodes_[id];
  if (n.kind != Kind::kScalar) return {};
  return std::string_view(text_).substr(n.begin, n.size);
}

std::span<const NodeId> Document::Children(NodeId id) const {
  const Node& n = nodes_[id];
  if (n.kind != Kind::kMapping && n.kind != Kind::kSequence) return {};
  return std::span<const NodeId>(children_).subspan(n.begin, n.size);
}

std::string Document::Tag(NodeId id) const {
  const Node& n = nodes_[Resolve(id)];
  // "!" is the non-specific tag: a scalar so marked is text.
  if (n.tag != 0 && tags_[n.tag] != "!") return ShortTag(tags_[n.tag]);
  switch (n.kind) {
    case Kind::kMapping: return "!!map";
    case Kind::kSequence: return "!!seq";
    default: break;
  }
  if (n.style != Style::kPlain || n.tag != 0) return "!!str";
  return ResolvePlain(Text(Resolve(id)));
}

bool Document::IsMergeKey(NodeId id) const {
  const Node& n = nodes_[id];
  if (n.kind != Kind::kScalar || Text(id) != "<<") return false;
  if (n.tag != 0) return tags_[n.tag] == std::string(kCoreTagPrefix) + "merge";
  return n.style == Style::kPlain;
}

// Hands libyaml one byte per call, so its reader decodes (and checks the
// encoding of) nothing beyond what the parser has asked for.
struct ByteByByte {
  std::string_view rest;
  static int Read(void* self, unsigned char* buffer, size_t size, size_t* size_read) {
    auto* in = static_cast<ByteByByte*>(self);
    *size_read = std::min<size_t>({size, 1, in->rest.size()});
    if (*size_read > 0) {
      buffer[0] = static_cast<unsigned char>(in->rest[0]);
      in->rest.remove_prefix(1);
    }
    return 1;
  }
};

Result<Document> ParseFirstDocument(std::string_view input, bool byte_by_byte, bool* reader_error) {
  Result<Document> result;
  Document& doc = result.value;
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t);
  if (!yaml_parser_initialize(parser.get())) {
    result.error = Error(ErrorKind::kOther, "yaml: cannot initialize the parser");
    return result;
  }
  ByteByByte source{input};
  if (byte_by_byte) {
    yaml_parser_set_input(parser.get(), &ByteByByte::Read, &source);
  } else {
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  }

  std::map<std::string, NodeId, std::less<>> anchors;
  std::vector<NodeId> open;      // collections being read, outermost first
  std::vector<NodeId> pending;   // children of the open collections, in order
  std::vector<size_t> pending_start;
  bool have_root = false;
  std::unordered_map<std::string, uint32_t> tag_ids;

  auto tag_index = [&](const yaml_char_t* tag) -> uint32_t {
    if (!tag) return 0;
    auto [it, added] = tag_ids.try_emplace(reinterpret_cast<const char*>(tag), doc.tags_.size());
    if (added) doc.tags_.push_back(it->first);
    return it->second;
  };
  // Adds a node as the root or as the next child of the innermost open
  // collection.
  auto add = [&](Node n, const yaml_char_t* anchor) -> NodeId {
    const auto id = static_cast<NodeId>(doc.nodes_.size());
    doc.nodes_.push_back(n);
    if (open.empty()) {
      doc.root_ = id;
      have_root = true;
    } else {
      pending.push_back(id);
    }
    if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = id;
    return id;
  };

  for (;;) {
    Event ev;
    if (!yaml_parser_parse(parser.get(), &ev.e)) {
      result.error = SyntaxError(*parser, input);
      *reader_error = parser->error == YAML_READER_ERROR;
      return result;
    }
    ev.set = true;
    const yaml_event_t& e = ev.e;
    const auto line = static_cast<uint32_t>(e.start_mark.line + 1);
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        result.error = Error(ErrorKind::kDecode, "EOF");
        return result;
      case YAML_DOCUMENT_END_EVENT:
        if (!have_root) result.error = Error(ErrorKind::kDecode, "EOF");  // not produced by libyaml
        return result;
      case YAML_SCALAR_EVENT: {
        Style style = Style::kPlain;
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: style = Style::kSingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: style = Style::kDoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: style = Style::kLiteral; break;
          case YAML_FOLDED_SCALAR_STYLE: style = Style::kFolded; break;
          default: break;
        }
        if (doc.text_.size() + e.data.scalar.length > std::numeric_limits<uint32_t>::max()) {
          result.error = LineError(ErrorKind::kRefused, line, "document too large");
          return result;
        }
        Node n{Kind::kScalar, style, false, line, tag_index(e.data.scalar.tag),
               static_cast<uint32_t>(doc.text_.size()), static_cast<uint32_t>(e.data.scalar.length)};
        doc.text_.append(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        add(n, e.data.scalar.anchor);
        break;
      }
      case YAML_ALIAS_EVENT: {
        const char* name = reinterpret_cast<const char*>(e.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          result.error = LineError(ErrorKind::kDecode, line, "unknown anchor '" + std::string(name) + "' referenced");
          return result;
        }
        if (doc.nodes_[it->second].open) {
          result.error =
              LineError(ErrorKind::kRefused, line, "anchor '" + std::string(name) + "' value contains itself");
          return result;
        }
        add(Node{Kind::kAlias, Style::kPlain, false, line, 0, it->second, 0}, nullptr);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open.size() >= static_cast<size_t>(kMaxDepth)) {
          result.error = LineError(ErrorKind::kRefused, line, "exceeded max depth of " + std::to_string(kMaxDepth));
          return result;
        }
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
        const yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        const NodeId id = add(Node{seq ? Kind::kSequence : Kind::kMapping, Style::kCollection, true, line,
                                   tag_index(tag), 0, 0},
                              anchor);
        open.push_back(id);
        pending_start.push_back(pending.size());
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Node& n = doc.nodes_[open.back()];
        const size_t start = pending_start.back();
        n.begin = static_cast<uint32_t>(doc.children_.size());
        n.size = static_cast<uint32_t>(pending.size() - start);
        n.open = false;
        doc.children_.insert(doc.children_.end(), pending.begin() + static_cast<std::ptrdiff_t>(start),
                             pending.end());
        pending.resize(start);
        pending_start.pop_back();
        open.pop_back();
        break;
      }
      default:
        break;
    }
  }
}

Result<Document> Parse(std::string_view input) {
  // The reader decodes ahead of the parser, so an encoding fault after the
  // first document can fail a parse that never needed those bytes; only
  // then is the text read again, a byte at a time, which stops exactly at
  // the first document's end.
  bool reader_error = false;
  Result<Document> fast = ParseFirstDocument(input, false, &reader_error);
  if (!reader_error) return fast;
  return ParseFirstDocument(input, true, &reader_error);
}

}  // namespace sdsync::yaml
