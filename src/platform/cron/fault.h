// Fault catching for job runs: an exception that escapes a job is written to
// the plain log with a trace of the running thread's call stack, and the
// caller goes on.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sdsync::cron {

// The longest call-stack trace a fault report carries.
constexpr size_t kMaxTraceBytes = 65536;

// Runs job; on an escaping exception writes
// "cron: panic running job: <description>\n<trace>" and returns normally.
void RunCatchingFaults(const std::function<void()>& job);

// The report text for a fault; trace is cut to kMaxTraceBytes.
std::string FaultReport(std::string_view description, std::string_view trace);

// The calling thread's call stack, one frame a line.
std::string CurrentTrace();

}  // namespace sdsync::cron
