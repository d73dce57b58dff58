// The NetBox inventory job: both lists fetched whole, then each key's
// models picked out, in order, into the key's target files.
#include "netbox_exporter/netbox_exporter.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <deque>
#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "netbox_exporter/netbox_exporter_internal.h"
#include "platform/log/log.h"
#include "platform/text/ascii.h"
#include "targets/target_lock.h"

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
    PagePool pool(DecodeOptionsOf(config.Netbox));
    data.push_back(GetNetboxEntities("hardware", config, nullptr, &pool));
    if (!EndsTheRun(data.back().error)) data.push_back(GetNetboxEntities("vm", config, nullptr, &pool));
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

namespace {

using ByModel = std::unordered_map<std::string_view, std::vector<const OneEntity*>>;

// Files of one key, written, and what they logged meanwhile.
struct KeyFiles {
  std::vector<FileWrite> files;
  HeldLog log;
};

// Builds key's records from its models, in order, and writes its files.
std::vector<FileWrite> WriteKey(const NetboxKey& key, const ByModel& by_model,
                                const std::vector<Result<Entities>>& data, ExtraLabels& extra) {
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
  std::vector<FileWrite> files;
  for (const TargetFile& file : key.Targets) files.push_back(CreateTargetFile(records, file, &extra));
  extra.values.clear();
  return files;
}

// Keys whose files are all different files may be written at the same time;
// a file named twice must end with its last key's content.
bool EachFileOnce(const std::vector<NetboxKey>& keys) {
  std::unordered_set<std::string> seen;
  for (const NetboxKey& key : keys)
    for (const TargetFile& file : key.Targets)
      if (!seen.insert(targets::FileKey(TargetFilePath(file))).second) return false;
  return true;
}

// Keys written at once: at most kKeyWriters, and more than one only while
// their target entries (records times endpoints of the key's largest file,
// about 220 bytes of content each) stay within kEntriesAtOnce, as each key
// holds its records and one file's content until it is done.
constexpr size_t kKeyWriters = 8;
constexpr size_t kEntriesAtOnce = 250000;

size_t EntriesOf(const NetboxKey& key, const ByModel& by_model) {
  size_t records = 0, endpoints = 1;
  for (const std::string& model : key.Models)
    if (const auto found = by_model.find(model); found != by_model.end()) records += found->second.size();
  for (const TargetFile& file : key.Targets) endpoints = std::max(endpoints, file.Endpoints.size());
  return records * endpoints;
}

}  // namespace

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
  RunOutcome outcome;
  const std::vector<NetboxKey>& keys = config.Netbox.Key;
  if (!complete) {
    // A partial inventory would silently drop targets: keep the last files.
    outcome.Keep();
    for (const NetboxKey& key : keys)
      for (const TargetFile& file : key.Targets) LogTargetsKept(file);
    return outcome;
  }
  // What the pages took goes back to the system before the files take theirs.
  malloc_trim(0);
  // The entities of each model in page order, devices first: each key picks
  // its models out of this instead of scanning every entity per model.
  ByModel by_model;
  for (const Result<Entities>& kind : data)
    for (const OneEntity& e : kind.value) by_model[e.Model].push_back(&e);
  // The labels of netbox.labels, beside the records: nothing without them.
  ExtraLabels extra;
  for (const NetboxLabel& label : config.Netbox.Labels) extra.names.push_back(label.Name);
  const size_t writers = std::min(kKeyWriters, size_t{std::max(1u, std::thread::hardware_concurrency())});
  if (writers <= 1 || keys.size() <= 1 || !EachFileOnce(keys)) {
    for (const NetboxKey& key : keys)
      for (FileWrite& w : WriteKey(key, by_model, data, extra)) outcome.Add(std::move(w));
    return outcome;
  }
  // Writing a file costs about what encoding it does: keys go to several
  // threads, and their entries and outcomes are taken in key order.
  struct Running {
    std::future<KeyFiles> files;
    size_t entries;
  };
  std::deque<Running> running;
  size_t next = 0, entries = 0;
  const auto start = [&] {
    const NetboxKey& key = keys[next++];
    const size_t n = EntriesOf(key, by_model);
    entries += n;
    running.push_back({std::async(std::launch::async,
                                  [&by_model, &data, k = &key, names = extra.names]() mutable {
                                    KeyFiles out;
                                    HoldLog hold(out.log);
                                    ContentBuffer own;
                                    ExtraLabels mine{std::move(names), {}};
                                    out.files = WriteKey(*k, by_model, data, mine);
                                    return out;
                                  }),
                       n});
  };
  const auto room = [&] {
    return next < keys.size() &&
           (running.empty() ||
            (running.size() < writers && entries + EntriesOf(keys[next], by_model) <= kEntriesAtOnce));
  };
  while (room()) start();
  while (!running.empty()) {
    KeyFiles done = running.front().files.get();
    entries -= running.front().entries;
    running.pop_front();
    while (room()) start();
    done.log.Write();
    for (FileWrite& w : done.files) outcome.Add(std::move(w));
  }
  return outcome;
}

}  // namespace netbox
}  // namespace sdsync
