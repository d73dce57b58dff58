// Registration and the runs at start. Scheduled runs copy the configuration
// from one snapshot taken here, so they never depend on the caller's record
// staying alive.
#include "cmd/svc/start.h"

#include <memory>

#include "platform/cron/fault.h"
#include "platform/log/log.h"

namespace sdsync {

void start(cron::Scheduler& scheduler, bool /*debug*/, const Config& config,
           const std::vector<InventorySource>& sources) {
  auto snapshot = std::make_shared<const Config>(config);
  for (const InventorySource& source : sources) {
    if (source.enabling(config).empty()) continue;
    const std::string& expression = source.cron(config);
    auto job = source.job;
    if (Error e = scheduler.Register(expression, [snapshot, job] { job(*snapshot); })) {
      LogError("Invalid cron expression: ", expression, " ", e.message());
    }
    cron::RunCatchingFaults([&] { source.job(config); });
  }
}

}  // namespace sdsync
