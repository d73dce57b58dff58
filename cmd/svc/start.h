// The inventory sources and what start-up and reloads do with them: each
// enabled source is scheduled under its cron setting and run once straight
// away; a reload does the same for the sources whose settings it changed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/cron/scheduler.h"
#include "platform/metrics/endpoint.h"
#include "platform/status/status.h"
#include "targets/targets.h"
#include "telemetry/telemetry.h"

namespace sdsync {

struct InventorySource {
  std::string name;
  // The setting that switches the source on, as written in the file.
  const std::string& (*enabling)(const Config&);
  const std::string& (*cron)(const Config&);
  std::function<RunOutcome(Config)> job;
  telemetry::Source id;
  // Whether the source's runs would do the same under both records (its
  // section is equal); null compares the whole records.
  bool (*same)(const Config&, const Config&) = nullptr;
};

// The executable's table: S3, then NetBox.
std::vector<InventorySource> DefaultSources();

// One run of source's job on this thread, and what follows from its
// outcome, in one place: the run and its files are recorded in telemetry,
// and a failed run's fatal entry is logged, which ends the process.
void RunSource(const InventorySource& source, Config config);

// job wrapped so that its runs never overlap: a call made while an earlier
// call is still running does not run job and logs, at error,
// "<name> run skipped: the previous run is still in progress". Copies of the
// result share one guard; job gets its own copy of the configuration.
std::function<void(const Config&)> OneRunAtATime(std::string name, std::function<void(Config)> job);

// The sources as scheduled: per row of the table its guard, its entry and
// the record its runs copy. Kept by start-up for the reloads.
struct ScheduledSources;

// For each enabled source in table order: registers a job that runs the
// source (RunSource) on its own copy of config at each firing (a rejected
// expression is logged at error as "<name> schedule: Invalid cron
// expression: ..." and leaves the source unscheduled), then runs it once on
// the calling thread. The run at start and the firings of one source share
// one guard, as OneRunAtATime's calls do; the sources do not wait for each other. With debug
// entries on, it tells which sources are on and, after the runs at start,
// what each schedule means ("NetBox schedule */5 * * * *: every 5 seconds,
// next <time>").
std::shared_ptr<ScheduledSources> start(cron::Scheduler& scheduler, bool debug, const Config& config,
                                        const std::vector<InventorySource>& sources);

// Takes next for the scheduled sources, on the thread that called start. A
// source switched off loses its entry; one switched on, or whose settings
// changed (see InventorySource::same), gets a new entry whose firings count
// from now, and one run at once on a thread of its own that waits for a run
// in progress to end (each run keeps the record it started with); the
// others keep their entries and firing times, and their later runs copy
// next. A run that waits when a newer reload comes is dropped for the newer
// one's. REQUIRES: called on the thread that called start.
void ReloadSources(ScheduledSources& scheduled, cron::Scheduler& scheduler, const Config& next);

// When config.Metrics.Listen is set: turns telemetry on for the enabled
// sources and serves the endpoint until the process ends, with the web
// configuration and, with http_sd, the target files of the enabled sources;
// else null. The error is the text of the fatal entry: an address that
// cannot be bound, a web configuration that cannot be used, two target files
// of one name served.
// Call it after stop (so its thread never takes SIGINT or SIGTERM) and
// before start (so the runs at start can be watched).
[[nodiscard]] Result<std::unique_ptr<metrics::Endpoint>> StartMetrics(const Config& config,
                                                                      const std::vector<InventorySource>& sources,
                                                                      const cron::Zone& zone);

// config's web configuration, read; null when none is set. The error reads
// "Failed to load web configuration: ...".
Result<std::shared_ptr<const metrics::WebConfig>> LoadWeb(const Config& config);

// The endpoint for config's metrics settings, the web configuration read
// (telemetry and served files untouched); null when no address is set. The
// error reads as StartMetrics's.
[[nodiscard]] Result<std::unique_ptr<metrics::Endpoint>> StartEndpoint(const Config& config);

// What telemetry is told of the enabled sources of config: each one's
// interval between two firings.
std::vector<telemetry::SourceInfo> SourceInfos(const Config& config, const std::vector<InventorySource>& sources,
                                               const cron::Zone& zone);

// A new configuration for a running endpoint: the web configuration read
// again and the served files' names replaced (serving is switched on only by
// a start). On an error nothing changed.
[[nodiscard]] Error ReloadMetrics(const Config& config, const std::vector<InventorySource>& sources,
                                  metrics::Endpoint& endpoint);

}  // namespace sdsync
