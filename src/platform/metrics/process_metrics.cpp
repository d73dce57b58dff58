// The standard process metrics, read from /proc at each scrape so that an
// idle process spends nothing on them between scrapes.
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/metrics/metrics.h"

namespace sdsync::metrics {
namespace {

std::string ReadSmall(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Seconds since the epoch at which the system booted, from the two clocks
// rather than /proc/stat, which a unit with ProcSubset=pid cannot read.
double BootTime() {
  timespec real{}, boot{};
  if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return -1;
  return static_cast<double>(real.tv_sec - boot.tv_sec) + static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
}

}  // namespace

void AppendProcessMetrics(std::string& out) {
  // Fields of /proc/self/stat after the command name, whose parentheses may
  // enclose blanks: field 3 (state) is index 0 here.
  const std::string stat = ReadSmall("/proc/self/stat");
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    if (f.size() > 21 && ticks > 0) {
      const double cpu = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / ticks;
      AppendHeader(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   Type::kCounter);
      AppendSample(out, "process_cpu_seconds_total", {}, cpu);
      const double rss = std::strtod(f[21].c_str(), nullptr) * static_cast<double>(sysconf(_SC_PAGESIZE));
      AppendHeader(out, "process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge);
      AppendSample(out, "process_resident_memory_bytes", {}, rss);
      const double boot = BootTime();
      if (boot >= 0) {
        AppendHeader(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                     Type::kGauge);
        AppendSample(out, "process_start_time_seconds", {}, boot + std::strtod(f[19].c_str(), nullptr) / ticks);
      }
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    double open = 0;
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++open;
    }
    closedir(dir);
    // Less the descriptor that reads the directory.
    AppendHeader(out, "process_open_fds", "Number of open file descriptors.", Type::kGauge);
    AppendSample(out, "process_open_fds", {}, open - 1);
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    AppendHeader(out, "process_max_fds", "Maximum number of open file descriptors.", Type::kGauge);
    AppendSample(out, "process_max_fds", {},
                 limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(limit.rlim_cur));
  }
}

}  // namespace sdsync::metrics
