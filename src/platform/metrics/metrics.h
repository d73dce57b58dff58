// A small metrics registry: counters, gauges and histograms with label sets,
// written in the Prometheus text exposition format 0.0.4, plus the standard
// process metrics read from /proc at scrape time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sdsync::metrics {

// Only ever goes up: a negative or NaN increment is ignored.
class Counter {
 public:
  void Inc(double v = 1) {
    if (v > 0) value_.fetch_add(v, std::memory_order_relaxed);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations are rare (one per run), so a lock keeps the buckets, the sum
// and the count consistent with each other in every scrape.
class Histogram {
 public:
  // bounds: upper bounds, strictly increasing; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> buckets_;  // non-cumulative, one per bound, then +Inf
  double sum_ = 0;
  uint64_t count_ = 0;
};

enum class Type { kCounter, kGauge, kHistogram };

class Registry;

// All series of one metric name. A child, once made, lives as long as the
// family: callers keep the reference and skip the lookup on the hot path.
template <class T>
class Family {
 public:
  // One value per label name, in the family's label order.
  T& With(std::initializer_list<std::string_view> values);
  T& With(const std::vector<std::string>& values);

 private:
  friend class Registry;
  Family(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds)
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), bounds_(std::move(bounds)) {}
  void Write(std::string& out, Type type) const;

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labels_;
  const std::vector<double> bounds_;  // histograms only
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> children_;
};

// Families are written in registration order, their series sorted by label
// values. REQUIRES: names and label names are valid Prometheus names
// (asserted; a release build does not check them).
class Registry {
 public:
  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                  std::vector<double> bounds);
  // A collector appends whole families (see AppendHeader, AppendSample) at
  // every scrape, after the registered families.
  void AddCollector(std::function<void(std::string&)> collector);

  // The exposition text.
  std::string Expose() const;

 private:
  struct Entry {
    Type type;
    std::unique_ptr<Family<Counter>> counter;
    std::unique_ptr<Family<Gauge>> gauge;
    std::unique_ptr<Family<Histogram>> histogram;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<std::function<void(std::string&)>> collectors_;
};

// The content type of Expose's text.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Pieces of the text format, for collectors.
void AppendHeader(std::string& out, std::string_view name, std::string_view help, Type type);
void AppendSample(std::string& out, std::string_view name,
                  const std::vector<std::pair<std::string_view, std::string_view>>& labels, double value);
std::string FormatValue(double v);

// process_cpu_seconds_total, process_resident_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds of the
// calling process, read now; a value that cannot be read is left out.
void AppendProcessMetrics(std::string& out);

}  // namespace sdsync::metrics
