// The watcher takes signals with sigwait. SIGHUP only sets a flag for the
// reloading thread, so a slow reload never holds up a shutdown. After the
// first SIGINT or SIGTERM it never reads again; later signals stay blocked
// and pending, so they change nothing.
#include "cmd/svc/stop.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/log/log.h"
#include "platform/shutdown/gate.h"

namespace sdsync {
namespace {

std::mutex g_hangup_mu;
std::condition_variable g_hangup_cv;
bool g_hangup = false;

void PostHangup() {
  {
    std::lock_guard lock(g_hangup_mu);
    g_hangup = true;
  }
  g_hangup_cv.notify_all();
}

}  // namespace

void WaitForHangup() {
  std::unique_lock lock(g_hangup_mu);
  g_hangup_cv.wait(lock, [] { return g_hangup; });
  g_hangup = false;
}

void stop(cron::Scheduler& scheduler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A parent may have left them ignored (a shell does so for SIGINT of
  // background jobs, nohup for SIGHUP); ignored signals would never reach
  // sigwait.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  try {
    std::thread([&scheduler, set] {
      for (int sig = 0;;) {
        if (sigwait(&set, &sig) != 0) continue;
        if (sig != SIGHUP) break;
        PostHangup();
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
