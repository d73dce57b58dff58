// Entry point: log format, command line, configuration, then the service
// idles until a signal ends it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "cmd/svc/cli.h"
#include "cmd/svc/start.h"
#include "cmd/svc/stop.h"
#include "config/config.h"
#include "platform/cron/scheduler.h"
#include "platform/log/log.h"

int main(int argc, char** argv) {
  using namespace sdsync;
  // Under a file-size limit a write then fails with EFBIG, which is logged,
  // instead of the signal killing the process.
  signal(SIGXFSZ, SIG_IGN);
  // A run holds a few descriptors per request at a time, and a host's soft
  // limit (often 1,024) is no measure of what the service may need: use all
  // the hard limit allows.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  // The structured log needs no set-up: JSON lines on standard error at info.
  Result<CommandLine> cli = ParseFlags(argc, argv);
  if (cli.value.exit_status >= 0) return cli.value.exit_status;
  if (!cli.ok()) PlainFatal(cli.error.message());
  SetDebugLogging(cli.value.debug);
  std::vector<UnknownKey> unknown;
  Result<Config> config = NewConfig(cli.value.config_path, &unknown);
  if (!config.ok()) PlainFatal(config.error.message());
  LogDebug("Configuration file: ", cli.value.config_path);
  for (const UnknownKey& key : unknown) {
    LogDebug("Unknown configuration key: ", key.path, " line ", std::to_string(key.line));
  }

  cron::Scheduler scheduler;
  stop(scheduler);
  const std::vector<InventorySource> sources = DefaultSources();
  // Lives as long as the process: main never returns.
  Result<std::unique_ptr<metrics::Endpoint>> endpoint = StartMetrics(config.value, sources, scheduler.zone());
  if (!endpoint.ok()) LogFatal(endpoint.error);
  start(scheduler, cli.value.debug, config.value, sources);
  LogInfo("Application started");
  scheduler.Launch();
  for (;;) pause();
}
