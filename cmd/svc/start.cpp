// Registration and the runs at start. Scheduled runs copy the configuration
// from one snapshot taken here, so they never depend on the caller's record
// staying alive. Runs of one source never overlap, so an older run cannot
// finish last and overwrite a newer run's files, and a slow server cannot
// pile up threads.
#include "cmd/svc/start.h"

#include <atomic>
#include <memory>
#include <utility>

#include "platform/cron/fault.h"
#include "platform/log/log.h"

namespace sdsync {

std::function<void(const Config&)> OneRunAtATime(std::string name, std::function<void(Config)> job) {
  auto busy = std::make_shared<std::atomic<bool>>(false);
  return [name = std::move(name), job = std::move(job), busy](const Config& config) {
    if (busy->exchange(true)) {
      LogError(name, " run skipped: the previous run is still in progress");
      return;
    }
    // Cleared however the run ends, a fault included.
    struct Release {
      std::atomic<bool>& busy;
      ~Release() { busy.store(false); }
    } release{*busy};
    job(config);
  };
}

void start(cron::Scheduler& scheduler, bool /*debug*/, const Config& config,
           const std::vector<InventorySource>& sources) {
  auto snapshot = std::make_shared<const Config>(config);
  for (const InventorySource& source : sources) {
    if (source.enabling(config).empty()) continue;
    const std::string& expression = source.cron(config);
    // The run at start and the scheduled runs share one guard.
    auto run = OneRunAtATime(source.name, source.job);
    if (Error e = scheduler.Register(expression, [snapshot, run] { run(*snapshot); })) {
      LogError("Invalid cron expression: ", expression, " ", e.message());
    }
    cron::RunCatchingFaults([&] { run(config); });
  }
}

}  // namespace sdsync
