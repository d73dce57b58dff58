// The registry and the text exposition format 0.0.4.
#include "platform/metrics/metrics.h"

#include <cassert>
#include <cmath>
#include <cstdio>

namespace sdsync::metrics {
namespace {

// A metric name is [a-zA-Z_:][a-zA-Z0-9_:]*, a label name the same without
// ':'.
[[maybe_unused]] bool ValidName(std::string_view s, bool colon) {
  // An empty name fails here, since the loop below would otherwise let it through.
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
    // A digit counts only after the first character: "a1" passes, "1a" does not.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Called only inside assert, so a build with NDEBUG leaves it unused; hence the attribute.
[[maybe_unused]] bool ValidNames(std::string_view name, const std::vector<std::string>& labels) {
  if (!ValidName(name, true)) return false;
  for (const std::string& l : labels) {
    if (!ValidName(l, false)) return false;
  }
  return true;
}

const char* TypeName(Type type) {
  switch (type) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: break;
  }
  return "histogram";
}

// Label values escape backslash, quotation mark and line feed; help texts
// only backslash and line feed.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

// Only a histogram takes the bounds; the other types are built without them.
template <class T>
std::unique_ptr<T> MakeChild(const std::vector<double>& bounds) {
  if constexpr (std::is_same_v<T, Histogram>) {
    return std::make_unique<Histogram>(bounds);
  } else {
    (void)bounds;
    return std::make_unique<T>();
  }
}

using LabelPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// The pairs are views into both arguments, which must outlive the result. Needs at least as many
// values as names.
LabelPairs Pairs(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  LabelPairs pairs;
  for (size_t i = 0; i < names.size(); ++i) pairs.emplace_back(names[i], values[i]);
  return pairs;
}

}  // namespace

std::string FormatValue(double v) {
  // NaN and the infinities go first because printf would spell them "nan" and "inf", not as the
  // format does.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Whole numbers below 1e15 print plainly, so 1234567 gives "1234567". The rest get 17
  // significant digits, enough to read back the same double: 0.1 gives "0.10000000000000001". Both
  // forms fit in buf.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  return buf;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view help, Type type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += TypeName(type);
  out += '\n';
}

void AppendSample(std::string& out, std::string_view name, const LabelPairs& labels, double value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ',';
      out += labels[i].first;
      out += "=\"";
      AppendEscaped(out, labels[i].second, true);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

// bounds_ is declared before buckets_, so it is already filled when its size is read here. The
// extra bucket is the one for +Inf.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), buckets_(bounds_.size() + 1) {}

// Finds the first bound not below v. With bounds {1, 5}, 5 lands in bucket 1 and 7 in bucket 2,
// the +Inf one. The search needs no lock, as bounds_ is const.
void Histogram::Observe(double v) {
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  std::lock_guard lock(mu_);
  ++buckets_[i];
  sum_ += v;
  ++count_;
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  std::lock_guard lock(mu_);
  uint64_t running = 0;
  // Running totals: buckets {2, 0, 3} become {2, 2, 5}, so the last one equals the count.
  for (uint64_t b : buckets_) s.cumulative.push_back(running += b);
  s.sum = sum_;
  s.count = count_;
  return s;
}

template <class T>
T& Family<T>::With(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  // A new label set inserts a null pointer, filled before the lock is released, so Write never
  // meets a null child. The reference stays valid after unlocking because children sit on the heap
  // and are not erased.
  auto& child = children_[values];
  if (!child) child = MakeChild<T>(bounds_);
  return *child;
}

template <class T>
T& Family<T>::With(std::initializer_list<std::string_view> values) {
  return With(std::vector<std::string>(values.begin(), values.end()));
}

template <class T>
void Family<T>::Write(std::string& out, Type type) const {
  // Written even while the family has no series yet. The name and help are const, so this can
  // precede the lock.
  AppendHeader(out, name_, help_, type);
  std::lock_guard lock(mu_);
  for (const auto& [values, child] : children_) {
    LabelPairs labels = Pairs(labels_, values);
    if constexpr (std::is_same_v<T, Histogram>) {
      const Histogram::Snapshot s = child->Read();
      const std::string bucket = name_ + "_bucket";
      for (size_t i = 0; i < s.cumulative.size(); ++i) {
        // cumulative is one longer than bounds_, and that last index becomes +Inf. The string must
        // outlive with_le, which only views it.
        const std::string le = i < bounds_.size() ? FormatValue(bounds_[i]) : "+Inf";
        LabelPairs with_le = labels;
        with_le.emplace_back("le", le);
        AppendSample(out, bucket, with_le, static_cast<double>(s.cumulative[i]));
      }
      AppendSample(out, name_ + "_sum", labels, s.sum);
      AppendSample(out, name_ + "_count", labels, static_cast<double>(s.count));
    } else {
      AppendSample(out, name_, labels, child->Value());
    }
  }
}

// The member templates are defined in this file alone, so another metric type needs its own line
// here to link.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labels) {
  // Must come before the moves below, which empty both arguments.
  assert(ValidNames(name, labels));
  std::lock_guard lock(mu_);
  Entry e{Type::kCounter, {}, {}, {}};
  // The constructor is private to Family and its friend Registry, so make_unique cannot call it.
  // The family lives on the heap, which keeps the returned reference valid when entries_ grows.
  e.counter.reset(new Family<Counter>(std::move(name), std::move(help), std::move(labels), {}));
  entries_.push_back(std::move(e));
  return *entries_.back().counter;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labels) {
  assert(ValidNames(name, labels));
  std::lock_guard lock(mu_);
  Entry e{Type::kGauge, {}, {}, {}};
  e.gauge.reset(new Family<Gauge>(std::move(name), std::move(help), std::move(labels), {}));
  entries_.push_back(std::move(e));
  return *entries_.back().gauge;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  assert(ValidNames(name, labels));
  std::lock_guard lock(mu_);
  Entry e{Type::kHistogram, {}, {}, {}};
  e.histogram.reset(new Family<Histogram>(std::move(name), std::move(help), std::move(labels), std::move(bounds)));
  entries_.push_back(std::move(e));
  return *entries_.back().histogram;
}

void Registry::AddCollector(std::function<void(std::string&)> collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

std::string Registry::Expose() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    // The type tells which of the entry's three pointers is set; the other two are null.
    switch (e.type) {
      case Type::kCounter: e.counter->Write(out, e.type); break;
      case Type::kGauge: e.gauge->Write(out, e.type); break;
      case Type::kHistogram: e.histogram->Write(out, e.type); break;
    }
  }
  // Collectors run with mu_ held, so one that calls back into this registry would deadlock.
  for (const auto& collect : collectors_) collect(out);
  return out;
}

}  // namespace sdsync::metrics
