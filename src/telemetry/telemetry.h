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
// each of them. Called once at start-up, before any run.
void Enable(const std::vector<SourceInfo>& sources);
bool Enabled();

// The exposition text, process metrics included; empty when not enabled.
std::string Expose();
// Empty once every enabled source has written its files at least once;
// else a one-line reason.
std::string NotReadyReason();

// One run of a source, from RunStarted to RunEnded. Call both on every
// road out of the job's top function.
struct RunToken {
  Source source = Source::kS3;
  std::chrono::steady_clock::time_point started{};
  bool recorded = false;
};
RunToken RunStarted(Source source);
void RunEnded(const RunToken& run, Outcome outcome);

// S3 records or NetBox entities decoded.
void RecordsRead(Source source, uint64_t count);
// Response body bytes, as received (before decoding).
void BytesReceived(Source source, uint64_t bytes);
// Each HTTP response's status code.
void HttpStatusSeen(Source source, int status);
// A record whose IP is neither IPv4 nor IPv6.
void InvalidAddress(Source source);
// path: the file's full path as logged in "Targets created: ".
void TargetFileWritten(std::string_view path, uint64_t groups);
void TargetFileWriteFailed(std::string_view path);

}  // namespace sdsync::telemetry
