// Reading the configuration file into Config. Decoding is lenient: unknown
// keys are skipped, type errors are collected in document order, and any of
// them fails the whole load.

#include <algorithm>
#include <cassert>
#include <charconv>

#include "config/config.h"
#include "config/config_decode.h"
#include "platform/io/read_file.h"
#include "platform/text/ascii.h"
#include "platform/yaml/yaml.h"

namespace sdsync {
namespace {

using yaml::Kind;
using yaml::NodeId;

// What aliases may add on top of the document itself: node visits and
// copied text bytes. A small file can otherwise expand to billions of nodes.
constexpr size_t kAliasVisits = 250000;
// 16 << 20 is 16777216 bytes. Text charges each scalar it copies against this allowance plus the
// document's own text size, so only text repeated through aliases can use it up.
constexpr size_t kAliasBytes = 16 << 20;
// Merge sources may themselves merge; chains deeper than this are refused
// rather than recursed into.
constexpr int kMaxMergeDepth = 100;

// Walks the node tree with one method per record of Config. Two kinds of failure run side by side:
// errors_ collects what is wrong with single values while decoding goes on, and fatal_ stops it,
// because Enter then returns false in each method that asks. The budgets, errors and noted lines
// are never reset, so one Decoder serves one Decode call.
class Decoder {
 public:
  // doc is held by reference and must outlive the decoder; unknown may be null. A document of 1000
  // nodes may be visited 251000 times.
  Decoder(const yaml::Document& doc, std::vector<UnknownKey>* unknown)
      : unknown_(unknown), doc_(doc), visit_limit_(doc.node_count() + kAliasVisits), byte_limit_(doc.text_bytes() + kAliasBytes) {}

  // A null root is refused here because Record would take it as a reset and return a default
  // Config without an error. Any other scalar or a list goes on to Record, which reports a type
  // error.
  Error Decode(Config* config) {
    const NodeId root = doc_.Resolve(doc_.root());
    if (doc_.node(root).kind == Kind::kScalar && doc_.IsNull(root)) {
      return Error(ErrorKind::kConfig, "yaml: the configuration document is empty");
    }
    Record(doc_.root(), config, "Config", [&](std::string_view k, NodeId v) {
      if (k == "s3") {
        S3(v, &config->S3);
      } else if (k == "netbox") {
        Netbox(v, &config->Netbox);
      } else if (k == "metrics") {
        Metrics(v, &config->Metrics);
      } else {
        Unknown();
      }
    });
    // A fatal error is returned alone; the type errors collected before it are dropped, since the
    // walk did not reach the end.
    if (fatal_) return fatal_;
    if (errors_.empty()) return Ok();
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : errors_) text += "\n  " + e;
    return Error(ErrorKind::kConfig, std::move(text));
  }

 private:
  // Counts one visit; false once decoding has to stop.
  bool Enter() {
    if (fatal_) return false;
    // The visit that reaches the limit still passes and the next one fails. Nodes reached again
    // through an alias are counted again, which is what bounds the expansion.
    if (++visits_ > visit_limit_) {
      fatal_ = Error(ErrorKind::kRefused, "yaml: document contains excessive aliasing");
      return false;
    }
    return true;
  }

  void Fatal(NodeId id, const std::string& what) {
    // Keeps the first fatal error; callers still unwinding cannot replace it.
    if (!fatal_) fatal_ = Error(ErrorKind::kConfig, "yaml: line " + std::to_string(doc_.node(id).line) + ": " + what);
  }

  void TypeError(NodeId id, std::string_view expected) {
    std::string value;
    if (doc_.node(id).kind == Kind::kScalar) {
      std::string_view text = doc_.Text(id);
      // Values over 10 bytes are cut to 7 and three dots: "abcdefghijkl" shows as `abcdefg...`,
      // while a value of exactly 10 bytes shows whole. Lists and mappings show only their tag.
      value = " `" + (text.size() > 10 ? std::string(text.substr(0, 7)) + "..." : std::string(text)) + "`";
    }
    errors_.push_back("line " + std::to_string(doc_.node(id).line) + ": cannot unmarshal " + doc_.Tag(id) + value +
                      " into " + std::string(expected));
  }

  // Takes any scalar whatever its tag, so an unquoted 123 gives "123". Null gives an empty string,
  // and a list or mapping is a type error that leaves *out as it was.
  void Text(NodeId id, std::string* out) {
    if (!Enter()) return;
    const NodeId n = doc_.Resolve(id);
    if (doc_.node(n).kind != Kind::kScalar) return TypeError(n, "string");
    if (doc_.IsNull(n)) return out->clear();
    const std::string_view text = doc_.Text(n);
    // The size is added before the copy, so text that would pass the limit is never copied.
    if ((bytes_ += text.size()) > byte_limit_) {
      fatal_ = Error(ErrorKind::kRefused, "yaml: document contains excessive aliasing");
      return;
    }
    out->assign(text);
  }

  void Bool(NodeId id, bool* out) {
    if (!Enter()) return;
    const NodeId n = doc_.Resolve(id);
    if (doc_.node(n).kind != Kind::kScalar) return TypeError(n, "bool");
    const std::string tag = doc_.Tag(n);
    if (tag == "!!null") {
      *out = false;
      return;
    }
    if (tag == "!!bool") {
      // Only what YAML 1.1 reads as a boolean; an explicit !!bool on other
      // text is still an error.
      const std::string_view t = doc_.Text(n);
      // The spelling must match exactly: "tRue" is in neither list and falls through to the type
      // error, with *out unchanged.
      for (const char* v : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
        if (t == v) return void(*out = true);
      }
      for (const char* v : {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
        if (t == v) return void(*out = false);
      }
    }
    TypeError(n, "bool");
  }

  // A whole number, 0 or more, written in decimal.
  void Count(NodeId id, int64_t* out, std::string_view key) {
    if (!Enter()) return;
    const NodeId n = doc_.Resolve(id);
    if (doc_.node(n).kind != Kind::kScalar) return TypeError(n, "int");
    if (doc_.Tag(n) == "!!null") return void(*out = 0);
    std::string_view t = doc_.Text(n);
    // from_chars reads a minus sign but no plus sign, so one plus is taken off first: "+50" is
    // read as 50.
    if (t.starts_with('+')) t.remove_prefix(1);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The end check refuses text that is only partly decimal: "0x10" stops after the 0, and
    // "1_000" after the 1. A number too large for int64_t comes back with ec set and is refused
    // too.
    if (doc_.Tag(n) != "!!int" || ec != std::errc() || end != t.data() + t.size()) return TypeError(n, "int");
    // A negative number is well formed, so it gets a message naming the key, such as "page_size
    // must be 0 or more, not -5", instead of a type error.
    if (v < 0) {
      errors_.push_back("line " + std::to_string(doc_.node(n).line) + ": " + std::string(key) +
                        " must be 0 or more, not " + std::to_string(v));
      return;
    }
    *out = v;
  }

  // Decodes into a new vector and then replaces *out, so a list given again, say after a merge,
  // overrides the earlier one and is not appended to it. Null empties the list; a value of another
  // kind leaves it unchanged.
  template <class T, class Elem>
  void List(NodeId id, std::vector<T>* out, std::string_view type, Elem elem) {
    if (!Enter()) return;
    const NodeId n = doc_.Resolve(id);
    const yaml::Node& node = doc_.node(n);
    if (node.kind == Kind::kScalar && doc_.IsNull(n)) return out->clear();
    if (node.kind != Kind::kSequence) return TypeError(n, type);
    std::vector<T> items;
    for (NodeId child : doc_.Children(n)) {
      T item{};
      const size_t mark = path_.size();
      // The index goes into the path while the element is decoded, so an unknown key in the first
      // S3 key is reported as "s3.key[0].colour". Cutting back to mark restores the path for the
      // next element.
      path_ += "[" + std::to_string(items.size()) + "]";
      elem(child, &item);
      path_.resize(mark);
      // An element that failed to decode is added as well, which keeps the indexes in later paths
      // equal to the positions in the document.
      items.push_back(std::move(item));
    }
    *out = std::move(items);
  }

  // A record: null resets it, a mapping sets the fields it names.
  template <class T, class Field>
  void Record(NodeId id, T* out, std::string_view type, Field field) {
    // A mapping does not clear *out first: fields it does not name keep their defaults or what a
    // merged mapping set. The callback gets each value node unresolved, and the method it calls
    // resolves the alias.
    if (!Enter()) return;
    const NodeId n = doc_.Resolve(id);
    const yaml::Node& node = doc_.node(n);
    if (node.kind == Kind::kScalar && doc_.IsNull(n)) return void(*out = T{});
    if (node.kind != Kind::kMapping) return TypeError(n, type);
    Pairs(n, field, 0);
  }

  // Merged mappings first, so that the mapping's own keys override them.
  template <class Field>
  void Pairs(NodeId map, Field& field, int depth) {
    // The record itself is depth 0 and each merge adds one, so depth 100 is still read and 101 is
    // fatal.
    if (depth > kMaxMergeDepth) return Fatal(map, "merge keys nested too deeply");
    const auto kids = doc_.Children(map);
    // Children alternate key and value, hence the steps of two. This first pass applies every
    // merge key, even one written last in the mapping.
    for (size_t i = 0; i + 1 < kids.size(); i += 2) {
      if (doc_.IsMergeKey(kids[i])) Merge(kids[i + 1], field, depth);
    }
    for (size_t i = 0; i + 1 < kids.size(); i += 2) {
      if (doc_.IsMergeKey(kids[i])) continue;
      // Each pair costs a visit here besides the one its value costs, so keys nobody knows count
      // against the limit too.
      if (!Enter()) return;
      const NodeId key = doc_.Resolve(kids[i]);
      // A key that is itself a list or mapping is skipped without being reported as unknown.
      if (doc_.node(key).kind != Kind::kScalar) continue;
      const size_t mark = path_.size();
      if (!path_.empty()) path_ += '.';
      path_ += doc_.Text(key);
      // The line is that of the key as written here, not of an anchor it may refer to. It is not
      // restored after nested keys, so a callback may use it only before decoding the value or
      // after a value that has no keys of its own.
      key_line_ = static_cast<int>(doc_.node(kids[i]).line);
      field(doc_.Text(key), kids[i + 1]);
      path_.resize(mark);
    }
  }

  template <class Field>
  void Merge(NodeId value, Field& field, int depth) {
    if (!Enter()) return;
    // Merged keys run through the same callback with the same path, so an unknown key in a merged
    // mapping is reported as if it stood in the record itself.
    const NodeId v = doc_.Resolve(value);
    const char* kWantMap = "map merge requires map or sequence of maps as the value";
    if (doc_.node(v).kind == Kind::kMapping) return Pairs(v, field, depth + 1);
    if (doc_.node(v).kind != Kind::kSequence) return Fatal(v, kWantMap);
    // Earlier mappings of the list take precedence, so they go last.
    const auto kids = doc_.Children(v);
    // For [*a, *b], b is applied first and a second, so a field set by both ends with the value
    // from a. A list inside the list is refused.
    for (size_t i = kids.size(); i-- > 0;) {
      if (!Enter()) return;
      const NodeId m = doc_.Resolve(kids[i]);
      if (doc_.node(m).kind != Kind::kMapping) return Fatal(m, kWantMap);
      Pairs(m, field, depth + 1);
    }
  }

  void Strings(NodeId id, std::vector<std::string>* out) {
    // A null element becomes an empty string and keeps its place.
    List(id, out, "[]string", [&](NodeId v, std::string* s) { Text(v, s); });
  }

  void S3(NodeId id, S3Section* out) {
    Record(id, out, "S3", [&](std::string_view k, NodeId v) {
      if (k == "bucket") {
        Text(v, &out->Bucket);
      } else if (k == "region") {
        Text(v, &out->Region);
      } else if (k == "cron") {
        Text(v, &out->Cron);
      } else if (k == "select") {
        // Unlike the other yes/no settings, absent or null means yes.
        const NodeId n = doc_.Resolve(v);
        // Null has to be caught before Bool, which would turn it into false.
        if (doc_.node(n).kind == Kind::kScalar && doc_.IsNull(n)) {
          out->Select = true;
        } else {
          Bool(v, &out->Select);
        }
      } else if (k == "key") {
        List(v, &out->Key, "[]S3Key", [&](NodeId e, S3Key* key) { S3KeyRecord(e, key); });
      } else {
        Unknown();
      }
    });
  }

  void S3KeyRecord(NodeId id, S3Key* out) {
    Record(id, out, "S3Key", [&](std::string_view k, NodeId v) {
      if (k == "folder") {
        Text(v, &out->Folder);
      } else if (k == "name") {
        Text(v, &out->Name);
      } else if (k == "field_delimiter") {
        Text(v, &out->FDelimiter);
      } else if (k == "record_delimiter") {
        Text(v, &out->RDelimiter);
      } else if (k == "targets") {
        Targets(v, &out->Targets);
      } else {
        Unknown();
      }
    });
  }

  void Netbox(NodeId id, NetboxSection* out) {
    // Kept apart because key_line_ has moved on to later keys by the time the cursor check below
    // runs.
    int cursor_line = 0;
    Record(id, out, "Netbox", [&](std::string_view k, NodeId v) {
      if (k == "fqdn") {
        Text(v, &out->Fqdn);
      } else if (k == "cron") {
        Text(v, &out->Cron);
      } else if (k == "ssl") {
        Bool(v, &out->Ssl);
      } else if (k == "accept_self_signed_cert") {
        Bool(v, &out->AcceptSelfSigned);
      } else if (k == "token") {
        Text(v, &out->Token);
      } else if (k == "active") {
        Bool(v, &out->Active);
      } else if (k == "region") {
        Text(v, &out->Region);
      } else if (k == "page_size") {
        Count(v, &out->PageSize, "page_size");
      } else if (k == "fields") {
        Bool(v, &out->Fields);
      } else if (k == "filters") {
        Filters(v, &out->Filters);
      } else if (k == "labels") {
        // labels can be decoded twice, from a merged mapping and from the section's own key.
        // Without the clear, lines of the first list would be taken for those of the second.
        label_lines_.clear();
        List(v, &out->Labels, "[]NetboxLabel", [&](NodeId e, NetboxLabel* label) {
          // Noted before Record runs, so an element of the wrong kind has a line too. For an alias
          // it is the line of the mapping it refers to.
          label_lines_.push_back(static_cast<int>(doc_.node(doc_.Resolve(e)).line));
          Record(e, label, "NetboxLabel", [&](std::string_view lk, NodeId lv) {
            if (lk == "name") {
              Text(lv, &label->Name);
            } else if (lk == "field") {
              Text(lv, &label->Field);
            } else {
              Unknown();
            }
          });
        });
        // Runs at each occurrence of the key, so a bad list in a merged mapping fails the load
        // even if the section's own labels override it.
        CheckLabels(out->Labels);
      } else if (k == "address") {
        Text(v, &out->Address);
        const std::string& a = out->Address;
        // An empty or null address passes; the four words are compared with regard to case.
        if (!a.empty() && a != "primary" && a != "primary4" && a != "primary6" && a != "oob") {
          Refuse(key_line_, "netbox.address: \"" + a + "\" is not one of primary, primary4, primary6, oob");
        }
      } else if (k == "parallel") {
        Count(v, &out->Parallel, "parallel");
      } else if (k == "cursor") {
        Bool(v, &out->Cursor);
        cursor_line = key_line_;
      } else if (k == "key") {
        List(v, &out->Key, "[]NetboxKey", [&](NodeId e, NetboxKey* key) { NetboxKeyRecord(e, key); });
      } else {
        Unknown();
      }
    });
    // Checked once the section is whole: "status" is ours only with active.
    if (out->Active && status_filter_line_ > 0) {
      Refuse(status_filter_line_, "netbox.filters: \"status\" is sent by the service itself with netbox.active: yes");
    }
    // Cursor pages are asked for by size; without one the server's offset
    // pages would come silently.
    if (out->Cursor && out->PageSize == 0) Refuse(cursor_line, "cursor needs a page_size above 0");
  }

  // Only records the problem: decoding goes on, so one load can report several, but Decode then
  // fails.
  void Refuse(int line, const std::string& why) { errors_.push_back("line " + std::to_string(line) + ": " + why); }

  // A mapping of NetBox filter names to a text or a list of texts; a name
  // given again replaces the earlier one, null sends nothing.
  void Filters(NodeId id, std::vector<NetboxFilter>* out) {
    // The vector itself is the record here, so null empties all filters and merge keys work as in
    // other sections, name by name.
    Record(id, out, "map[string][]string", [&](std::string_view k, NodeId v) {
      NetboxFilter filter{std::string(k), {}};
      const NodeId n = doc_.Resolve(v);
      // The kind is read from the resolved node, so an aliased list works. A mapping goes to Text
      // on purpose, which reports it as a type error.
      if (doc_.node(n).kind == Kind::kSequence) {
        Strings(v, &filter.Values);
      } else if (doc_.node(n).kind != Kind::kScalar || !doc_.IsNull(n)) {
        Text(v, &filter.Values.emplace_back());
      }
      // Removing the old entry and adding the new one at the end leaves one entry per name. With
      // null the new entry has no values, yet it still displaces one that a merged mapping set.
      std::erase_if(*out, [&](const NetboxFilter& f) { return f.Name == filter.Name; });
      const char* why = FilterNameRefused(filter.Name);
      if (why != nullptr) Refuse(key_line_, "netbox.filters: \"" + filter.Name + "\" " + why);
      if (filter.Name == "status") status_filter_line_ = key_line_;
      out->push_back(std::move(filter));
    });
  }

  // Why a filter name cannot be sent, or nullptr. The parameters the service
  // sends itself, and those that change paging or what a page holds, would
  // clash with the walk or the decoding.
  static const char* FilterNameRefused(std::string_view name) {
    // The form is checked first, so the reserved names below are compared only with plain text. A
    // name such as site_id passes all the checks.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return text::IsAlnumAscii(c) || c == '_';
    });
    if (!plain) return "is not a filter name (letters, digits and _ only)";
    if (name == "region") return "is sent by the service itself: set netbox.region";
    if (name == "limit") return "is sent by the service itself: set netbox.page_size";
    if (name == "fields" || name == "exclude") return "is sent by the service itself: set netbox.fields";
    if (name == "offset" || name == "start" || name == "cursor") return "is sent by the service itself while it walks the pages";
    if (name == "brief" || name == "format") return "changes the pages the service reads and cannot be set";
    return nullptr;
  }

  // Prometheus label names; of those starting with "__" only the ones that
  // steer the scrape.
  static bool LabelNameAllowed(std::string_view name) {
    // The first character is tested apart because the check below accepts digits anywhere.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    if (!std::all_of(name.begin(), name.end(), [](char c) { return text::IsAlnumAscii(c) || c == '_'; })) return false;
    // "_env" passes here. "__address__" goes on and is refused, and so is a bare "__param_", while
    // "__param_module" is allowed.
    if (!name.starts_with("__")) return true;
    return name == "__scheme__" || name == "__metrics_path__" ||
           (name.starts_with("__param_") && name.size() > std::string_view("__param_").size());
  }

  // Member names joined by full stops.
  static bool FieldPathValid(std::string_view field) {
    size_t start = 0;
    for (;;) {
      const size_t dot = field.find('.', start);
      // With no further full stop the part runs to the end of the text. For "site.slug" the parts
      // are "site" and "slug"; for "site." the second part is empty, which refuses the path, as do
      // "", ".a" and "a..b".
      const std::string_view part = field.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (part.empty() ||
          !std::all_of(part.begin(), part.end(), [](char c) { return text::IsAlnumAscii(c) || c == '_' || c == '-'; }))
        return false;
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  }

  // REQUIRES: label_lines_ holds the line of each of labels.
  void CheckLabels(const std::vector<NetboxLabel>& labels) {
    assert(label_lines_.size() == labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
      const int line = label_lines_[i];  // one per element, in order
      const NetboxLabel& l = labels[i];
      if (!LabelNameAllowed(l.Name)) {
        Refuse(line, "netbox.labels: \"" + l.Name +
                         "\" is not a label name (letters, digits and _, not first a digit; of names starting "
                         "with __ only __scheme__, __metrics_path__ and __param_<name>)");
      }
      if (!FieldPathValid(l.Field)) {
        Refuse(line, "netbox.labels: the field \"" + l.Field + "\" of \"" + l.Name +
                         "\" is not a path of member names (site.slug, custom_fields.owner, tags)");
      }
      // Each label is compared with those before it, so each pair is met once and the problem is
      // reported at the later label's line.
      for (size_t j = 0; j < i; ++j) {
        if (labels[j].Name == l.Name) Refuse(line, "netbox.labels: \"" + l.Name + "\" is given twice");
        // Members match without regard to case, so the fields compare so.
        const std::string a = text::LowerAscii(labels[j].Field), b = text::LowerAscii(l.Field);
        // Tries the pair both ways, since either label may come first. With "custom_fields" and
        // "custom_fields.env", the second starts with "custom_fields." and is refused. The added
        // full stop lets "site" stand beside "site_group", and two labels may share one identical
        // field.
        for (const auto& [whole, part] : {std::pair{&labels[j], &l}, std::pair{&l, &labels[j]}}) {
          const std::string& w = whole == &l ? b : a;
          const std::string& p = whole == &l ? a : b;
          if (p.starts_with(w + ".")) {
            Refuse(line, "netbox.labels: the field \"" + whole->Field + "\" holds the field \"" + part->Field +
                             "\": take one of them");
          }
        }
      }
    }
  }

  void NetboxKeyRecord(NodeId id, NetboxKey* out) {
    Record(id, out, "NetboxKey", [&](std::string_view k, NodeId v) {
      if (k == "models") {
        Strings(v, &out->Models);
      } else if (k == "targets") {
        Targets(v, &out->Targets);
      } else {
        Unknown();
      }
    });
  }

  // Shared by the S3 and NetBox keys; path_ tells them apart, as in "s3.key[0].targets[1]" and
  // "netbox.key[0].targets[1]".
  void Targets(NodeId id, std::vector<TargetFile>* out) {
    List(id, out, "[]TargetFile", [&](NodeId e, TargetFile* t) {
      Record(e, t, "TargetFile", [&](std::string_view k, NodeId v) {
        if (k == "name") {
          Text(v, &t->Name);
        } else if (k == "path") {
          Text(v, &t->Path);
        } else if (k == "endpoints") {
          List(v, &t->Endpoints, "[]Endpoint", [&](NodeId ee, Endpoint* ep) { EndpointRecord(ee, ep); });
        } else {
          Unknown();
        }
      });
    });
  }

  void EndpointRecord(NodeId id, Endpoint* out) {
    Record(id, out, "Endpoint", [&](std::string_view k, NodeId v) {
      if (k == "prefix") {
        Affix(v, &out->Prefix);
      } else if (k == "suffix") {
        Affix(v, &out->Suffix);
      } else if (k == "labels") {
        // Being a list, these labels replace those of a merged endpoint; the two sets are not
        // joined.
        List(v, &out->Labels, "[]EndpointLabel", [&](NodeId e, EndpointLabel* label) {
          Record(e, label, "EndpointLabel", [&](std::string_view lk, NodeId lv) {
            if (lk == "name") {
              Text(lv, &label->Name);
            } else if (lk == "value") {
              Text(lv, &label->Value);
            } else {
              Unknown();
            }
          });
        });
      } else {
        Unknown();
      }
    });
  }

  // Being a record, an affix is filled field by field. If a merged endpoint sets prefix.v4 and the
  // endpoint itself sets only prefix.v6, both remain.
  void Affix(NodeId id, AddressAffix* out) {
    Record(id, out, "AddressAffix", [&](std::string_view k, NodeId v) {
      if (k == "v4") {
        Text(v, &out->V4);
      } else if (k == "v6") {
        Text(v, &out->V6);
      } else {
        Unknown();
      }
    });
  }

  void Metrics(NodeId id, MetricsSection* out) {
    Record(id, out, "Metrics", [&](std::string_view k, NodeId v) {
      if (k == "listen") {
        Text(v, &out->Listen);
      } else if (k == "http_sd") {
        Bool(v, &out->HttpSd);
      } else if (k == "web_config") {
        Text(v, &out->WebConfig);
      } else {
        Unknown();
      }
    });
  }

  // The key being decoded: its path from the root and its line.
  void Unknown() {
    // Pairs has already added the key to path_, so the entry names it in full, such as
    // "s3.buckett". The value is not walked, so a whole unknown section gives one entry.
    if (unknown_) unknown_->push_back({path_, key_line_});
  }

  std::vector<UnknownKey>* unknown_;
  std::string path_;
  int key_line_ = 0;
  const yaml::Document& doc_;
  const size_t visit_limit_;
  const size_t byte_limit_;
  size_t visits_ = 0;
  size_t bytes_ = 0;
  std::vector<std::string> errors_;
  Error fatal_;
  std::vector<int> label_lines_;  // of netbox.labels' elements
  // Set by Filters and read at the end of Netbox.
  int status_filter_line_ = 0;
};

}  // namespace

Result<Config> DecodeConfig(std::string_view text, std::vector<UnknownKey>* unknown) {
  Result<Config> result;
  Result<yaml::Document> doc = yaml::Parse(text);
  if (!doc.ok()) {
    // A text that is not YAML returns here, with *unknown left as the caller had it.
    result.error = doc.error;
    return result;
  }
  Config config;
  std::vector<UnknownKey> found;
  result.error = Decoder(doc.value, &found).Decode(&config);
  // Handed over even when decoding failed, with the keys found up to that point. It replaces what
  // the caller's vector held.
  if (unknown) *unknown = std::move(found);
  // After an error the value stays a default Config, so a half-decoded one never reaches the
  // caller.
  if (result.ok()) result.value = std::move(config);
  return result;
}

Result<Config> NewConfig(const std::string& path, std::vector<UnknownKey>* unknown) {
  // The operator's own file may come through a pipe (-config /dev/stdin).
  Result<std::string> text = io::ReadFile(path, kMaxConfigBytes, io::IfMissing::kFail, io::NotRegular::kRead);
  // A read error is returned as it is, and *unknown is not touched.
  if (!text.ok()) return text.error;
  return DecodeConfig(text.value, unknown);
}

}  // namespace sdsync
