// Counters, gauges and fixed-bucket histograms, and their Prometheus text exposition (format
// version 0.0.4).
//
// Updates are lock-free atomic operations; finding the series of a label set takes a shared
// lock (an exclusive one only the first time the set is seen), so callers on a hot path may keep
// the returned reference, which stays valid as long as the registry. Write takes each family's
// lock briefly to list its series. All operations are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmo::metrics {

using Labels = std::vector<std::string>;  // values, in the order of the family's label names

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);
  struct Snapshot {
    std::vector<uint64_t> Cumulative;  // per bound, then +Inf
    double Sum = 0;
    uint64_t Count = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double>& bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, then +Inf
  std::atomic<double> sum_{0};
};

template <typename T>
class Family;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Families are kept for the registry's lifetime; names must be unique.
  Family<Counter>& NewCounter(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Gauge>& NewGauge(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Histogram>& NewHistogram(std::string name, std::string help, std::vector<double> bounds,
                                  std::vector<std::string> labelNames = {});
  // A gauge whose series are read at exposition time: fn returns (label values, value) pairs.
  using Collect = std::function<std::vector<std::pair<Labels, double>>()>;
  void NewGaugeFunc(std::string name, std::string help, std::vector<std::string> labelNames, Collect fn);

  // Every family in name order, series in label order.
  std::string Write() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::function<void(std::string&)>> writers_;  // by name
  std::vector<std::shared_ptr<void>> owned_;
};

template <typename T>
class Family {
 public:
  Family(std::vector<std::string> labelNames, std::vector<double> bounds = {})
      : labelNames_(std::move(labelNames)), bounds_(std::move(bounds)) {}
  // The series of these label values (as many as the family has names), made on first use.
  T& With(const Labels& values);
  T& With() { return With(Labels{}); }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  const std::vector<double>& Bounds() const { return bounds_; }
  // Calls fn for each series, in label order, under the family's shared lock.
  void ForEach(const std::function<void(const Labels&, const T&)>& fn) const;

 private:
  const std::vector<std::string> labelNames_;
  const std::vector<double> bounds_;
  mutable std::shared_mutex mu_;
  std::map<Labels, std::unique_ptr<T>> series_;  // guarded by mu_
};

// The exposition text of a label set: {a="x",b="y"}, values escaped; empty for no labels.
std::string FormatLabels(const std::vector<std::string>& names, const Labels& values, const std::string& extraName = "",
                         const std::string& extraValue = "");
// A sample value as Prometheus writes it: integers without a fraction, +Inf, NaN.
std::string FormatValue(double v);

}  // namespace velmo::metrics
