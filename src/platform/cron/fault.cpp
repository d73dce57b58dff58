// The trace is taken where the fault is caught, in the run's own thread, so
// it shows the run thread's frames down to the catching point.
#include "platform/cron/fault.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "platform/log/log.h"

namespace sdsync::cron {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// What the exception in flight says about itself.
std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? "exception of type " + Demangle(type->name()) : std::string("unknown exception");
  }
}

}  // namespace

std::string CurrentTrace() {
  void* frames[128];
  const int n = backtrace(frames, 128);
  std::string trace;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      trace += symbols[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      trace += buf;
    }
    trace += '\n';
  }
  std::free(symbols);
  return trace;
}

std::string FaultReport(std::string_view description, std::string_view trace) {
  std::string msg = "cron: panic running job: ";
  msg += description;
  msg += '\n';
  msg += trace.substr(0, kMaxTraceBytes);
  return msg;
}

void RunCatchingFaults(const std::function<void()>& job) {
  try {
    job();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (...) {
    WritePlain(FaultReport(DescribeCurrentException(), CurrentTrace()));
  }
}

}  // namespace sdsync::cron
