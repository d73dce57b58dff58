// The two logs on standard error: the structured log (one JSON object per
// line: level, msg, time) used by every part, and the plain log (date and
// time prefix) used only for start-up failures and faults in scheduled runs.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shutdown/gate.h"
#include "platform/status/status.h"

namespace sdsync {

enum class LogLevel { kFatal, kError, kInfo, kDebug };

// One operand of a log call: a text, or an error value (absent: "<nil>").
struct LogOperand {
  LogOperand(const char* s) : text(s) {}
  LogOperand(std::string_view s) : text(s) {}
  LogOperand(const std::string& s) : text(s) {}
  LogOperand(const Error& e) : text(e ? e.message() : "<nil>"), is_text(false) {}
  std::string text;
  bool is_text = true;
};

// Texts are joined as they are; a blank goes between two neighbours only
// when neither of them is a text.
std::string JoinOperands(const std::vector<LogOperand>& operands);

// t as the structured log writes times: RFC 3339 in the local zone, to the
// second, "Z" for a zero offset.
std::string FormatLogTime(std::time_t t);
// The structured line for an entry made at time t (local zone), with its
// line feed.
std::string FormatLogLine(LogLevel level, std::string_view msg, std::time_t t);
// The plain line for message msg made at time t, with its line feed.
std::string FormatPlainLine(std::string_view msg, std::time_t t);

void WriteLog(LogLevel level, std::string_view msg);

// Entries that WriteLog gets on a thread while a HoldLog is in scope there
// wait in a HeldLog, which Write later puts in the log in the order made:
// work spread over threads then logs as it would have, one part after
// another. Fatal entries are never held.
class HeldLog {
 public:
  void Write();  // and forgets them

 private:
  friend void WriteLog(LogLevel level, std::string_view msg);
  std::vector<std::pair<LogLevel, std::string>> entries_;
};
class HoldLog {
 public:
  explicit HoldLog(HeldLog& into);
  ~HoldLog();
  HoldLog(const HoldLog&) = delete;
  HoldLog& operator=(const HoldLog&) = delete;

 private:
  HeldLog* outer_;
};
[[noreturn]] void WriteLogFatal(std::string_view msg);
void WritePlain(std::string_view msg);

template <class... A>
void LogInfo(const A&... operands) {
  WriteLog(LogLevel::kInfo, JoinOperands({LogOperand(operands)...}));
}
// Debug entries are dropped unless switched on (the -debug option); the
// check comes before the message is built, so a dropped entry costs one
// atomic load.
void SetDebugLogging(bool on);
bool DebugLogging();
template <class... A>
void LogDebug(const A&... operands) {
  if (DebugLogging()) WriteLog(LogLevel::kDebug, JoinOperands({LogOperand(operands)...}));
}
template <class... A>
void LogError(const A&... operands) {
  WriteLog(LogLevel::kError, JoinOperands({LogOperand(operands)...}));
}
// Writes a fatal entry and ends the process with exit status 1.
template <class... A>
[[noreturn]] void LogFatal(const A&... operands) {
  WriteLogFatal(JoinOperands({LogOperand(operands)...}));
}
// Writes the plain line and ends the process with exit status 1.
template <class... A>
[[noreturn]] void PlainFatal(const A&... operands) {
  WritePlain(JoinOperands({LogOperand(operands)...}));
  shutdown::Exit(1);
}

// For tests: where both logs go (default 2) and the clock they read.
void SetLogOutputForTest(int fd);
void SetLogClockForTest(std::time_t (*clock)());

}  // namespace sdsync
