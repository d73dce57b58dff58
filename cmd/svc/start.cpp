// Registration and the runs at start. Scheduled runs copy the configuration
// from one snapshot taken here, so they never depend on the caller's record
// staying alive. Runs of one source never overlap, so an older run cannot
// finish last and overwrite a newer run's files, and a slow server cannot
// pile up threads.
#include "cmd/svc/start.h"

#include <atomic>
#include <cassert>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/cron/fault.h"
#include "platform/log/log.h"
#include "targets/target_lock.h"

namespace sdsync {
namespace {

std::optional<cron::Time> NextRun(std::string_view expression, cron::Time from, const cron::Zone& zone) {
  Result<cron::Schedule> schedule = cron::ParseExpression(expression);
  if (!schedule.ok()) return std::nullopt;
  return cron::NextTime(schedule.value, from, zone);
}

// What a schedule means from from on: "every 5 seconds, next <time>" for a
// plain step, else its next three firings; "never fires" when it has none.
std::string ScheduleMeaning(std::string_view expression, cron::Time from, const cron::Zone& zone) {
  Result<cron::Schedule> schedule = cron::ParseExpression(expression);
  if (!schedule.ok()) return "never fires";
  const std::optional<int64_t> step = cron::PlainStepSeconds(schedule.value);
  std::string text;
  if (step) text = *step == 1 ? "every second, " : "every " + std::to_string(*step) + " seconds, ";
  text += "next ";
  std::optional<cron::Time> next = cron::NextTime(schedule.value, from, zone);
  if (!next) return "never fires";
  for (int i = 0; next && i < (step ? 1 : 3); ++i) {
    if (i > 0) text += ", ";
    text += FormatLogTime(cron::Clock::to_time_t(*next));
    next = cron::NextTime(schedule.value, *next, zone);
  }
  return text;
}

// Lives as long as the process once made: the target writer tells it of
// every rewrite.
metrics::ServedFiles* served_files = nullptr;

// name -> path of each target file of the enabled sources.
Result<std::map<std::string, std::string>> ServedTargetFiles(const Config& config,
                                                             const std::vector<InventorySource>& sources) {
  std::map<std::string, std::string> by_name;
  Error error;
  auto add = [&](const std::vector<TargetFile>& files) {
    for (const TargetFile& file : files) {
      const std::string path = TargetFilePath(file);
      const auto [it, added] = by_name.emplace(file.Name, path);
      if (!added && targets::FileKey(it->second) != targets::FileKey(path) && !error) {
        error = Error(ErrorKind::kConfig, "HTTP service discovery serves one file per name: " + file.Name +
                                              " is both " + it->second + " and " + path);
      }
    }
  };
  for (const InventorySource& source : sources) {
    if (source.enabling(config).empty()) continue;
    if (source.id == telemetry::Source::kS3) {
      for (const S3Key& key : config.S3.Key) add(key.Targets);
    } else {
      for (const NetboxKey& key : config.Netbox.Key) add(key.Targets);
    }
  }
  if (error) return error;
  return by_name;
}

Result<std::shared_ptr<const metrics::WebConfig>> LoadWeb(const Config& config) {
  if (config.Metrics.WebConfig.empty()) return std::shared_ptr<const metrics::WebConfig>();
  Result<std::shared_ptr<const metrics::WebConfig>> web = metrics::LoadWebConfig(config.Metrics.WebConfig);
  if (!web.ok()) return web.error.WithMessage("Failed to load web configuration: " + web.error.message());
  return web;
}

telemetry::Outcome ToTelemetry(RunOutcome::Kind kind) {
  switch (kind) {
    case RunOutcome::Kind::kWritten: return telemetry::Outcome::kWritten;
    case RunOutcome::Kind::kKept: return telemetry::Outcome::kKept;
    case RunOutcome::Kind::kFailed: break;
  }
  return telemetry::Outcome::kFailed;
}

}  // namespace

void RunSource(const InventorySource& source, Config config) {
  // A job that throws is caught above this (cron::RunCatchingFaults); the
  // scope still ends its run, as failed.
  telemetry::Run run(source.id);
  const RunOutcome outcome = source.job(std::move(config));
  for (const FileWrite& file : outcome.files) {
    telemetry::InvalidAddress(source.id, file.invalid_addresses);
    if (file.result == FileWrite::Result::kWritten) {
      telemetry::TargetFileWritten(file.path, file.groups, file.written_at);
    } else if (file.result == FileWrite::Result::kFailed) {
      telemetry::TargetFileWriteFailed(file.path);
    }
  }
  run.End(ToTelemetry(outcome.kind));
  if (outcome.kind == RunOutcome::Kind::kFailed) LogFatal(outcome.fatal);
}

std::function<void(const Config&)> OneRunAtATime(std::string name, std::function<void(Config)> job) {
  auto busy = std::make_shared<std::atomic<bool>>(false);
  return [name = std::move(name), job = std::move(job), busy](const Config& config) {
    if (busy->exchange(true)) {
      LogError(name, " run skipped: the previous run is still in progress");
      return;
    }
    // Cleared however the run ends, a fault included.
    struct Release {
      std::atomic<bool>& busy;
      ~Release() { busy.store(false); }
    } release{*busy};
    job(config);
  };
}

void start(cron::Scheduler& scheduler, bool /*debug*/, const Config& config,
           const std::vector<InventorySource>& sources) {
  auto snapshot = std::make_shared<const Config>(config);
  for (const InventorySource& source : sources) {
    if (source.enabling(config).empty()) {
      LogDebug("Source disabled: ", source.name);
      continue;
    }
    const std::string& expression = source.cron(config);
    LogDebug("Source enabled: ", source.name, " schedule ", expression);
    // The run at start and the scheduled runs share one guard.
    auto run = OneRunAtATime(source.name, [source](Config c) { RunSource(source, std::move(c)); });
    if (Error e = scheduler.Register(expression, [snapshot, run] { run(*snapshot); })) {
      LogError(source.name, " schedule: Invalid cron expression: ", expression, " ", e.message());
    }
    cron::RunCatchingFaults([&] { run(config); });
  }
  // Firings are counted from the launch, which follows at once.
  if (!DebugLogging()) return;
  const cron::Time now = cron::Clock::now();
  for (const InventorySource& source : sources) {
    if (source.enabling(config).empty()) continue;
    const std::string& expression = source.cron(config);
    LogDebug(source.name, " schedule ", expression, ": ", ScheduleMeaning(expression, now, scheduler.zone()));
  }
}

Result<std::unique_ptr<metrics::Endpoint>> StartMetrics(const Config& config,
                                                        const std::vector<InventorySource>& sources,
                                                        const cron::Zone& zone) {
  const std::string& address = config.Metrics.Listen;
  if (address.empty()) {
    if (config.Metrics.HttpSd || !config.Metrics.WebConfig.empty()) {
      return Error(ErrorKind::kConfig, "metrics.http_sd and metrics.web_config need metrics.listen");
    }
    return std::unique_ptr<metrics::Endpoint>();
  }
  Result<std::shared_ptr<const metrics::WebConfig>> web = LoadWeb(config);
  if (!web.ok()) return web.error;
  if (config.Metrics.HttpSd) {
    Result<std::map<std::string, std::string>> files = ServedTargetFiles(config, sources);
    if (!files.ok()) return files.error;
    // REQUIRES: called once, before the runs at start.
    assert(served_files == nullptr);
    served_files = new metrics::ServedFiles(std::chrono::seconds(5), targets::FileKey);
    served_files->SetFiles(files.value);
    targets::SetRewriteHooks({[](const std::string& path) { served_files->BeginRewrite(path); },
                              [](const std::string& path, bool written, bool empty) {
                                served_files->EndRewrite(path, written, empty);
                              }});
  }
  std::vector<telemetry::SourceInfo> enabled;
  const cron::Time now = cron::Clock::now();
  for (const InventorySource& source : sources) {
    if (source.enabling(config).empty()) continue;
    telemetry::SourceInfo info{source.id, 0};
    if (const auto first = NextRun(source.cron(config), now, zone)) {
      if (const auto second = NextRun(source.cron(config), *first, zone)) {
        info.interval_seconds = std::chrono::duration<double>(*second - *first).count();
      }
    }
    enabled.push_back(info);
  }
  telemetry::Enable(enabled);
  metrics::EndpointOptions options;
  options.address = address;
  options.metrics = telemetry::Expose;
  options.not_ready = telemetry::NotReadyReason;
  options.files = served_files;
  options.web = std::move(web.value);
  Result<std::unique_ptr<metrics::Endpoint>> endpoint = metrics::Endpoint::Start(std::move(options));
  if (!endpoint.ok()) {
    return endpoint.error.WithMessage("Failed to listen on metrics address: " + address + " " +
                                      endpoint.error.message());
  }
  LogDebug("Metrics endpoint listening: ", address);
  return endpoint;
}

Error ReloadMetrics(const Config& config, const std::vector<InventorySource>& sources, metrics::Endpoint& endpoint) {
  Result<std::shared_ptr<const metrics::WebConfig>> web = LoadWeb(config);
  if (!web.ok()) return web.error;
  Result<std::map<std::string, std::string>> files;
  if (served_files != nullptr && config.Metrics.HttpSd) {
    files = ServedTargetFiles(config, sources);
    if (!files.ok()) return files.error;
  }
  if (Error e = endpoint.SetWebConfig(std::move(web.value))) return e;
  if (served_files != nullptr) served_files->SetFiles(files.value);
  return Ok();
}

}  // namespace sdsync
