// NetBox page decoding: the whole body is validated, by simdjson's DOM
// parser or, for a large page, in place by an on-demand walk; then the
// records are filled with exact JSON types, keys matched without regard to
// case, the last duplicate winning, unknown members skipped and null leaving
// a field alone.
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "netbox_exporter/netbox_exporter_internal.h"
#include "platform/json/escape.h"
#include "platform/json/fold.h"

namespace sdsync::netbox {
namespace {

constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;

// Where a value sits: a chain from the value up to the page, on the stack,
// read only when a value is rejected. ordinal is the member's or element's
// position in its parent, for finding its byte offset again.
struct Where {
  const Where* up;
  const char* name;  // member name as the page format spells it; nullptr: array element
  size_t ordinal;
};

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

// A JSON value's type as the decoding rules tell them apart.
enum class Kind { kObject, kArray, kString, kInt, kUint, kDouble, kBool, kNull };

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

// The first character of a key folded to lower-case ASCII, or 0 when the
// key cannot match any of ours. Cheap dispatch before the full comparison.
inline char FirstFolded(std::string_view k) {
  const auto c = static_cast<unsigned char>(k[0]);
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
  if (k.size() >= 2 && c == 0xC5 && static_cast<unsigned char>(k[1]) == 0xBF) return 's';
  if (k.size() >= 3 && c == 0xE2) return 'k';
  return 0;
}

inline bool Is(std::string_view k, std::string_view key) { return json::EqualFoldKey(k, key); }

// The DOM parser's view of a parsed page.
struct DomJson {
  using Value = simdjson::dom::element;
  static Kind KindOf(Value v) {
    switch (v.type()) {
      case simdjson::dom::element_type::ARRAY: return Kind::kArray;
      case simdjson::dom::element_type::OBJECT: return Kind::kObject;
      case simdjson::dom::element_type::INT64: return Kind::kInt;
      case simdjson::dom::element_type::UINT64: return Kind::kUint;
      case simdjson::dom::element_type::DOUBLE: return Kind::kDouble;
      case simdjson::dom::element_type::STRING: return Kind::kString;
      case simdjson::dom::element_type::BOOL: return Kind::kBool;
      default: return Kind::kNull;
    }
  }
  static void String(Value v, std::string* out) { out->assign(v.get_string().value_unsafe()); }
  static int64_t Int(Value v) { return v.get_int64().value_unsafe(); }
  static bool Bool(Value v) { return v.get_bool().value_unsafe(); }
  static size_t SizeHint(Value v) { return v.get_array().value_unsafe().size(); }
  // f(key, value, ordinal) -> false stops; empty keys are passed over.
  template <class F>
  static bool Members(Value v, F&& f) {
    const simdjson::dom::object members = v.get_object().value_unsafe();
    size_t i = 0;
    for (const auto [k, fv] : members) {
      const size_t at = i++;
      if (!k.empty() && !f(k, fv, at)) return false;
    }
    return true;
  }
  template <class F>
  static bool Elements(Value v, F&& f) {
    const simdjson::dom::array elements = v.get_array().value_unsafe();
    size_t i = 0;
    for (Value e : elements)
      if (!f(e, i++)) return false;
    return true;
  }
};

// The on-demand parser's view, for a page already validated whole by
// Validate: members the fill does not ask for are passed over unread, so a
// huge unused member costs nothing beyond the body.
struct OnDemandJson {
  using Value = simdjson::ondemand::value;
  // Longer raw keys cannot match ours ("custom_fields" with every character
  // written as \uXXXX), so they are never unescaped.
  static constexpr size_t kLongestKey = 13 * 6;

  static Kind KindOf(Value v) {
    using simdjson::ondemand::json_type;
    switch (v.type().value_unsafe()) {
      case json_type::array: return Kind::kArray;
      case json_type::object: return Kind::kObject;
      case json_type::string: return Kind::kString;
      case json_type::boolean: return Kind::kBool;
      case json_type::null: return Kind::kNull;
      case json_type::number: break;
    }
    switch (v.get_number_type().value_unsafe()) {
      case simdjson::ondemand::number_type::signed_integer: return Kind::kInt;
      case simdjson::ondemand::number_type::unsigned_integer: return Kind::kUint;
      default: return Kind::kDouble;
    }
  }
  static void String(Value v, std::string* out) { out->assign(v.get_string().value_unsafe()); }
  static int64_t Int(Value v) { return v.get_int64().value_unsafe(); }
  static bool Bool(Value v) { return v.get_bool().value_unsafe(); }
  static size_t SizeHint(Value&) { return 0; }
  template <class F>
  static bool Members(Value v, F&& f) {
    simdjson::ondemand::object members = v.get_object().value_unsafe();
    size_t i = 0;
    for (auto member : members) {
      simdjson::ondemand::field field = member.value_unsafe();
      const size_t at = i++;
      const char* raw = field.key().raw();
      size_t n = 0;
      bool escaped = false;
      while (n <= kLongestKey && raw[n] != '"') {
        escaped |= raw[n] == '\\';
        n += raw[n] == '\\' ? 2 : 1;
      }
      if (n == 0 || n > kLongestKey) continue;
      const std::string_view key = escaped ? field.unescaped_key().value_unsafe() : std::string_view(raw, n);
      if (key.empty()) continue;
      if (!f(key, field.value(), at)) return false;
    }
    return true;
  }
  template <class F>
  static bool Elements(Value v, F&& f) {
    simdjson::ondemand::array elements = v.get_array().value_unsafe();
    size_t i = 0;
    for (auto e : elements) {
      Value ev = e.value_unsafe();
      if (!f(ev, i++)) return false;
    }
    return true;
  }
};

// Fills records from a parsed page. Each function returns false after
// recording the first rejected value in failed_.
template <class J>
class Filler {
 public:
  using Value = typename J::Value;
  const Where* failed() const { return failed_; }
  const std::string& why() const { return why_; }

  // root is an object.
  bool Page(Value root, GetDevices* page) {
    return J::Members(root, [&](std::string_view k, Value v, size_t at) {
      const char c = FirstFolded(k);
      if (c == 'r' && Is(k, "results")) return Results(v, Where{nullptr, "results", at}, page);
      if (c == 'n' && Is(k, "next")) return Text(v, Where{nullptr, "next", at}, &page->Next);
      if (c == 'c' && Is(k, "count")) return Integer(v, Where{nullptr, "count", at}, &page->Count);
      if (c == 'p' && Is(k, "previous")) return Text(v, Where{nullptr, "previous", at}, &page->Previous);
      return true;
    });
  }

 private:
  bool Fail(const Where& w, std::string why) {
    // The chain lives on the stack of the callers: keep a copy.
    for (const Where* p = &w; p != nullptr; p = p->up) kept_.push_back(*p);
    for (size_t i = 0; i + 1 < kept_.size(); ++i) kept_[i].up = &kept_[i + 1];
    if (!kept_.empty()) kept_.back().up = nullptr;
    failed_ = kept_.empty() ? nullptr : &kept_.front();
    why_ = PathText(failed_) + ": " + why;
    return false;
  }
  bool TypeError(Kind got, const Where& w, const char* want) {
    return Fail(w, std::string("got ") + TypeName(got) + ", want " + want);
  }

  bool Text(Value v, const Where& w, std::string* out) {
    const Kind k = J::KindOf(v);
    if (k == Kind::kString) J::String(v, out);
    return k == Kind::kString || k == Kind::kNull || TypeError(k, w, "a string");
  }
  bool Integer(Value v, const Where& w, int64_t* out) {
    switch (const Kind k = J::KindOf(v)) {
      case Kind::kInt: *out = J::Int(v); return true;
      case Kind::kUint: return Fail(w, "integer out of range");
      case Kind::kDouble: return Fail(w, "number is not an integer");
      case Kind::kNull: return true;
      default: return TypeError(k, w, "an integer");
    }
  }
  bool Boolean(Value v, const Where& w, bool* out) {
    const Kind k = J::KindOf(v);
    if (k == Kind::kBool) *out = J::Bool(v);
    return k == Kind::kBool || k == Kind::kNull || TypeError(k, w, "a boolean");
  }
  // A sub-record: each member goes to f; null leaves the record alone.
  template <class F>
  bool Record(Value v, const Where& w, F&& f) {
    const Kind k = J::KindOf(v);
    if (k == Kind::kObject) return J::Members(v, f);
    return k == Kind::kNull || TypeError(k, w, "an object");
  }

  bool Results(Value v, const Where& w, GetDevices* page) {
    const Kind k = J::KindOf(v);
    if (k == Kind::kNull) return true;
    if (k != Kind::kArray) return TypeError(k, w, "an array");
    page->Results.clear();
    page->Results.reserve(J::SizeHint(v));
    return J::Elements(v, [&](Value e, size_t i) {
      const Where ew{&w, nullptr, i};
      return DeviceRecord(e, ew, &page->Results.emplace_back());
    });
  }

  // One body per record with all it calls inlined: the compiler's own
  // choices made the page decoder 10% slower.
  [[gnu::noinline, gnu::flatten]] bool DeviceRecord(Value v, const Where& w, Device* d) {
    return Record(v, w, [&](std::string_view k, Value fv, size_t at) { return DeviceMember(k, fv, at, w, d); });
  }

  // A record whose only field is "name".
  bool Named(Value v, const Where& w, std::string* name) {
    return Record(v, w, [&](std::string_view k, Value fv, size_t at) {
      return FirstFolded(k) != 'n' || !Is(k, "name") || Text(fv, Where{&w, "name", at}, name);
    });
  }

  bool DeviceMember(std::string_view k, Value v, size_t at, const Where& up, Device* d) {
    switch (FirstFolded(k)) {
      case 'i':
        if (Is(k, "id")) return Integer(v, Where{&up, "id", at}, &d->Id);
        break;
      case 'u':
        if (Is(k, "url")) return Text(v, Where{&up, "url", at}, &d->Url);
        break;
      case 'n':
        if (Is(k, "name")) return Text(v, Where{&up, "name", at}, &d->Name);
        break;
      case 'd':
        if (Is(k, "device_type")) return DeviceTypeRecord(v, Where{&up, "device_type", at}, &d->Type);
        break;
      case 'r':
        if (Is(k, "role")) return Named(v, Where{&up, "role", at}, &d->Role.Name);
        break;
      case 't':
        if (Is(k, "tenant")) return Named(v, Where{&up, "tenant", at}, &d->Tenant.Name);
        break;
      case 's':
        if (Is(k, "site")) return Named(v, Where{&up, "site", at}, &d->Site.Name);
        break;
      case 'c':
        if (Is(k, "custom_fields")) return CustomFieldsRecord(v, Where{&up, "custom_fields", at}, &d->CustomFields);
        break;
      case 'p':
        if (Is(k, "primary_ip")) return PrimaryIpRecord(v, Where{&up, "primary_ip", at}, &d->PrimaryIp);
        if (Is(k, "platform")) return Named(v, Where{&up, "platform", at}, &d->Platform.Name);
        break;
      default:
        break;
    }
    return true;
  }

  bool DeviceTypeRecord(Value v, const Where& w, DeviceType* t) {
    return Record(v, w, [&](std::string_view k, Value fv, size_t at) {
      if (FirstFolded(k) != 'm') return true;
      if (Is(k, "model")) return Text(fv, Where{&w, "model", at}, &t->Model);
      if (Is(k, "manufacturer")) return Named(fv, Where{&w, "manufacturer", at}, &t->Manufacturer.Name);
      return true;
    });
  }

  bool PrimaryIpRecord(Value v, const Where& w, PrimaryIp* ip) {
    return Record(v, w, [&](std::string_view k, Value fv, size_t at) {
      const char c = FirstFolded(k);
      if (c == 'a' && Is(k, "address")) return Text(fv, Where{&w, "address", at}, &ip->Ip);
      if (c == 'f' && Is(k, "family")) return Family(fv, Where{&w, "family", at}, &ip->Family);
      return true;
    });
  }

  // An integer, or NetBox's {"value": 4, "label": "IPv4"}: mended to the value.
  bool Family(Value v, const Where& w, int64_t* out) {
    const Kind k = J::KindOf(v);
    if (k == Kind::kString || k == Kind::kBool || k == Kind::kArray)
      return TypeError(k, w, "an integer or an object");
    if (k != Kind::kObject) return Integer(v, w, out);
    return J::Members(v, [&](std::string_view mk, Value fv, size_t at) {
      return FirstFolded(mk) != 'v' || !Is(mk, "value") || Integer(fv, Where{&w, "value", at}, out);
    });
  }

  bool CustomFieldsRecord(Value v, const Where& w, CustomFields* cf) {
    return Record(v, w, [&](std::string_view k, Value fv, size_t at) {
      return FirstFolded(k) != 'a' || !Is(k, "alerts") || Boolean(fv, Where{&w, "Alerts", at}, &cf->Alerts);
    });
  }

  std::vector<Where> kept_;
  const Where* failed_ = nullptr;
  std::string why_;
};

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Checks the escapes of a string in place, as the parsers would on
// unescaping it but without a copy: p is just after the opening quote (the
// closing one is known to exist, control characters and UTF-8 were checked
// with the structure). Surrogates must come in pairs.
bool StringEscapesValid(const char* p) {
  for (;;) {
    while (*p != '"' && *p != '\\') ++p;
    if (*p == '"') return true;
    switch (*++p) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++p;
        break;
      case 'u': {
        const int unit = Hex4(p + 1);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        p += 5;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (p[0] != '\\' || p[1] != 'u') return false;
          const int low = Hex4(p + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          p += 6;
        }
        break;
      }
      default:
        return false;
    }
  }
}

// The DOM parser's nesting limit. Validate stops one level past it, and the
// on-demand parser needs room for that level.
constexpr size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;

simdjson::error_code Iterate(simdjson::ondemand::parser& parser, const char* body, size_t size, size_t capacity,
                             simdjson::ondemand::document& doc) {
  if (auto e = parser.allocate(size, kMaxDepth + 2)) return e;
  return parser.iterate(body, size, capacity).get(doc);
}

// Validates a value with the on-demand parser, which by itself skips what
// is not asked for unchecked: every value is visited, strings checked where
// they lie. depth: the value's, the root's being 1.
simdjson::error_code Validate(simdjson::ondemand::value v, size_t depth) {
  using simdjson::ondemand::json_type;
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case json_type::object: {
      simdjson::ondemand::object o;
      if (auto e = v.get_object().get(o)) return e;
      for (auto member : o) {
        simdjson::ondemand::field field;
        if (auto e = std::move(member).get(field)) return e;
        if (!StringEscapesValid(field.key().raw())) return simdjson::STRING_ERROR;
        if (auto e = Validate(field.value(), depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case json_type::array: {
      simdjson::ondemand::array a;
      if (auto e = v.get_array().get(a)) return e;
      for (auto element : a) {
        simdjson::ondemand::value ev;
        if (auto e = element.get(ev)) return e;
        if (auto e = Validate(ev, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case json_type::string: {
      simdjson::ondemand::raw_json_string raw;
      if (auto e = v.get_raw_json_string().get(raw)) return e;
      return StringEscapesValid(raw.raw()) ? simdjson::SUCCESS : simdjson::STRING_ERROR;
    }
    case json_type::number: {
      simdjson::ondemand::number n;
      return v.get_number().get(n);
    }
    case json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    case json_type::null: {
      bool b = false;
      if (auto e = v.is_null().get(b)) return e;
      return b ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::SUCCESS;
}

// The whole document, whose root must be an object or an array, with its
// root's kind. Any other root is left to the DOM parser (a page that is a
// scalar is rejected, or null, and small either way).
simdjson::error_code ValidateDocument(simdjson::ondemand::document& doc, Kind* root) {
  using simdjson::ondemand::json_type;
  json_type t;
  if (auto e = doc.type().get(t)) return e;
  if (t != json_type::object && t != json_type::array) return simdjson::INCORRECT_TYPE;
  *root = t == json_type::object ? Kind::kObject : Kind::kArray;
  simdjson::ondemand::value v;
  if (auto e = doc.get_value().get(v)) return e;
  if (auto e = Validate(v, 1)) return e;
  return doc.current_location().error() ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of a body that the DOM parser refused: why, and where.
std::string SyntaxError(simdjson::error_code code, const char* body, size_t size) {
  switch (code) {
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

struct PageDecoder::Dom {
  simdjson::dom::parser parser;
  simdjson::dom::document doc;
};

PageDecoder::PageDecoder() : dom_(std::make_unique<Dom>()) {}
PageDecoder::~PageDecoder() = default;

char* PageDecoder::Space(size_t n) {
  const size_t need = size_ + n + kPadding;
  if (need > capacity_) {
    // Not zeroed: pages never written stay out of memory.
    const size_t grown = std::max(need, capacity_ * 2);
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (size_ > 0) std::memcpy(bigger.get(), body_.get(), size_);
    body_ = std::move(bigger);
    capacity_ = grown;
  }
  return body_.get() + size_;
}

void PageDecoder::Append(std::string_view piece) {
  char* at = Space(piece.size());
  if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
  size_ += piece.size();
}

// Pages up to this size are parsed by the DOM parser, the fastest way to
// validate and read a page but one that copies every string it meets;
// larger ones are validated where they lie and read on demand, so that what
// a page holds beyond our fields costs nothing but the body itself.
namespace {
size_t dom_page_bytes = kDomPageBytes;

// Bytes with simdjson's padding readable after them.
struct Padded {
  const char* data;
  size_t size;
  size_t capacity;
};

// The error text of a filler that rejected a value.
template <class J>
std::string Rejected(const Filler<J>& filler, Padded text) {
  const size_t at = filler.failed() ? OffsetOf(text.data, text.size, filler.failed()) : 0;
  return "cannot decode page at byte " + std::to_string(at) + ": " + filler.why();
}

// The on-demand way. False when the page does not validate (or its root is
// no object or array): the DOM parser then names the fault exactly as for a
// smaller page.
bool FillOnDemand(Padded text, GetDevices* page, Kind* root, std::string* rejected) {
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (Iterate(parser, text.data, text.size, text.capacity, doc) || ValidateDocument(doc, root)) return false;
  if (*root != Kind::kObject) return true;
  doc.rewind();
  simdjson::ondemand::value v;
  Filler<OnDemandJson> filler;
  if (!doc.get_value().get(v) && !filler.Page(v, page)) *rejected = Rejected(filler, text);
  return true;
}

// Parses text and fills *page. A syntax error comes back as the parser's
// code; a page that parses but breaks a decoding rule sets *rejected to the
// whole error text.
simdjson::error_code Fill(simdjson::dom::parser& dom, simdjson::dom::document& doc, Padded text, GetDevices* page,
                          std::string* rejected) {
  Kind root = Kind::kNull;
  const bool on_demand = text.size > DomPageBytes();
  if (!on_demand || !FillOnDemand(text, page, &root, rejected)) {
    // Sized exactly, the parser's buffers and the document would be replaced
    // by fresh memory, faulted in page by page, whenever a page is a little
    // larger than all before it, as the pages of a list mostly are. A large
    // page here is one being refused: no room ahead.
    if (doc.capacity() < text.size) {
      const size_t ahead = on_demand ? 0 : text.size / 4;
      const size_t room = std::min(text.size + ahead, dom.max_capacity());
      if (auto e = dom.allocate(room)) return e;
      if (auto e = doc.allocate(room)) return e;
    }
    simdjson::dom::element whole;
    if (auto e = dom.parse_into_document(doc, text.data, text.size, false).get(whole)) return e;
    root = DomJson::KindOf(whole);
    Filler<DomJson> filler;
    if (root == Kind::kObject && !filler.Page(whole, page)) *rejected = Rejected(filler, text);
  }
  if (root != Kind::kObject && root != Kind::kNull)
    *rejected = "cannot decode page at byte 0: the page is " + std::string(TypeName(root)) + ", not an object";
  if (!rejected->empty()) *page = GetDevices();
  return simdjson::SUCCESS;
}

}  // namespace

size_t DomPageBytes() { return dom_page_bytes; }
void SetDomPageBytesForTesting(size_t bytes) { dom_page_bytes = bytes; }

Error PageDecoder::Decode(GetDevices* page) {
  *page = GetDevices();
  // The padding zeroed: the parser's view of what follows the last value
  // must not depend on what an earlier page left there.
  std::memset(Space(0), 0, kPadding);
  Padded text{body_.get(), size_, capacity_};
  std::string rejected;
  simdjson::error_code code = Fill(dom_->parser, dom_->doc, text, page, &rejected);
  if (code == simdjson::UTF8_ERROR) {
    // Invalid UTF-8 is not worth a fatal end: repaired, it reaches the
    // target files exactly as the escaper would have written it.
    repaired_.clear();
    repaired_.reserve(size_ + size_ / 2 + kPadding);
    json::AppendRepairedUtf8(repaired_, std::string_view(body_.get(), size_));
    const size_t repaired_size = repaired_.size();
    repaired_.append(kPadding, '\0');  // zeroes the padding, which resize leaves in place
    repaired_.resize(repaired_size);
    text = Padded{repaired_.data(), repaired_.size(), repaired_.capacity()};
    code = Fill(dom_->parser, dom_->doc, text, page, &rejected);
  }
  if (code) {
    *page = GetDevices();
    return Error("cannot decode page " + SyntaxError(code, text.data, text.size));
  }
  if (!rejected.empty()) return Error(std::move(rejected));
  return Ok();
}

Error DecodePage(std::string_view body, GetDevices* page) {
  PageDecoder decoder;
  decoder.Append(body);
  return decoder.Decode(page);
}

}  // namespace sdsync::netbox
