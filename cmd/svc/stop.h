// Orderly shutdown: a watcher thread that waits for SIGINT or SIGTERM, stops
// the scheduler and ends the process two seconds later with status 0.
#pragma once

#include "platform/cron/scheduler.h"

namespace sdsync {

// Blocks SIGINT and SIGTERM in the calling thread and starts the watcher.
// Call it before any other thread is started: threads inherit the blocked
// set, so the watcher is the only one that receives the two signals.
// scheduler must live until the process ends.
void stop(cron::Scheduler& scheduler);

}  // namespace sdsync
