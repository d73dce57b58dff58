// Both logs format a whole line first and hand it to standard error in one
// write under one lock, so lines of different threads never interleave.
#include "platform/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/json/escape.h"

namespace sdsync {
namespace {

std::mutex g_mu;
std::atomic<int> g_fd{2};
std::atomic<std::time_t (*)()> g_clock{nullptr};
std::atomic<bool> g_debug{false};

std::time_t Now() {
  auto clock = g_clock.load();
  return clock ? clock() : std::time(nullptr);
}

// Writes all of line, looping only on short writes. Returns 0 or errno.
int WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void Emit(const std::string& line) {
  std::lock_guard lock(g_mu);
  const int fd = g_fd.load();
  if (int e = WriteAll(fd, line)) {
    // The notice goes to descriptor 2 even when g_fd points elsewhere, and its own result is
    // ignored, since there is nowhere left to report to.
    std::string msg = "Failed to write to log, " + PathError("write", "/dev/stderr", e).message() + "\n";
    WriteAll(2, msg);
  }
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kFatal: return "fatal";
    case LogLevel::kError: return "error";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: break;
  }
  return "info";
}

}  // namespace

std::string JoinOperands(const std::vector<LogOperand>& operands) {
  std::string out;
  for (size_t i = 0; i < operands.size(); ++i) {
    // Two neighbouring errors a and b give "a b", while a text has to bring its own blanks.
    if (i > 0 && !operands[i - 1].is_text && !operands[i].is_text) out.push_back(' ');
    out += operands[i].text;
  }
  return out;
}

std::string FormatLogTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[40];
  size_t n = std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(when + n, sizeof when - n, "Z");
  } else {
    const char sign = off < 0 ? '-' : '+';
    // The sign comes off first, or both fields would print negative: -12600 seconds becomes
    // -03:30.
    if (off < 0) off = -off;
    std::snprintf(when + n, sizeof when - n, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  }
  return when;
}

std::string FormatLogLine(LogLevel level, std::string_view msg, std::time_t t) {
  std::string line;
  // The fixed text, quotes, level and time take at most 62 bytes with a four-digit year, so only
  // escapes in msg can outgrow this.
  line.reserve(msg.size() + 64);
  line += "{\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  json::AppendString(line, msg);
  line += ",\"time\":\"";
  line += FormatLogTime(t);
  line += "\"}\n";
  return line;
}

std::string FormatPlainLine(std::string_view msg, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = when;
  line += msg;
  // The time prefix keeps line from being empty, so back() is defined even for an empty msg.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

namespace {
// One per thread, so holding entries on one thread leaves the others writing directly.
thread_local HeldLog* held_log = nullptr;
}  // namespace

void WriteLog(LogLevel level, std::string_view msg) {
  if (held_log != nullptr) {
    // No time is kept: a held entry is stamped when it is finally written.
    held_log->entries_.emplace_back(level, std::string(msg));
    return;
  }
  Emit(FormatLogLine(level, msg, Now()));
}

void HeldLog::Write() {
  // Goes through WriteLog again, so under an outer HoldLog the entries move to that one's HeldLog.
  // The HoldLog that fills this object must be gone by now, or WriteLog would append to entries_
  // during the loop.
  for (const auto& [level, msg] : entries_) WriteLog(level, msg);
  entries_.clear();
}

// Remembering the previous target lets scopes nest; into must outlive this object.
HoldLog::HoldLog(HeldLog& into) : outer_(held_log) { held_log = &into; }
HoldLog::~HoldLog() { held_log = outer_; }

void WriteLogFatal(std::string_view msg) {
  // Bypasses held_log, since a held entry would be lost when the process ends.
  Emit(FormatLogLine(LogLevel::kFatal, msg, Now()));
  shutdown::Exit(1);
}

void WritePlain(std::string_view msg) { Emit(FormatPlainLine(msg, Now())); }

void SetDebugLogging(bool on) { g_debug.store(on, std::memory_order_relaxed); }
// Relaxed order is enough because the flag guards no other data.
bool DebugLogging() { return g_debug.load(std::memory_order_relaxed); }

void SetLogOutputForTest(int fd) { g_fd.store(fd); }
void SetLogClockForTest(std::time_t (*clock)()) { g_clock.store(clock); }

}  // namespace sdsync
