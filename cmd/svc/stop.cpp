// The watcher takes the first signal with sigwait and never reads again;
// later signals stay blocked and pending, so they change nothing.
#include "cmd/svc/stop.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/log/log.h"
#include "platform/shutdown/gate.h"

namespace sdsync {

void stop(cron::Scheduler& scheduler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A parent may have left them ignored (a shell does so for SIGINT of
  // background jobs); ignored signals would never reach sigwait.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  try {
    std::thread([&scheduler, set] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      LogInfo("Application gracefully shutdown");
      scheduler.Stop();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      shutdown::Exit(0);
    }).detach();
  } catch (const std::system_error& e) {
    PlainFatal(std::string("cannot start the signal watcher: ") + e.what());
  }
}

}  // namespace sdsync
