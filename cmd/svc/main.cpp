// Entry point: log format, command line, configuration, then the service
// runs until a signal ends it; this thread then makes the reloads that
// SIGHUP asks for.
#include <signal.h>
#include <sys/resource.h>

#include "cmd/svc/cli.h"
#include "cmd/svc/reload.h"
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
  Result<Config> config = LoadConfig(cli.value.config_path, &unknown);
  if (!config.ok()) PlainFatal(config.error.message());

  cron::Scheduler scheduler;
  stop(scheduler);
  // Lives as long as the process: main never returns.
  Service service{cli.value.config_path, std::move(config.value), DefaultSources(), nullptr, nullptr};
  Result<std::unique_ptr<metrics::Endpoint>> endpoint =
      StartMetrics(service.config, service.sources, scheduler.zone());
  if (!endpoint.ok()) LogFatal(endpoint.error);
  service.endpoint = std::move(endpoint.value);
  telemetry::ConfigUnknownKeys(unknown.size());
  service.scheduled = start(scheduler, cli.value.debug, service.config, service.sources);
  LogInfo("Application started");
  scheduler.Launch();
  // A SIGHUP during start-up was kept and is taken here.
  for (;;) {
    WaitForHangup();
    Reload(service, scheduler);
  }
}
