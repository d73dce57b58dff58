// What the service tells Prometheus about itself: the sdsync_ metric
// families, the calls the jobs and the target writer make as things happen,
// and readiness. Until Enable is called every call returns at once, so a
// service without a metrics address pays one atomic load per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sdsync::telemetry {

enum class Source { kS3, kNetbox };
// written: the run wrote its target files; kept: it could not read its
// inventory and left the files as they were; failed: anything else that
// ended the run without writing.
enum class Outcome { kWritten, kKept, kFailed };

// The label value: "s3" or "netbox".
std::string_view SourceName(Source source);

struct SourceInfo {
  Source source;
  // Seconds between two firings of its schedule; 0 when it has none.
  double interval_seconds = 0;
};

// Turns recording on, for the sources that are enabled. Readiness waits for
// each of them. Called once at start-up, before any run (or at the reload
// that first sets a metrics address).
void Enable(const std::vector<SourceInfo>& sources);
bool Enabled();
// After a reload: the sources enabled now, counters kept. A source switched
// on gets its series and readiness waits for it; one switched off records
// nothing more, keeps its last series and no longer holds readiness back.
void Reconfigure(const std::vector<SourceInfo>& sources);
// The configuration file was read, at start-up or on a reload: successful
// sets the reload gauge to 1 and its timestamp to now, else the gauge to 0.
void ConfigLoaded(bool successful);
// Keys of the configuration file that no setting reads (a misspelt key
// keeps its setting's default without a word in the log).
void ConfigUnknownKeys(uint64_t count);

// The exposition text, process metrics included; empty when not enabled.
std::string Expose();
// Empty once every enabled source has written its files at least once;
// else a one-line reason.
std::string NotReadyReason();

// One run of a source, from RunStarted to RunEnded. Call both on every
// road out of the code that runs a job.
struct RunToken {
  Source source = Source::kS3;
  std::chrono::steady_clock::time_point started{};
  bool recorded = false;
};
RunToken RunStarted(Source source);
void RunEnded(const RunToken& run, Outcome outcome);

// A job's run as a scope: started at construction; an exception that leaves
// the job (caught and logged by the scheduler, which goes on) ends it as
// failed, so no run stays in progress for ever.
class Run {
 public:
  explicit Run(Source source) : token_(RunStarted(source)) {}
  ~Run() { End(Outcome::kFailed); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // The first call counts.
  void End(Outcome outcome) {
    if (ended_) return;
    ended_ = true;
    RunEnded(token_, outcome);
  }

 private:
  RunToken token_;
  bool ended_ = false;
};

// S3 records or NetBox entities decoded.
void RecordsRead(Source source, uint64_t count);
// Response body bytes, as received (before decoding).
void BytesReceived(Source source, uint64_t bytes);
// Each HTTP response's status code.
void HttpStatusSeen(Source source, int status);
// One request's answer: its status counted (0, no response, is not), and
// with -debug a request that did not get 200 logged with its URL, any
// password in it shown as "xxxxx", and status_text ("403 Forbidden"; "no
// response" when empty).
void ResponseSeen(Source source, std::string_view url, int status, std::string_view status_text);
// "Invalid IP Address: " entries: a record's IP that is neither IPv4 nor
// IPv6, once per endpoint of each target file it was offered to.
void InvalidAddress(Source source, uint64_t count = 1);
// path: the file's full path as logged in "Targets created: "; when: the
// end of its write.
void TargetFileWritten(std::string_view path, uint64_t groups, std::chrono::system_clock::time_point when);
void TargetFileWriteFailed(std::string_view path);

}  // namespace sdsync::telemetry
