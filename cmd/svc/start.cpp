// Registration, the runs at start and what a reload changes. Scheduled runs
// copy the configuration from a snapshot held here, so they never depend on
// the caller's record staying alive. Runs of one source never overlap, so an
// older run cannot finish last and overwrite a newer run's files, and a slow
// server cannot pile up threads.
#include "cmd/svc/start.h"

#include <cassert>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

telemetry::Outcome ToTelemetry(RunOutcome::Kind kind) {
  switch (kind) {
    case RunOutcome::Kind::kWritten: return telemetry::Outcome::kWritten;
    case RunOutcome::Kind::kKept: return telemetry::Outcome::kKept;
    case RunOutcome::Kind::kFailed: break;
  }
  return telemetry::Outcome::kFailed;
}

}  // namespace

struct ScheduledSources {
  // Keeps the runs of one source apart: a firing skips while it is held, a
  // reload's run waits for it.
  class Guard {
   public:
    bool TryEnter() {
      std::lock_guard lock(mu_);
      if (busy_) return false;
      busy_ = true;
      return true;
    }
    void Enter() {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !busy_; });
      busy_ = true;
    }
    void Leave() {
      {
        std::lock_guard lock(mu_);
        busy_ = false;
      }
      cv_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
  };

  // Left however the run ends, a fault included.
  struct Held {
    Guard& guard;
    ~Held() { guard.Leave(); }
  };

  struct Slot {
    InventorySource source;
    std::shared_ptr<Guard> guard = std::make_shared<Guard>();
    std::optional<cron::Scheduler::EntryId> entry;  // the thread of start and reloads only

    std::shared_ptr<const Config> Current() {
      std::lock_guard lock(mu);
      return config;
    }
    // Returns the generation the record now has; renew gives it a new one,
    // which drops a reload's run still waiting for an older record.
    uint64_t Set(std::shared_ptr<const Config> next, bool renew) {
      std::lock_guard lock(mu);
      config = std::move(next);
      return renew ? ++generation : generation;
    }
    // The record of generation wanted, or null when a newer one replaced it.
    std::shared_ptr<const Config> Of(uint64_t wanted) {
      std::lock_guard lock(mu);
      return generation == wanted ? config : nullptr;
    }

    std::mutex mu;
    std::shared_ptr<const Config> config;  // null while the source is off
    uint64_t generation = 0;
  };

  std::vector<std::shared_ptr<Slot>> slots;
  std::thread::id owner = std::this_thread::get_id();  // the thread of start, which alone reloads
};

namespace {

using Slot = ScheduledSources::Slot;

std::function<void(const Config&)> Skipping(std::shared_ptr<ScheduledSources::Guard> guard, std::string name,
                                            std::function<void(Config)> job) {
  return [guard = std::move(guard), name = std::move(name), job = std::move(job)](const Config& config) {
    if (!guard->TryEnter()) {
      LogError(name, " run skipped: the previous run is still in progress");
      return;
    }
    ScheduledSources::Held held{*guard};
    job(config);
  };
}

std::function<void(const Config&)> SkippingRun(const Slot& slot) {
  return Skipping(slot.guard, slot.source.name, [source = slot.source](Config c) { RunSource(source, std::move(c)); });
}

// Adds the slot's entry under the schedule of its current record.
void Schedule(const std::shared_ptr<Slot>& slot, const Config& config, cron::Scheduler& scheduler) {
  const std::string& expression = slot->source.cron(config);
  LogDebug("Source enabled: ", slot->source.name, " schedule ", expression);
  Result<cron::Scheduler::EntryId> entry =
      scheduler.Add(expression, [slot, run = SkippingRun(*slot)] {
        if (const std::shared_ptr<const Config> current = slot->Current()) run(*current);
      });
  if (!entry.ok()) {
    LogError(slot->source.name, " schedule: Invalid cron expression: ", expression, " ", entry.error.message());
    return;
  }
  slot->entry = entry.value;
}

bool SameSettings(const InventorySource& source, const Config& a, const Config& b) {
  return source.same ? source.same(a, b) : a == b;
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
  return Skipping(std::make_shared<ScheduledSources::Guard>(), std::move(name), std::move(job));
}

std::shared_ptr<ScheduledSources> start(cron::Scheduler& scheduler, bool /*debug*/, const Config& config,
                                        const std::vector<InventorySource>& sources) {
  auto scheduled = std::make_shared<ScheduledSources>();
  auto snapshot = std::make_shared<const Config>(config);
  for (const InventorySource& source : sources) {
    auto slot = std::make_shared<Slot>();
    slot->source = source;
    scheduled->slots.push_back(slot);
    if (source.enabling(config).empty()) {
      LogDebug("Source disabled: ", source.name);
      continue;
    }
    slot->Set(snapshot, false);
    // The run at start and the scheduled runs share one guard.
    Schedule(slot, config, scheduler);
    cron::RunCatchingFaults([&] { SkippingRun(*slot)(config); });
  }
  // Firings are counted from the launch, which follows at once.
  if (!DebugLogging()) return scheduled;
  const cron::Time now = cron::Clock::now();
  for (const InventorySource& source : sources) {
    if (source.enabling(config).empty()) continue;
    const std::string& expression = source.cron(config);
    LogDebug(source.name, " schedule ", expression, ": ", ScheduleMeaning(expression, now, scheduler.zone()));
  }
  return scheduled;
}

void ReloadSources(ScheduledSources& scheduled, cron::Scheduler& scheduler, const Config& next) {
  assert(std::this_thread::get_id() == scheduled.owner);
  auto snapshot = std::make_shared<const Config>(next);
  for (const std::shared_ptr<Slot>& slot : scheduled.slots) {
    const InventorySource& source = slot->source;
    const std::shared_ptr<const Config> old = slot->Current();
    const bool on = !source.enabling(next).empty();
    if (!old && !on) continue;
    if (old && on && SameSettings(source, *old, next)) {
      slot->Set(snapshot, false);
      continue;
    }
    if (slot->entry) scheduler.Remove(*slot->entry);
    slot->entry.reset();
    if (!on) {
      slot->Set(nullptr, true);
      LogDebug("Source disabled: ", source.name);
      continue;
    }
    const uint64_t generation = slot->Set(snapshot, true);
    Schedule(slot, next, scheduler);
    scheduler.RunNow([slot, generation] {
      slot->guard->Enter();
      ScheduledSources::Held held{*slot->guard};
      if (const std::shared_ptr<const Config> config = slot->Of(generation)) RunSource(slot->source, *config);
    });
  }
}

std::vector<telemetry::SourceInfo> SourceInfos(const Config& config, const std::vector<InventorySource>& sources,
                                               const cron::Zone& zone) {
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
  return enabled;
}

namespace {

Result<std::unique_ptr<metrics::Endpoint>> Launch(const Config& config, std::shared_ptr<const metrics::WebConfig> web) {
  const std::string& address = config.Metrics.Listen;
  metrics::EndpointOptions options;
  options.address = address;
  options.metrics = telemetry::Expose;
  options.not_ready = telemetry::NotReadyReason;
  options.files = served_files;
  options.web = std::move(web);
  Result<std::unique_ptr<metrics::Endpoint>> endpoint = metrics::Endpoint::Start(std::move(options));
  if (!endpoint.ok()) {
    return endpoint.error.WithMessage("Failed to listen on metrics address: " + address + " " +
                                      endpoint.error.message());
  }
  LogDebug("Metrics endpoint listening: ", address);
  return endpoint;
}

}  // namespace

Result<std::shared_ptr<const metrics::WebConfig>> LoadWeb(const Config& config) {
  if (config.Metrics.WebConfig.empty()) return std::shared_ptr<const metrics::WebConfig>();
  Result<std::shared_ptr<const metrics::WebConfig>> web = metrics::LoadWebConfig(config.Metrics.WebConfig);
  if (!web.ok()) return web.error.WithMessage("Failed to load web configuration: " + web.error.message());
  return web;
}

Result<std::unique_ptr<metrics::Endpoint>> StartMetrics(const Config& config,
                                                        const std::vector<InventorySource>& sources,
                                                        const cron::Zone& zone) {
  if (config.Metrics.Listen.empty()) return StartEndpoint(config);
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
  telemetry::Enable(SourceInfos(config, sources, zone));
  telemetry::ConfigLoaded(true);
  return Launch(config, std::move(web.value));
}

Result<std::unique_ptr<metrics::Endpoint>> StartEndpoint(const Config& config) {
  if (config.Metrics.Listen.empty()) {
    if (config.Metrics.HttpSd || !config.Metrics.WebConfig.empty()) {
      return Error(ErrorKind::kConfig, "metrics.http_sd and metrics.web_config need metrics.listen");
    }
    return std::unique_ptr<metrics::Endpoint>();
  }
  Result<std::shared_ptr<const metrics::WebConfig>> web = LoadWeb(config);
  if (!web.ok()) return web.error;
  return Launch(config, std::move(web.value));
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
  if (served_files != nullptr) served_files->SetFiles(files.value, config.Metrics.HttpSd);
  return Ok();
}

}  // namespace sdsync
