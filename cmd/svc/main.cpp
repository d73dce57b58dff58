// Entry point: log format, command line, configuration, then the service
// idles until a signal ends it.
#include <unistd.h>

#include "cmd/svc/start.h"
#include "cmd/svc/stop.h"
#include "config/config.h"
#include "platform/cron/scheduler.h"
#include "platform/flags/flags.h"
#include "platform/log/log.h"

int main(int argc, char** argv) {
  using namespace sdsync;
  // The structured log needs no set-up: JSON lines on standard error at info.
  flags::FlagSet& cli = flags::CommandLine();
  const bool* debug = cli.Bool("debug", false, "");

  Result<std::string> path = ParseFlags(cli, argc, argv);
  if (!path.ok()) PlainFatal(path.error.message());
  SetDebugLogging(*debug);
  std::vector<UnknownKey> unknown;
  Result<Config> config = NewConfig(path.value, &unknown);
  if (!config.ok()) PlainFatal(config.error.message());
  LogDebug("Configuration file: ", path.value);
  for (const UnknownKey& key : unknown) {
    LogDebug("Unknown configuration key: ", key.path, " line ", std::to_string(key.line));
  }

  cron::Scheduler scheduler;
  stop(scheduler);
  const std::vector<InventorySource> sources = DefaultSources();
  // Lives as long as the process: main never returns.
  std::unique_ptr<metrics::Endpoint> endpoint = StartMetrics(config.value, sources, scheduler.zone());
  start(scheduler, *debug, config.value, sources);
  LogInfo("Application started");
  scheduler.Launch();
  for (;;) pause();
}
