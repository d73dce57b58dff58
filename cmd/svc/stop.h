// The signal watcher: SIGINT or SIGTERM is the orderly shutdown (the
// scheduler stopped, the process ended two seconds later with status 0);
// SIGHUP asks for a reload, which the thread in WaitForHangup makes.
#pragma once

#include "platform/cron/scheduler.h"

namespace sdsync {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and starts the
// watcher. Call it before any other thread is started: threads inherit the
// blocked set, so the watcher is the only one that receives the signals.
// scheduler must live until the process ends.
void stop(cron::Scheduler& scheduler);

// Returns once a SIGHUP has come since the last return (or since stop). The
// SIGHUPs that come before the call, during start-up included, or while
// the caller reloads, count as one: they are kept, never lost, and never
// end the process.
void WaitForHangup();

}  // namespace sdsync
