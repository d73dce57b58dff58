// The NetBox inventory job: both lists fetched whole, then each key's
// models picked out, in order, into the key's target files.
#include "netbox_exporter/netbox_exporter.h"

#include <cassert>
#include <functional>
#include <atomic>
#include <future>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "netbox_exporter/netbox_exporter_internal.h"
#include "platform/log/log.h"
#include "platform/text/ascii.h"

namespace sdsync {
namespace netbox {

std::string GetModelKey(std::string_view kind, const Device& device) {
  if (kind == "vm") return device.Platform.Name;
  return device.Type.Model;
}

namespace {

// The label values of entity e, one of data's.
const text::CompactText* LabelRow(const std::vector<Result<Entities>>& data, const OneEntity* e, size_t labels) {
  for (const Result<Entities>& kind : data) {
    const Entities& list = kind.value;
    const std::less<const OneEntity*> before;
    if (!list.empty() && !before(e, list.data()) && before(e, list.data() + list.size()))
      return list.label_values.data() + static_cast<size_t>(e - list.data()) * labels;
  }
  assert(false);
  return nullptr;
}

}  // namespace

Labels CreateLabelsListFromNetbox(const std::string& name, const std::string& zone, const std::string&,
                                  const std::string& ip, bool alerts) {
  Labels labels;
  labels.IP = std::string_view(ip).substr(0, ip.find('/'));
  labels.Name = name;
  labels.Zone = zone;
  labels.NotificationType = alerts ? "prod" : "stage";
  return labels;
}

void AddEntities(std::string_view kind, GetDevices& page, size_t labels, Entities* entities) {
  for (Device& d : page.Results) {
    entities->push_back(OneEntity{std::move(d.Name), std::move(d.Site.Name), GetModelKey(kind, d),
                                  std::move(d.PrimaryIp.Ip), d.CustomFields.Alerts});
  }
  if (labels == 0) return;
  // REQUIRES: the decoder read the labels' fields (DecodeOptionsOf).
  assert(page.LabelValues.size() == page.Results.size() * labels);
  for (std::string& v : page.LabelValues) entities->label_values.emplace_back(v);
}

DecodeOptions DecodeOptionsOf(const NetboxSection& netbox) {
  DecodeOptions options;
  options.address = AddressMember(netbox);
  for (const NetboxLabel& label : netbox.Labels) options.label_fields.push_back(text::LowerAscii(label.Field));
  return options;
}

bool EndsTheRun(const Error& e) { return e && !e.Is(ErrorKind::kHttpStatus) && !e.Is(ErrorKind::kRefused); }

std::vector<Result<Entities>> GetNetboxData(const Config& config) {
  std::vector<Result<Entities>> data;
  if (config.Netbox.Parallel <= 1) {
    data.push_back(GetNetboxEntities("hardware", config));
    if (!EndsTheRun(data.back().error)) data.push_back(GetNetboxEntities("vm", config));
    return data;
  }
  // Both lists at once, the machines on a thread of their own; what the
  // devices' walk decides comes first, as when they are walked in turn.
  std::atomic<bool> stop{false};
  std::future<Result<Entities>> vm =
      std::async(std::launch::async, [&config, &stop] { return GetNetboxEntities("vm", config, &stop); });
  data.push_back(GetNetboxEntities("hardware", config));
  if (EndsTheRun(data.back().error)) {
    stop = true;
    vm.wait();
    return data;
  }
  data.push_back(vm.get());
  return data;
}

RunOutcome NetboxTargets(Config config) {
  ContentBuffer content;  // every file of the run is encoded into the same memory
  const std::vector<Result<Entities>> data = GetNetboxData(config);
  // Every request of the run is done; here the run decides what becomes of
  // the target files.
  bool complete = true;
  for (const Result<Entities>& kind : data) {
    if (EndsTheRun(kind.error)) return RunOutcome::Fatal(kind.error);
    if (kind.error) {
      LogError(kind.error.message());
      complete = false;
    }
  }
  // The entities of each model in page order, devices first: each key picks
  // its models out of this instead of scanning every entity per model.
  std::unordered_map<std::string_view, std::vector<const OneEntity*>> by_model;
  if (complete) {
    for (const Result<Entities>& kind : data)
      for (const OneEntity& e : kind.value) by_model[e.Model].push_back(&e);
  }
  // The labels of netbox.labels, beside the records: nothing without them.
  ExtraLabels extra;
  for (const NetboxLabel& label : config.Netbox.Labels) extra.names.push_back(label.Name);
  RunOutcome outcome;
  if (!complete) outcome.Keep();
  for (const NetboxKey& key : config.Netbox.Key) {
    // A partial inventory would silently drop targets: keep the last files.
    if (!complete) {
      for (const TargetFile& file : key.Targets) LogTargetsKept(file);
      continue;
    }
    std::vector<Labels> records;
    for (const std::string& model : key.Models) {
      const auto found = by_model.find(model);
      if (found == by_model.end()) continue;
      for (const OneEntity* e : found->second) {
        records.push_back(CreateLabelsListFromNetbox(e->Name, e->Zone, e->Model, e->Ip, e->Alerts));
        if (extra.names.empty()) continue;
        const text::CompactText* row = LabelRow(data, e, extra.names.size());
        extra.values.insert(extra.values.end(), row, row + extra.names.size());
      }
    }
    for (const TargetFile& file : key.Targets) outcome.Add(CreateTargetFile(records, file, &extra));
    extra.values.clear();
  }
  return outcome;
}

}  // namespace netbox
}  // namespace sdsync
