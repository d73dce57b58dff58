// The NetBox inventory job: both lists fetched whole, then each key's
// models picked out, in order, into the key's target files.
#include "netbox_exporter/netbox_exporter.h"

namespace sdsync {

std::string GetModelKey(std::string_view kind, const Device& device) {
  if (kind == "vm") return device.Platform.Name;
  return device.Type.Model;
}

Labels CreateLabelsListFromNetbox(const std::string& name, const std::string& zone, const std::string&,
                                  const std::string& ip, bool alerts) {
  Labels labels;
  labels.IP = ip.substr(0, ip.find('/'));
  labels.Name = name;
  labels.Zone = zone;
  labels.NotificationType = alerts ? "prod" : "stage";
  return labels;
}

std::vector<Entities> GetNetboxData(const Config& config, bool* complete) {
  std::vector<Entities> data;
  data.push_back(GetNetboxEntities("hardware", config, complete));
  data.push_back(GetNetboxEntities("vm", config, complete));
  return data;
}

void NetboxTargets(Config config) {
  bool complete = true;
  const std::vector<Entities> data = GetNetboxData(config, &complete);
  for (const NetboxKey& key : config.Netbox.Key) {
    // A partial inventory would silently drop targets: keep the last files.
    if (!complete) {
      for (const TargetFile& file : key.Targets) LogTargetsKept(file);
      continue;
    }
    std::vector<Labels> records;
    for (const std::string& model : key.Models)
      for (const Entities& entities : data)
        for (const OneEntity& e : entities)
          if (e.Model == model) records.push_back(CreateLabelsListFromNetbox(e.Name, e.Zone, e.Model, e.Ip, e.Alerts));
    for (const TargetFile& file : key.Targets) CreateTargetFile(records, file);
  }
}

}  // namespace sdsync
