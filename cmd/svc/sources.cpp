// The inventory source table of the executable: S3 first, then NetBox.
#include "cmd/svc/start.h"
#include "netbox_exporter/netbox_exporter.h"
#include "s3exporter/s3exporter.h"

namespace sdsync {

// Row order is the order in which start schedules the sources and makes their first runs.
// ServedTargetFiles treats every id but kS3 as NetBox, so a third row needs a branch there.
std::vector<InventorySource> DefaultSources() {
  // An empty Bucket or Fqdn switches its source off. Without the spelled-out reference return
  // type, the lambdas would not convert to InventorySource's function pointers.
  return {
      {"S3", [](const Config& c) -> const std::string& { return c.S3.Bucket; },
       [](const Config& c) -> const std::string& { return c.S3.Cron; }, s3::S3Targets,
       telemetry::Source::kS3, [](const Config& a, const Config& b) { return a.S3 == b.S3; }},
      {"NetBox", [](const Config& c) -> const std::string& { return c.Netbox.Fqdn; },
       [](const Config& c) -> const std::string& { return c.Netbox.Cron; }, netbox::NetboxTargets,
       telemetry::Source::kNetbox, [](const Config& a, const Config& b) { return a.Netbox == b.Netbox; }},
  };
}

}  // namespace sdsync
