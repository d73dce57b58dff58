// The fillers: one template over simdjson's two ways of reading a page
// (the DOM parser's and the on-demand parser's), filling the records with
// exact JSON types, keys matched without regard to case, the last duplicate
// winning, unknown members skipped and null leaving a field alone. Included
// by page_decoder.cpp only.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netbox_exporter/netbox_exporter_internal.h"
#include "netbox_exporter/page_json.h"
#include "platform/json/escape.h"
#include "platform/json/fold.h"

namespace sdsync::netbox::decoding {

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
  static uint64_t Uint(Value v) { return v.get_uint64().value_unsafe(); }
  static double Double(Value v) { return v.get_double().value_unsafe(); }
  static size_t SizeHint(Value v) { return v.get_array().value_unsafe().size(); }
  // f(key, value, ordinal) -> false stops; empty keys are passed over.
  template <class F>
  static bool Members(Value v, F&& f) {
    const simdjson::dom::object members = v.get_object().value_unsafe();
    size_t i = 0;
    for (const auto [k, fv] : members) {
      const size_t at = i++;
      // The parser's strings, keys and values in page order, ahead of the
      // walk: reading each key's length missed the cache more than anything
      // else the fill does (decoding ~10% faster; a hint, never a fault).
      __builtin_prefetch(k.data() + 1024);
      if (!k.empty() && !f(k, fv, at)) return false;
    }
    return true;
  }
  // Every member, f(key, value), empty and long keys included.
  template <class F>
  static void EachMember(Value v, F&& f) {
    const simdjson::dom::object members = v.get_object().value_unsafe();
    for (const auto [k, fv] : members) f(k, fv);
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
  static uint64_t Uint(Value v) { return v.get_uint64().value_unsafe(); }
  static double Double(Value v) { return v.get_double().value_unsafe(); }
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
  static void EachMember(Value v, F&& f) {
    simdjson::ondemand::object members = v.get_object().value_unsafe();
    for (auto member : members) {
      simdjson::ondemand::field field = member.value_unsafe();
      const std::string_view key = field.unescaped_key().value_unsafe();
      f(key, field.value());
    }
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
  // address: the member read as the entity's address, lower case.
  explicit Filler(std::string_view address = "primary_ip") : address_(address) {}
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
        if (Is(k, address_)) return PrimaryIpRecord(v, Where{&up, address_.data(), at}, &d->PrimaryIp);
        if (Is(k, "platform")) return Named(v, Where{&up, "platform", at}, &d->Platform.Name);
        break;
      case 'o':
        if (Is(k, address_)) return PrimaryIpRecord(v, Where{&up, address_.data(), at}, &d->PrimaryIp);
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

  // REQUIRES: null-terminated (a Where's name).
  const std::string_view address_;
  std::vector<Where> kept_;
  const Where* failed_ = nullptr;
  std::string why_;
};

// Reads the values at the label fields of each entry into LabelValues, in
// a pass of its own after the fill, so a page without label fields reads
// nothing more. Any type is taken: missing or null gives an empty value, a
// string itself, a number or boolean its JSON text, an object or array its
// compact JSON text, and "tags" the slugs of its elements joined by commas.
// Keys match as the fill's do, the last duplicate winning.
template <class J>
class LabelReader {
 public:
  using Value = typename J::Value;

  // fields: dotted member paths, lower case, none holding another.
  explicit LabelReader(const std::vector<std::string>& fields) : count_(fields.size()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      Node* node = &root_;
      for (size_t start = 0;;) {
        const size_t dot = fields[i].find('.', start);
        const std::string part = fields[i].substr(start, dot == std::string::npos ? dot : dot - start);
        auto it = std::find_if(node->children.begin(), node->children.end(),
                               [&](const Node& n) { return n.name == part; });
        if (it == node->children.end()) it = node->children.insert(node->children.end(), Node{part, {}, {}, false});
        node = &*it;
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      node->labels.push_back(i);
      node->tags = node->name == "tags" && fields[i] == "tags";
    }
  }

  // root is an object that the fill accepted.
  void Page(Value root, GetDevices* page) {
    J::EachMember(root, [&](std::string_view k, Value v) {
      if (k.empty() || FirstFolded(k) != 'r' || !Is(k, "results") || J::KindOf(v) != Kind::kArray) return;
      std::vector<std::string>& values = page->LabelValues;
      values.clear();
      J::Elements(v, [&](Value e, size_t i) {
        values.resize(values.size() + count_);
        if (J::KindOf(e) == Kind::kObject) Members(e, root_, values.data() + i * count_);
        return true;
      });
    });
  }

 private:
  struct Node {
    std::string name;
    std::vector<size_t> labels;  // whose field ends here
    std::vector<Node> children;
    bool tags;
  };

  void Members(Value object, const Node& node, std::string* row) {
    J::EachMember(object, [&](std::string_view k, Value v) {
      for (const Node& child : node.children) {
        if (!Is(k, child.name)) continue;
        Take(v, child, row);
        return;
      }
    });
  }

  void Take(Value v, const Node& node, std::string* row) {
    const Kind kind = J::KindOf(v);
    if (kind == Kind::kNull) return;
    if (node.labels.empty()) {
      if (kind == Kind::kObject) Members(v, node, row);
      return;
    }
    std::string& out = row[node.labels[0]];
    out.clear();
    if (node.tags && kind == Kind::kArray) {
      J::Elements(v, [&](Value tag, size_t i) {
        if (i > 0) out += ',';
        const Kind tag_kind = J::KindOf(tag);
        if (tag_kind == Kind::kObject) {
          std::string slug;
          J::EachMember(tag, [&](std::string_view tk, Value tv) {
            if (!Is(tk, "slug") || J::KindOf(tv) == Kind::kNull) return;
            slug.clear();
            ValueText(tv, &slug);
          });
          out += slug;
        } else if (tag_kind != Kind::kNull) {
          ValueText(tag, &out);
        }
        return true;
      });
    } else {
      ValueText(v, &out);
    }
    for (size_t i = 1; i < node.labels.size(); ++i) row[node.labels[i]] = out;
  }

  // Appends the label text of v: a string unquoted, anything else as JSON.
  static void ValueText(Value v, std::string* out) {
    if (J::KindOf(v) != Kind::kString) return Compact(v, out);
    std::string s;
    J::String(v, &s);
    *out += s;
  }

  // Appends v as compact JSON; numbers in their shortest form.
  static void Compact(Value v, std::string* out) {
    char number[32];
    switch (J::KindOf(v)) {
      case Kind::kObject: {
        *out += '{';
        bool first = true;
        J::EachMember(v, [&](std::string_view k, Value fv) {
          if (!first) *out += ',';
          first = false;
          json::AppendString(*out, k);
          *out += ':';
          Compact(fv, out);
        });
        *out += '}';
        return;
      }
      case Kind::kArray:
        *out += '[';
        J::Elements(v, [&](Value e, size_t i) {
          if (i > 0) *out += ',';
          Compact(e, out);
          return true;
        });
        *out += ']';
        return;
      case Kind::kString: {
        std::string s;
        J::String(v, &s);
        json::AppendString(*out, s);
        return;
      }
      case Kind::kInt: out->append(number, std::to_chars(number, number + sizeof number, J::Int(v)).ptr); return;
      case Kind::kUint: out->append(number, std::to_chars(number, number + sizeof number, J::Uint(v)).ptr); return;
      case Kind::kDouble:
        out->append(number, std::to_chars(number, number + sizeof number, J::Double(v)).ptr);
        return;
      case Kind::kBool: *out += J::Bool(v) ? "true" : "false"; return;
      case Kind::kNull: *out += "null"; return;
    }
  }

  const size_t count_;
  Node root_{"", {}, {}, false};
};

}  // namespace sdsync::netbox::decoding
