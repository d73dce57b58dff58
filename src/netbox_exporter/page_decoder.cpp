// NetBox page decoding: the whole body is parsed (and validated) by
// simdjson's DOM parser, then the records are filled from the document with
// exact JSON types, keys matched without regard to case, the last duplicate
// winning, unknown members skipped and null leaving a field alone.
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "netbox_exporter/netbox_exporter_internal.h"
#include "platform/json/escape.h"
#include "platform/json/fold.h"

namespace sdsync::netbox {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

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

const char* TypeName(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "an array";
    case element_type::OBJECT: return "an object";
    case element_type::STRING: return "a string";
    case element_type::BOOL: return "a boolean";
    case element_type::NULL_VALUE: return "null";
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

inline bool Is(std::string_view k, std::string_view key) { return json::EqualFoldAscii(k, key); }

// Fills records from a parsed document. Each function returns false after
// recording the first rejected value in failed_.
class Filler {
 public:
  const Where* failed() const { return failed_; }
  const std::string& why() const { return why_; }

  bool Page(element root, GetDevices* page) {
    if (root.is_null()) return true;
    if (!root.is_object()) {
      why_ = std::string("the page is ") + TypeName(root.type()) + ", not an object";
      return false;
    }
    const simdjson::dom::object members = root.get_object().value_unsafe();
    size_t i = 0;
    for (const auto [k, v] : members) {
      const size_t at = i++;
      if (k.empty()) continue;
      const char c = FirstFolded(k);
      if (c == 'r' && Is(k, "results")) {
        const Where w{nullptr, "results", at};
        if (!Results(v, w, page)) return false;
      } else if (c == 'n' && Is(k, "next")) {
        if (!Text(v, Where{nullptr, "next", at}, &page->Next)) return false;
      } else if (c == 'c' && Is(k, "count")) {
        if (!Integer(v, Where{nullptr, "count", at}, &page->Count)) return false;
      } else if (c == 'p' && Is(k, "previous")) {
        if (!Text(v, Where{nullptr, "previous", at}, &page->Previous)) return false;
      }
    }
    return true;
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
  bool TypeError(element v, const Where& w, const char* want) {
    return Fail(w, std::string("got ") + TypeName(v.type()) + ", want " + want);
  }

  bool Text(element v, const Where& w, std::string* out) {
    if (v.type() == element_type::STRING) {
      out->assign(v.get_string().value_unsafe());
      return true;
    }
    return v.is_null() || TypeError(v, w, "a string");
  }
  bool Integer(element v, const Where& w, int64_t* out) {
    switch (v.type()) {
      case element_type::INT64: *out = v.get_int64().value_unsafe(); return true;
      case element_type::UINT64: return Fail(w, "integer out of range");
      case element_type::DOUBLE: return Fail(w, "number is not an integer");
      case element_type::NULL_VALUE: return true;
      default: return TypeError(v, w, "an integer");
    }
  }
  bool Boolean(element v, const Where& w, bool* out) {
    if (v.type() == element_type::BOOL) {
      *out = v.get_bool().value_unsafe();
      return true;
    }
    return v.is_null() || TypeError(v, w, "a boolean");
  }
  // A sub-record: true with *obj set when there is one to fill.
  bool Object(element v, const Where& w, simdjson::dom::object* obj, bool* fill) {
    *fill = v.type() == element_type::OBJECT;
    if (*fill) *obj = v.get_object().value_unsafe();
    return *fill || v.is_null() || TypeError(v, w, "an object");
  }

  bool Results(element v, const Where& w, GetDevices* page) {
    if (v.is_null()) return true;
    if (!v.is_array()) return TypeError(v, w, "an array");
    const simdjson::dom::array list = v.get_array().value_unsafe();
    page->Results.clear();
    page->Results.reserve(list.size());
    size_t i = 0;
    for (element e : list) {
      const Where ew{&w, nullptr, i++};
      Device& d = page->Results.emplace_back();
      if (e.is_null()) continue;
      if (!e.is_object()) return TypeError(e, ew, "an object");
      if (!DeviceRecord(e.get_object().value_unsafe(), ew, &d)) return false;
    }
    return true;
  }

  // A record whose only field is "name".
  bool Named(element v, const Where& w, std::string* name) {
    simdjson::dom::object obj;
    bool fill;
    if (!Object(v, w, &obj, &fill)) return false;
    if (!fill) return true;
    size_t i = 0;
    for (const auto [k, fv] : obj) {
      const size_t at = i++;
      if (!k.empty() && FirstFolded(k) == 'n' && Is(k, "name") && !Text(fv, Where{&w, "name", at}, name))
        return false;
    }
    return true;
  }

  bool DeviceRecord(simdjson::dom::object obj, const Where& up, Device* d) {
    size_t i = 0;
    for (const auto [k, v] : obj) {
      const size_t at = i++;
      if (k.empty()) continue;
      bool ok = true;
      switch (FirstFolded(k)) {
        case 'i':
          if (Is(k, "id")) ok = Integer(v, Where{&up, "id", at}, &d->Id);
          break;
        case 'u':
          if (Is(k, "url")) ok = Text(v, Where{&up, "url", at}, &d->Url);
          break;
        case 'n':
          if (Is(k, "name")) ok = Text(v, Where{&up, "name", at}, &d->Name);
          break;
        case 'd':
          if (Is(k, "device_type")) ok = DeviceTypeRecord(v, Where{&up, "device_type", at}, &d->Type);
          break;
        case 'r':
          if (Is(k, "role")) ok = Named(v, Where{&up, "role", at}, &d->Role.Name);
          break;
        case 't':
          if (Is(k, "tenant")) ok = Named(v, Where{&up, "tenant", at}, &d->Tenant.Name);
          break;
        case 's':
          if (Is(k, "site")) ok = Named(v, Where{&up, "site", at}, &d->Site.Name);
          break;
        case 'c':
          if (Is(k, "custom_fields")) ok = CustomFieldsRecord(v, Where{&up, "custom_fields", at}, &d->CustomFields);
          break;
        case 'p':
          if (Is(k, "primary_ip")) ok = PrimaryIpRecord(v, Where{&up, "primary_ip", at}, &d->PrimaryIp);
          else if (Is(k, "platform")) ok = Named(v, Where{&up, "platform", at}, &d->Platform.Name);
          break;
        default:
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool DeviceTypeRecord(element v, const Where& w, DeviceType* t) {
    simdjson::dom::object obj;
    bool fill;
    if (!Object(v, w, &obj, &fill) || !fill) return !failed_;
    size_t i = 0;
    for (const auto [k, fv] : obj) {
      const size_t at = i++;
      if (k.empty() || FirstFolded(k) != 'm') continue;
      if (Is(k, "model")) {
        if (!Text(fv, Where{&w, "model", at}, &t->Model)) return false;
      } else if (Is(k, "manufacturer")) {
        if (!Named(fv, Where{&w, "manufacturer", at}, &t->Manufacturer.Name)) return false;
      }
    }
    return true;
  }

  bool PrimaryIpRecord(element v, const Where& w, PrimaryIp* ip) {
    simdjson::dom::object obj;
    bool fill;
    if (!Object(v, w, &obj, &fill) || !fill) return !failed_;
    size_t i = 0;
    for (const auto [k, fv] : obj) {
      const size_t at = i++;
      if (k.empty()) continue;
      const char c = FirstFolded(k);
      if (c == 'a' && Is(k, "address")) {
        if (!Text(fv, Where{&w, "address", at}, &ip->Ip)) return false;
      } else if (c == 'f' && Is(k, "family")) {
        if (!Family(fv, Where{&w, "family", at}, &ip->Family)) return false;
      }
    }
    return true;
  }

  // An integer, or NetBox's {"value": 4, "label": "IPv4"}: mended to the value.
  bool Family(element v, const Where& w, int64_t* out) {
    if (v.type() != element_type::OBJECT) {
      if (v.type() == element_type::STRING || v.type() == element_type::BOOL || v.type() == element_type::ARRAY)
        return TypeError(v, w, "an integer or an object");
      return Integer(v, w, out);
    }
    const simdjson::dom::object members = v.get_object().value_unsafe();
    size_t i = 0;
    for (const auto [k, fv] : members) {
      const size_t at = i++;
      if (!k.empty() && FirstFolded(k) == 'v' && Is(k, "value") && !Integer(fv, Where{&w, "value", at}, out))
        return false;
    }
    return true;
  }

  bool CustomFieldsRecord(element v, const Where& w, CustomFields* cf) {
    simdjson::dom::object obj;
    bool fill;
    if (!Object(v, w, &obj, &fill) || !fill) return !failed_;
    size_t i = 0;
    for (const auto [k, fv] : obj) {
      const size_t at = i++;
      if (!k.empty() && FirstFolded(k) == 'a' && Is(k, "alerts") && !Boolean(fv, Where{&w, "Alerts", at}, &cf->Alerts))
        return false;
    }
    return true;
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

// Walks a whole document with the on-demand parser, for where a syntax
// error sits. Depth is bounded here, before the parser's own limit.
simdjson::error_code Walk(simdjson::ondemand::value v, int depth) {
  using simdjson::ondemand::json_type;
  if (depth > 1000) return simdjson::DEPTH_ERROR;
  json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case json_type::object: {
      simdjson::ondemand::object o;
      if (auto e = v.get_object().get(o)) return e;
      for (auto field : o) {
        std::string_view k;
        if (auto e = field.unescaped_key().get(k)) return e;
        simdjson::ondemand::value fv;
        if (auto e = field.value().get(fv)) return e;
        if (auto e = Walk(fv, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case json_type::array: {
      simdjson::ondemand::array a;
      if (auto e = v.get_array().get(a)) return e;
      for (auto el : a) {
        simdjson::ondemand::value ev;
        if (auto e = el.get(ev)) return e;
        if (auto e = Walk(ev, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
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
  if (!parser.iterate(body, size, size + kPadding).get(doc)) {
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
      if (!e) e = Walk(v, 0);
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

PageDecoder::PageDecoder() : parser_(std::make_unique<simdjson::dom::parser>()) {}
PageDecoder::~PageDecoder() = default;

void PageDecoder::Append(std::string_view piece) {
  const size_t need = body_.size() + piece.size() + kPadding;
  if (need > body_.capacity()) body_.reserve(std::max(need, body_.capacity() * 2));
  body_.append(piece);
}

Error PageDecoder::Decode(GetDevices* page) {
  *page = GetDevices();
  if (body_.capacity() < body_.size() + kPadding) body_.reserve(body_.size() + kPadding);
  const std::string* text = &body_;
  element root;
  simdjson::error_code code = parser_->parse(text->data(), text->size(), false).get(root);
  if (code == simdjson::UTF8_ERROR) {
    // Invalid UTF-8 is not worth a fatal end: repaired, it reaches the
    // target files exactly as the escaper would have written it.
    repaired_.clear();
    repaired_.reserve(body_.size() + body_.size() / 2 + kPadding);
    json::AppendRepairedUtf8(repaired_, body_);
    if (repaired_.capacity() < repaired_.size() + kPadding) repaired_.reserve(repaired_.size() + kPadding);
    text = &repaired_;
    code = parser_->parse(text->data(), text->size(), false).get(root);
  }
  if (code) return Error("cannot decode page " + SyntaxError(code, text->data(), text->size()));
  Filler filler;
  if (filler.Page(root, page)) return Ok();
  *page = GetDevices();
  const size_t at = filler.failed() ? OffsetOf(text->data(), text->size(), filler.failed()) : 0;
  return Error("cannot decode page at byte " + std::to_string(at) + ": " + filler.why());
}

Error DecodePage(std::string_view body, GetDevices* page) {
  PageDecoder decoder;
  decoder.Append(body);
  return decoder.Decode(page);
}

}  // namespace sdsync::netbox
