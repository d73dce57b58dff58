// A reload is all or nothing: everything that can refuse it (the file, the
// new metrics address) is tried before anything running is changed.
#include "cmd/svc/reload.h"

#include <utility>

#include "cmd/svc/cli.h"
#include "platform/log/log.h"
#include "telemetry/telemetry.h"

namespace sdsync {

Result<Config> LoadConfig(const std::string& path, std::vector<UnknownKey>* unknown) {
  Result<Config> config = NewConfig(path, unknown);
  if (!config.ok()) return config;
  LogDebug("Configuration file: ", path);
  for (const UnknownKey& key : *unknown) {
    LogDebug("Unknown configuration key: ", key.path, " line ", std::to_string(key.line));
  }
  return config;
}

namespace {

Result<Config> ReadAgain(const std::string& path, std::vector<UnknownKey>* unknown) {
  if (Error e = ValidateConfigPath(path)) return e;
  return LoadConfig(path, unknown);
}

void Refuse(const Service& service, const Error& reason) {
  telemetry::ConfigLoaded(false);
  LogError("Reload refused: ", service.config_path, " ", reason.message());
}

}  // namespace

void Reload(Service& service, cron::Scheduler& scheduler) {
  std::vector<UnknownKey> unknown;
  Result<Config> next = ReadAgain(service.config_path, &unknown);
  if (!next.ok()) return Refuse(service, next.error);
  // Also when a failed move left no endpoint behind.
  const bool move_endpoint = next.value.Metrics.Listen != service.config.Metrics.Listen ||
                             (!service.endpoint && !next.value.Metrics.Listen.empty());
  std::unique_ptr<metrics::Endpoint> endpoint;
  const MetricsSection& metrics = next.value.Metrics;
  const bool renew = metrics != service.config.Metrics || !metrics.WebConfig.empty() || metrics.HttpSd;
  if (!move_endpoint && service.endpoint && renew) {
    // Same address: the web configuration read again and the served names
    // replaced in place, or nothing changed.
    if (Error e = ReloadMetrics(next.value, service.sources, *service.endpoint)) return Refuse(service, e);
  } else if (move_endpoint || metrics.Listen.empty()) {
    // Before the retry below may close the old endpoint: reopening it would
    // read this same web configuration again.
    if (!metrics.Listen.empty()) {
      if (Result<std::shared_ptr<const metrics::WebConfig>> web = LoadWeb(next.value); !web.ok()) {
        return Refuse(service, web.error);
      }
    }
    // Recording starts with the first address; the counters of a source
    // then begin at this reload.
    if (!metrics.Listen.empty() && !telemetry::Enabled()) {
      telemetry::Enable(SourceInfos(service.config, service.sources, scheduler.zone()));
    }
    Result<std::unique_ptr<metrics::Endpoint>> started = StartEndpoint(next.value);
    bool closed_old = false;
    if (!started.ok() && service.endpoint && !metrics.Listen.empty()) {
      // The new address may overlap the old one's (the same port on
      // another interface).
      service.endpoint.reset();
      closed_old = true;
      started = StartEndpoint(next.value);
    }
    Error error = started.error;
    if (!error && started.value) error = ReloadMetrics(next.value, service.sources, *started.value);
    if (error) {
      if (closed_old) {
        Result<std::unique_ptr<metrics::Endpoint>> old = StartEndpoint(service.config);
        if (old.ok()) {
          service.endpoint = std::move(old.value);
        } else {
          LogError(old.error);
        }
      }
      return Refuse(service, error);
    }
    endpoint = std::move(started.value);
  }
  ReloadSources(*service.scheduled, scheduler, next.value);
  if (move_endpoint) service.endpoint = std::move(endpoint);
  telemetry::Reconfigure(SourceInfos(next.value, service.sources, scheduler.zone()));
  telemetry::ConfigLoaded(true);
  telemetry::ConfigUnknownKeys(unknown.size());
  service.config = std::move(next.value);
  LogInfo("Configuration reloaded: ", service.config_path);
}

}  // namespace sdsync
