// Reading the configuration file again on SIGHUP: a file that reads and
// checks as at start-up replaces the running configuration, anything else is
// refused and the service goes on as it was.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/svc/start.h"
#include "config/config.h"
#include "platform/cron/scheduler.h"
#include "platform/metrics/endpoint.h"
#include "platform/status/status.h"

namespace sdsync {

// The configuration file read as start-up reads it; with -debug, the path
// and each unknown key are logged. unknown receives the unknown keys.
[[nodiscard]] Result<Config> LoadConfig(const std::string& path, std::vector<UnknownKey>* unknown);

// What start-up leaves running, which a reload changes.
struct Service {
  std::string config_path;
  Config config;
  std::vector<InventorySource> sources;
  std::unique_ptr<metrics::Endpoint> endpoint;
  std::shared_ptr<ScheduledSources> scheduled;
};

// Reads service.config_path again (the path check, the decoding and the
// metrics address as at start-up). Taken: the sources are reloaded
// (ReloadSources), the endpoint moves when the metrics settings changed,
// the unknown keys are counted again, "Configuration reloaded: <path>" is
// logged at info. Refused (a file that
// does not read, an address that cannot be bound): "Reload refused: <path>
// <reason>" at error, and nothing changes. The new endpoint is bound before
// the old one closes; when that fails the old one is closed and the new
// address tried again, and if that fails too the old one is bound again.
// Either way sdsync_config_last_reload_successful tells the outcome.
// Call it on the thread that called start (ReloadSources asserts it).
void Reload(Service& service, cron::Scheduler& scheduler);

}  // namespace sdsync
