/*
 * Keeps counters, gauges and histograms per label set and renders them as Prometheus text.
 * Registering a metric stores a writer function under its name; Write runs the writers in name
 * order, and those of families walk their series through ForEach. Sample updates are relaxed
 * atomics, while the maps of writers and series are guarded by shared mutexes. Write takes the
 * registry's lock first and a family's lock inside it.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace velmo::metrics {

// Holds a reference to bounds, not a copy, so the vector must outlive the histogram; With passes
// the family's own bounds_. The extra slot counts values above the last bound.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

void Histogram::Observe(double v) {
  // Finds the first bound not below v, so a value equal to a bound belongs to that bucket. With
  // bounds 0.005, 0.1 and 0.5, the value 0.1 goes to slot 1 and 7 to slot 3. This needs ascending
  // bounds.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.Cumulative.push_back(total);
  }
  // Count comes from the buckets, so it equals the +Inf bucket even while Observe runs. Sum is
  // read separately and may be an observation ahead or behind.
  s.Count = total;
  s.Sum = sum_.load(std::memory_order_relaxed);
  return s;
}

template <typename T>
T& Family<T>::With(const Labels& values) {
  {
    std::shared_lock lock(mu_);
    if (auto it = series_.find(values); it != series_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Looked up again because another thread may have added the series between the two locks. The
  // returned reference outlives the lock: the series sits behind a unique_ptr and is not removed
  // from the map.
  auto& slot = series_[values];
  if (!slot) {
    if constexpr (std::is_same_v<T, Histogram>) {
      slot = std::make_unique<Histogram>(bounds_);
    } else {
      slot = std::make_unique<T>();
    }
  }
  return *slot;
}

template <typename T>
void Family<T>::ForEach(const std::function<void(const Labels&, const T&)>& fn) const {
  // The lock is held while fn runs, so fn must not call With on this family for a new label set,
  // which would wait for the exclusive lock.
  std::shared_lock lock(mu_);
  for (const auto& [labels, s] : series_) fn(labels, *s);
}

// The template bodies are in this file, so another series type needs its own instantiation here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

namespace {

std::string escapeHelp(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void header(std::string& out, const std::string& name, const std::string& help, const char* type) {
  out += "# HELP " + name + " " + escapeHelp(help) + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Below 1e15 a whole double converts to int64_t exactly, so 7.0 prints as "7"; 0.005 takes the
  // general format.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

std::string FormatLabels(const std::vector<std::string>& names, const Labels& values, const std::string& extraName,
                         const std::string& extraValue) {
  std::string out;
  auto add = [&](const std::string& n, const std::string& v) {
    out += out.empty() ? "{" : ",";
    out += n + "=\"";
    for (char c : v) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    out += '"';
  };
  // Stops at the shorter list, so surplus names or values are left out.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) add(names[i], values[i]);
  if (!extraName.empty()) add(extraName, extraValue);
  if (!out.empty()) out += '}';
  return out;
}

Family<Counter>& Registry::NewCounter(std::string name, std::string help, std::vector<std::string> labelNames) {
  auto f = std::make_shared<Family<Counter>>(std::move(labelNames));
  std::unique_lock lock(mu_);
  owned_.push_back(f);
  // The writer shares ownership of the family. Registering a name twice replaces the first writer,
  // and that family, though still alive in owned_, is no longer written.
  writers_[name] = [f, name, help](std::string& out) {
    header(out, name, help, "counter");
    f->ForEach([&](const Labels& l, const Counter& c) {
      out += name + FormatLabels(f->LabelNames(), l) + " " + std::to_string(c.Value()) + "\n";
    });
  };
  return *f;
}

Family<Gauge>& Registry::NewGauge(std::string name, std::string help, std::vector<std::string> labelNames) {
  auto f = std::make_shared<Family<Gauge>>(std::move(labelNames));
  std::unique_lock lock(mu_);
  owned_.push_back(f);
  writers_[name] = [f, name, help](std::string& out) {
    header(out, name, help, "gauge");
    f->ForEach([&](const Labels& l, const Gauge& g) {
      out += name + FormatLabels(f->LabelNames(), l) + " " + std::to_string(g.Value()) + "\n";
    });
  };
  return *f;
}

Family<Histogram>& Registry::NewHistogram(std::string name, std::string help, std::vector<double> bounds,
                                          std::vector<std::string> labelNames) {
  // Observe's binary search and the cumulative buckets both rely on this order.
  std::sort(bounds.begin(), bounds.end());
  auto f = std::make_shared<Family<Histogram>>(std::move(labelNames), std::move(bounds));
  std::unique_lock lock(mu_);
  owned_.push_back(f);
  writers_[name] = [f, name, help](std::string& out) {
    header(out, name, help, "histogram");
    f->ForEach([&](const Labels& l, const Histogram& h) {
      auto s = h.Read();
      const auto& names = f->LabelNames();
      for (size_t i = 0; i < s.Cumulative.size(); ++i) {
        std::string le = i < f->Bounds().size() ? FormatValue(f->Bounds()[i]) : "+Inf";
        out += name + "_bucket" + FormatLabels(names, l, "le", le) + " " + std::to_string(s.Cumulative[i]) + "\n";
      }
      out += name + "_sum" + FormatLabels(names, l) + " " + FormatValue(s.Sum) + "\n";
      out += name + "_count" + FormatLabels(names, l) + " " + std::to_string(s.Count) + "\n";
    });
  };
  return *f;
}

void Registry::NewGaugeFunc(std::string name, std::string help, std::vector<std::string> labelNames, Collect fn) {
  std::unique_lock lock(mu_);
  writers_[name] = [name, help, labelNames, fn = std::move(fn)](std::string& out) {
    header(out, name, help, "gauge");
    auto series = fn();
    // fn may return its series in any order; sorting keeps the output stable, as the map does for
    // families.
    std::sort(series.begin(), series.end());
    for (const auto& [l, v] : series) out += name + FormatLabels(labelNames, l) + " " + FormatValue(v) + "\n";
  };
}

std::string Registry::Write() const {
  std::string out;
  std::shared_lock lock(mu_);
  // fn of a gauge function runs under this lock, so it must not register metrics on the same
  // registry.
  for (const auto& [name, w] : writers_) w(out);
  return out;
}

}  // namespace velmo::metrics
