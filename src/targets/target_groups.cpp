// Group building and encoding. Every group of one endpoint has the same keys
// in the same order, so each endpoint's group text is laid out once, with
// holes for the record's values; a size pass then a fill pass make the
// content in one buffer.
#include "targets/target_groups.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "platform/ip/ip.h"
#include "platform/json/escape.h"
#include "platform/log/log.h"
#include "platform/memory/memory.h"
#include "platform/text/cut.h"

namespace sdsync::targets {
namespace {

constexpr std::string_view kInvalidAddress = "Invalid IP Address: ";
constexpr std::string_view kLabelUnset = "Endpoint label defined but not set for target: ";

// kExtra: one of the record's extra labels, Piece::extra naming which.
enum Slot : uint8_t { kIP, kName, kZone, kNotificationType, kTarget, kExtra, kNoSlot };

// Literal text followed by one of the record's values (none for the last).
struct Piece {
  std::string text;
  Slot slot;
  uint32_t extra = 0;
};

struct GroupLayout {
  std::vector<Piece> pieces;
  size_t literal_size = 0;
  size_t uses[kTarget] = {};  // how many label values each record field fills
  std::vector<uint32_t> extras;  // the extra labels that made it into the groups
  size_t unset_labels = 0;
  // Escaped affixes without their quotes; [0] for class 4, [1] for class 6.
  std::string prefix[2];
  std::string suffix[2];
};

std::string EscapedInner(std::string_view s) {
  std::string quoted;
  json::AppendString(quoted, s);
  return quoted.substr(1, quoted.size() - 2);
}

GroupLayout LayOut(const Endpoint& endpoint, const std::vector<std::string>& extra_names) {
  struct Label {
    std::string_view key;
    Slot slot;
    std::string_view value;
    uint32_t extra = 0;
  };
  std::vector<Label> labels = {
      {"target_ip", kIP, {}}, {"name", kName, {}}, {"zone", kZone, {}}, {"notificationtype", kNotificationType, {}}};
  for (size_t i = 0; i < extra_names.size(); ++i) {
    const std::string_view key = extra_names[i];
    // The four fields keep their place.
    if (std::none_of(labels.begin(), labels.end(), [&](const Label& x) { return x.key == key; }))
      labels.push_back({key, kExtra, {}, static_cast<uint32_t>(i)});
  }
  GroupLayout g;
  for (const EndpointLabel& l : endpoint.Labels) {
    if (l.Name.empty() || l.Value.empty()) {
      ++g.unset_labels;
      continue;
    }
    auto it = std::find_if(labels.begin(), labels.end(), [&](const Label& x) { return x.key == l.Name; });
    if (it == labels.end()) {
      labels.push_back({l.Name, kNoSlot, l.Value});
    } else {
      it->slot = kNoSlot;
      it->value = l.Value;
    }
  }
  // string_view compares as unsigned bytes.
  std::sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.key < b.key; });

  std::string lit = "  {\n    \"labels\": {\n";
  for (size_t i = 0; i < labels.size(); ++i) {
    lit += "      ";
    json::AppendString(lit, labels[i].key);
    lit += ": ";
    const Slot slot = labels[i].slot;
    if (slot == kNoSlot) {
      json::AppendString(lit, labels[i].value);
    } else {
      if (slot == kExtra) {
        g.extras.push_back(labels[i].extra);
      } else {
        ++g.uses[slot];
      }
      // An address that passed the parser is plain ASCII with nothing to escape.
      if (slot == kIP) lit += '"';
      g.pieces.push_back({std::move(lit), slot, labels[i].extra});
      lit.clear();
      if (slot == kIP) lit += '"';
    }
    lit += i + 1 < labels.size() ? ",\n" : "\n";
  }
  lit += "    },\n    \"targets\": [\n      \"";
  g.pieces.push_back({std::move(lit), kTarget});
  g.pieces.push_back({"\"\n    ]\n  }", kNoSlot});
  for (const Piece& p : g.pieces) g.literal_size += p.text.size();
  // The address between the affixes is ASCII, so no UTF-8 sequence can span
  // an affix and the address: escaping the parts alone equals escaping the
  // joined target.
  g.prefix[0] = EscapedInner(endpoint.Prefix.V4);
  g.prefix[1] = EscapedInner(endpoint.Prefix.V6);
  g.suffix[0] = EscapedInner(endpoint.Suffix.V4);
  g.suffix[1] = EscapedInner(endpoint.Suffix.V6);
  return g;
}

}  // namespace

// The notation decides the family: an address written with colons, the
// IPv4-mapped "::ffff:1.2.3.4" included, is IPv6 and gets the IPv6 affixes,
// since "::ffff:1.2.3.4:9100" could not be split into host and port.
int ClassifyIP(std::string_view ip) {
  ip::Address address;
  if (!ip::Parse(ip, &address)) return 0;
  return address.form;
}

std::string EncodeTargetGroups(const std::vector<Labels>& records, const std::vector<Endpoint>& endpoints,
                               EncodeCounts* counts, const ExtraLabels* extra) {
  std::string out;
  EncodeTargetGroups(records, endpoints, out, counts, extra);
  return out;
}

void EncodeTargetGroups(const std::vector<Labels>& records, const std::vector<Endpoint>& endpoints,
                        std::string& out, EncodeCounts* counts, const ExtraLabels* extra) {
  out.clear();
  if (counts != nullptr) *counts = EncodeCounts();
  if (endpoints.empty()) {
    out = "null";
    return;
  }
  static const std::vector<std::string> kNoNames;
  const std::vector<std::string>& extra_names = extra != nullptr ? extra->names : kNoNames;
  // REQUIRES: a row of values per record.
  assert(extra_names.empty() || extra->values.size() == records.size() * extra_names.size());
  const auto row = [&](size_t r) { return extra->values.data() + r * extra_names.size(); };
  std::vector<GroupLayout> layouts;
  layouts.reserve(endpoints.size());
  for (const Endpoint& e : endpoints) layouts.push_back(LayOut(e, extra_names));

  // Size pass; also where the entries are logged, in record then endpoint order.
  std::vector<uint8_t> family(records.size());
  size_t groups = 0;
  size_t total = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    const Labels& rec = records[r];
    family[r] = static_cast<uint8_t>(ClassifyIP(rec.IP));
    if (family[r] == 0) {
      const std::string shown = text::CutForLog(rec.IP);
      for (size_t e = 0; e < layouts.size(); ++e) LogError(kInvalidAddress, shown);
      if (counts != nullptr) counts->invalid_addresses += layouts.size();
      continue;
    }
    const size_t field[kTarget] = {rec.IP.size(), json::EscapedSize(rec.Name), json::EscapedSize(rec.Zone),
                                   json::EscapedSize(rec.NotificationType)};
    const int affix = family[r] == 4 ? 0 : 1;
    for (const GroupLayout& g : layouts) {
      for (size_t k = 0; k < g.unset_labels; ++k) LogError(kLabelUnset, rec.IP);
      total += g.literal_size + g.prefix[affix].size() + rec.IP.size() + g.suffix[affix].size();
      for (int s = 0; s < kTarget; ++s) total += g.uses[s] * field[s];
      for (uint32_t x : g.extras) total += json::EscapedSize(row(r)[x]);
    }
    groups += layouts.size();
  }
  if (counts != nullptr) counts->groups = groups;
  if (groups == 0) {
    out = "null";
    return;
  }
  total += 2 + 2 * (groups - 1) + 2;

  out.reserve(total);
  // The content is the largest buffer of a run; see platform/memory.
  memory::PreferHugePages(out.data(), out.capacity());
  out += "[\n";
  bool first = true;
  for (size_t r = 0; r < records.size(); ++r) {
    if (family[r] == 0) continue;
    const Labels& rec = records[r];
    const int affix = family[r] == 4 ? 0 : 1;
    for (const GroupLayout& g : layouts) {
      if (!first) out += ",\n";
      first = false;
      for (const Piece& p : g.pieces) {
        out += p.text;
        switch (p.slot) {
          case kIP: out += rec.IP; break;
          case kName: json::AppendString(out, rec.Name); break;
          case kZone: json::AppendString(out, rec.Zone); break;
          case kNotificationType: json::AppendString(out, rec.NotificationType); break;
          case kTarget:
            out += g.prefix[affix];
            out += rec.IP;
            out += g.suffix[affix];
            break;
          case kExtra: json::AppendString(out, row(r)[p.extra]); break;
          case kNoSlot: break;
        }
      }
    }
  }
  out += "\n]";
  assert(out.size() == total);
}

}  // namespace sdsync::targets
