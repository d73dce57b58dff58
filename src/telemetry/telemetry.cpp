// The service's metric families over the generic registry. Children with a
// fixed label set are made once in Enable, so the calls of a run touch only
// atomics; paths and status codes are looked up in their family's map.
#include "telemetry/telemetry.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

#ifndef SDSYNC_VERSION
// A build that defines SDSYNC_VERSION itself wins over this fallback; the value becomes the
// version label of sdsync_build_info.
#define SDSYNC_VERSION "unknown"
#endif

namespace sdsync::telemetry {
namespace {

using metrics::Counter;
using metrics::Gauge;
using metrics::Histogram;

// Must equal the number of Source enumerators: a Source is cast to an index into State::sources
// and into the on array in Configure, so a third source with this still at 2 would index past
// both.
constexpr size_t kSources = 2;
// Keeps the order of the Outcome enumerators. Configure fills runs[k] from kOutcomes[k], while
// RunEnded picks runs[static_cast<size_t>(outcome)]; with the first two swapped, a written run
// would be counted under the label "kept".
constexpr std::array<Outcome, 3> kOutcomes = {Outcome::kWritten, Outcome::kKept, Outcome::kFailed};

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when an Outcome is added. kFailed leaves through the final return, which also gives the function
// a result on every path.
std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kWritten: return "written";
    case Outcome::kKept: return "kept";
    case Outcome::kFailed: break;
  }
  return "failed";
}

// Keeps the fraction of a second: a time 1500 ms after the epoch gives 1.5.
double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}
double Now() { return Seconds(std::chrono::system_clock::now()); }

// Its children are set once, before enabled is first stored true, and never
// change afterwards, so a run that saw it enabled may use them after a reload
// switched the source off.
struct PerSource {
  // Stored with release after the pointers below are set and loaded with acquire in For, so a
  // thread that reads true also sees the finished pointers without taking configure_mu.
  std::atomic<bool> enabled{false};
  // Indexed by Outcome. Its first element doubles as the sign that this source's children exist:
  // Configure and RunEnded both test runs[0] for null.
  std::array<Counter*, 3> runs{};
  Histogram* duration = nullptr;
  Gauge* in_progress = nullptr;
  Gauge* last_success = nullptr;
  Gauge* consecutive_failed = nullptr;
  Counter* records = nullptr;
  Counter* bytes = nullptr;
  Counter* invalid = nullptr;
  // Set by the first run that ends as written and not cleared afterwards, so a source switched off
  // and on again by reloads does not hold readiness back a second time.
  std::atomic<bool> written{false};
};

// The registry and raw pointers to what it handed out. The pointers are good only as long as this
// State lives, which is why a State goes into g_keep rather than being freed when another takes
// its place.
struct State {
  metrics::Registry registry;
  metrics::Family<Counter>* http = nullptr;
  metrics::Family<Gauge>* file_time = nullptr;
  metrics::Family<Gauge>* file_groups = nullptr;
  metrics::Family<Counter>* file_failures = nullptr;
  metrics::Family<Counter>* runs = nullptr;
  metrics::Family<Histogram>* duration = nullptr;
  metrics::Family<Gauge>* in_progress = nullptr;
  metrics::Family<Gauge>* last_success = nullptr;
  metrics::Family<Gauge>* consecutive = nullptr;
  metrics::Family<Gauge>* interval = nullptr;
  metrics::Family<Counter>* records = nullptr;
  metrics::Family<Counter>* bytes = nullptr;
  metrics::Family<Counter>* invalid = nullptr;
  Gauge* reload_ok = nullptr;
  Gauge* reload_time = nullptr;
  std::mutex configure_mu;  // Enable and Reconfigure
  Gauge* unknown_keys = nullptr;
  std::array<PerSource, kSources> sources;
};

// Null until Enable has run; the recording calls take null to mean that telemetry is off and
// return without effect.
std::atomic<State*> g_state{nullptr};
// Every state ever made stays alive: a call on another thread may still
// hold the previous one (only tests enable twice).
std::mutex g_keep_mu;
// Owns the states, guarded by g_keep_mu. Nothing is erased from it while the program runs.
std::vector<std::unique_ptr<State>> g_keep;

// The acquire pairs with the release store in Enable, so the caller sees a State whose families
// and children are complete.
State* Get() { return g_state.load(std::memory_order_acquire); }
// Null for a source that is switched off, which callers take as nothing to record. s must not be
// null, so callers test Get's result first.
PerSource* For(State* s, Source source) {
  PerSource& p = s->sources[static_cast<size_t>(source)];
  return p.enabled.load(std::memory_order_acquire) ? &p : nullptr;
}

// held: s->configure_mu, so that two calls never set one source's children at once.
void Configure(State* s, const std::vector<SourceInfo>& enabled, const std::lock_guard<std::mutex>& /*held*/) {
  // Starts all false and is marked from the list; whatever is still false at the end gets switched
  // off. The list is therefore the full set of enabled sources, not a change to the previous set.
  std::array<bool, kSources> on{};
  for (const SourceInfo& info : enabled) {
    const size_t i = static_cast<size_t>(info.source);
    PerSource& p = s->sources[i];
    const std::string name(SourceName(info.source));
    on[i] = true;
    // Comes before the early continue below, so a reload that changes only the schedule still
    // updates the interval of a source already set up.
    s->interval->With({name}).Set(info.interval_seconds);
    // The children exist from an earlier call: only the flag is raised, and the counters go on
    // from where they were. The pointers must not be written again, because a run on another
    // thread may be reading them without the lock.
    if (p.runs[0]) {
      p.enabled.store(true, std::memory_order_release);
      continue;
    }
    for (size_t k = 0; k < kOutcomes.size(); ++k) p.runs[k] = &s->runs->With({name, OutcomeName(kOutcomes[k])});
    p.duration = &s->duration->With({name});
    p.in_progress = &s->in_progress->With({name});
    p.last_success = &s->last_success->With({name});
    p.consecutive_failed = &s->consecutive->With({name});
    p.records = &s->records->With({name});
    p.bytes = &s->bytes->With({name});
    p.invalid = &s->invalid->With({name});
    // Has to stay the last store for this source: once it is visible, other threads use the
    // pointers set above.
    p.enabled.store(true, std::memory_order_release);
  }
  // Lowers only the flag. The pointers stay, so a run that began before the source was switched
  // off can still take itself out of the in-progress gauge in RunEnded.
  for (size_t i = 0; i < kSources; ++i) {
    if (!on[i]) s->sources[i].enabled.store(false, std::memory_order_release);
  }
}

}  // namespace

// Everything but kS3 reads "netbox", so a new enumerator needs its own branch here as well as a
// larger kSources.
std::string_view SourceName(Source source) { return source == Source::kS3 ? "s3" : "netbox"; }

// Builds the whole state privately and publishes it at the end in one store, so other threads see
// either the previous state or a complete new one. A second call starts with fresh counters.
void Enable(const std::vector<SourceInfo>& enabled) {
  auto state = std::make_unique<State>();
  metrics::Registry& r = state->registry;
  r.AddGauge("sdsync_build_info", "Always 1; the version label names the running build.", {"version"})
      .With({SDSYNC_VERSION})
      .Set(1);
  state->runs = &r.AddCounter("sdsync_runs_total", "Runs that ended, by outcome (written, kept, failed).",
                              {"source", "outcome"});
  // Prometheus buckets are cumulative upper bounds in seconds: a run of 45 s is first counted in
  // the 60 bucket and in each larger one, and a run of over an hour only in +Inf.
  state->duration = &r.AddHistogram("sdsync_run_duration_seconds", "Wall time of runs that ended.", {"source"},
                                    {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800, 3600});
  state->in_progress = &r.AddGauge("sdsync_runs_in_progress", "Runs started and not yet ended.", {"source"});
  state->last_success =
      &r.AddGauge("sdsync_last_successful_run_timestamp_seconds",
                  "End of the last run that wrote its target files, in seconds since the epoch; 0 before the first.",
                  {"source"});
  state->consecutive = &r.AddGauge("sdsync_consecutive_failed_runs",
                                   "Runs in a row, up to the last one, that ended kept or failed.", {"source"});
  state->interval = &r.AddGauge("sdsync_run_interval_seconds",
                                "Time between two firings of the source's schedule; 0 when it has none.", {"source"});
  state->records = &r.AddCounter("sdsync_records_read_total", "S3 records or NetBox entities decoded.", {"source"});
  state->bytes = &r.AddCounter("sdsync_received_bytes_total", "Response body bytes received.", {"source"});
  state->http = &r.AddCounter("sdsync_http_responses_total", "HTTP responses received, by status code.",
                              {"source", "code"});
  state->invalid = &r.AddCounter("sdsync_invalid_addresses_total",
                                 "Records whose IP is neither IPv4 nor IPv6, once per endpoint of each target file "
                                 "they were offered to (as logged).",
                                 {"source"});
  state->file_time = &r.AddGauge("sdsync_target_file_last_write_timestamp_seconds",
                                 "When the target file was last written, in seconds since the epoch.", {"path"});
  state->file_groups = &r.AddGauge("sdsync_target_file_groups", "Target groups in the file's last content.", {"path"});
  state->file_failures =
      &r.AddCounter("sdsync_target_file_write_failures_total", "Failed attempts to write the target file.", {"path"});
  // This family has no labels, so With({}) yields its single child and the pointer kept is the
  // gauge itself, which ConfigLoaded sets without a lookup.
  state->reload_ok = &r.AddGauge("sdsync_config_last_reload_successful",
                                 "1 when the last reading of the configuration file (start-up or reload) was taken, "
                                 "0 when it was refused.")
                          .With({});
  state->reload_time = &r.AddGauge("sdsync_config_last_reload_success_timestamp_seconds",
                                   "When the configuration file was last taken, in seconds since the epoch.")
                            .With({});
  state->unknown_keys =
      &r.AddGauge("sdsync_config_unknown_keys", "Keys of the configuration file that no setting reads.", {}).With({});
  r.AddCollector(metrics::AppendProcessMetrics);
  {
    // No other thread can reach this state yet; the lock is taken because Configure asks its
    // callers to prove they hold it.
    const std::lock_guard lock(state->configure_mu);
    Configure(state.get(), enabled, lock);
  }
  std::lock_guard lock(g_keep_mu);
  // Must precede the push_back: after the move, state.get() would be null and telemetry would be
  // switched off.
  g_state.store(state.get(), std::memory_order_release);
  g_keep.push_back(std::move(state));
}

bool Enabled() { return Get() != nullptr; }

// Works on the current state, so before Enable it does nothing. An empty list switches every
// source off.
void Reconfigure(const std::vector<SourceInfo>& enabled) {
  State* s = Get();
  if (!s) return;
  const std::lock_guard lock(s->configure_mu);
  Configure(s, enabled, lock);
}

void ConfigLoaded(bool successful) {
  State* s = Get();
  if (!s) return;
  s->reload_ok->Set(successful ? 1 : 0);
  // A refused file leaves the timestamp alone, so it goes on showing when the configuration in use
  // was taken.
  if (successful) s->reload_time->Set(Now());
}

void ConfigUnknownKeys(uint64_t count) {
  if (State* s = Get()) s->unknown_keys->Set(static_cast<double>(count));
}

std::string Expose() {
  State* s = Get();
  return s ? s->registry.Expose() : std::string();
}

// With both sources enabled and nothing written, the reason ends in "s3, netbox"; after a written
// S3 run it ends in "netbox". A kept run does not count, and with telemetry off the result is
// empty.
std::string NotReadyReason() {
  State* s = Get();
  if (!s) return std::string();
  std::string waiting;
  for (size_t i = 0; i < kSources; ++i) {
    const PerSource& p = s->sources[i];
    if (!p.enabled || p.written.load()) continue;
    if (!waiting.empty()) waiting += ", ";
    waiting += SourceName(static_cast<Source>(i));
  }
  return waiting.empty() ? std::string() : "no run has written its target files yet: " + waiting;
}

// When telemetry or the source is off, the token goes back with recorded false, and RunEnded then
// ignores it. That pairs each decrement of the in-progress gauge with an earlier increment.
RunToken RunStarted(Source source) {
  RunToken run;
  run.source = source;
  State* s = Get();
  PerSource* p = s ? For(s, source) : nullptr;
  if (!p) return run;
  // The steady clock, so a change of the system time during the run does not distort its duration.
  run.started = std::chrono::steady_clock::now();
  run.recorded = true;
  p->in_progress->Add(1);
  return run;
}

void RunEnded(const RunToken& run, Outcome outcome) {
  // A run that started unrecorded stays so even if its source was enabled meanwhile; subtracting
  // it would take the gauge to -1.
  if (!run.recorded) return;
  State* s = Get();
  if (!s) return;
  // Also when a reload switched the source off meanwhile: the run that was
  // counted in progress ends.
  PerSource* p = &s->sources[static_cast<size_t>(run.source)];
  if (!p->runs[0]) return;  // recorded in an earlier state (tests enable twice)
  p->in_progress->Add(-1);
  p->duration->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count());
  p->runs[static_cast<size_t>(outcome)]->Inc();
  if (outcome == Outcome::kWritten) {
    p->last_success->Set(Now());
    p->consecutive_failed->Set(0);
    p->written.store(true);
  } else {
    // Kept counts like failed here: the outcomes kept, failed, written, kept take the gauge
    // through 1, 2, 0, 1.
    p->consecutive_failed->Add(1);
  }
}

void RecordsRead(Source source, uint64_t count) {
  State* s = Get();
  if (PerSource* p = s ? For(s, source) : nullptr) p->records->Inc(static_cast<double>(count));
}

void BytesReceived(Source source, uint64_t bytes) {
  State* s = Get();
  if (PerSource* p = s ? For(s, source) : nullptr) p->bytes->Inc(static_cast<double>(bytes));
}

void HttpStatusSeen(Source source, int status) {
  State* s = Get();
  if (!s || !For(s, source)) return;
  // Looked up on each call because the codes are not known in advance; a code's series appears
  // with its first response.
  s->http->With({SourceName(source), std::to_string(status)}).Inc();
}

void ResponseSeen(Source source, std::string_view url, int status, std::string_view status_text) {
  if (status > 0) HttpStatusSeen(source, status);
  // DebugLogging is asked first, so the URL is redacted and the text built only when the line will
  // be logged.
  if (status != 200 && DebugLogging()) {
    LogDebug("Request failed: ", http::RedactUrl(url), " ", status_text.empty() ? "no response" : status_text);
  }
}

void InvalidAddress(Source source, uint64_t count) {
  if (count == 0) return;
  State* s = Get();
  if (PerSource* p = s ? For(s, source) : nullptr) p->invalid->Inc(static_cast<double>(count));
}

// Keyed by path alone, so it records whatever sources are enabled. The time comes from the caller,
// which knows when the write ended.
void TargetFileWritten(std::string_view path, uint64_t groups, std::chrono::system_clock::time_point when) {
  State* s = Get();
  if (!s) return;
  s->file_time->With({path}).Set(Seconds(when));
  s->file_groups->With({path}).Set(static_cast<double>(groups));
}

// Counts the failure and leaves the file's time and group gauges at the last successful write.
void TargetFileWriteFailed(std::string_view path) {
  State* s = Get();
  if (!s) return;
  s->file_failures->With({path}).Inc();
}

}  // namespace sdsync::telemetry
