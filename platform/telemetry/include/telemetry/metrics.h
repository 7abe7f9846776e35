// Metric instruments: monotonic counters and histograms with attributes, aggregated in memory
// (cumulative since the meter's creation) and read by exporters through Meter::collect().
//
//   auto& executions = meter.counter("application_executions", "Executions", "1");
//   executions.add(1, {{"result", "Success"}, {"region", region}});
//
// Thread-safe: instruments may be used from any thread; an instrument's reference stays valid
// for the meter's lifetime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/log.h"

namespace telemetry {

// Attributes in a canonical order (sorted by name), so equal sets aggregate together.
using Attributes = std::vector<std::pair<std::string, FieldValue>>;
Attributes make_attributes(std::initializer_list<Field> fields);

struct HistogramPoint {
  std::uint64_t count = 0;
  double sum = 0, min = 0, max = 0;
  std::vector<std::uint64_t> bucket_counts;  // bounds.size() + 1
};

struct MetricData {
  enum class Kind { Counter, Histogram };
  std::string name, description, unit;
  Kind kind = Kind::Counter;
  std::vector<double> bounds;  // histograms
  struct Point {
    Attributes attributes;
    std::uint64_t value = 0;  // counters
    HistogramPoint histogram;
  };
  std::vector<Point> points;
  std::chrono::system_clock::time_point start, time;
};

// One attribute set's value of a counter; a set only prepared, never added to, is not reported.
struct CounterCell {
  std::atomic<std::uint64_t> value{0};
  std::atomic<bool> used{false};
  void add(std::uint64_t v) noexcept {
    value.fetch_add(v, std::memory_order_relaxed);
    if (!used.load(std::memory_order_relaxed)) used.store(true, std::memory_order_relaxed);
  }
};

// One attribute set's value of a histogram, with a lock of its own: points of different sets
// are recorded without meeting.
struct HistogramCell {
  std::mutex mutex;
  HistogramPoint point;  // guarded by mutex
};

// An attribute set of a counter or histogram found (or made) once, for a caller that records the
// same set again and again (an application's executions): recording through it builds, sorts and
// looks up nothing, and touches only that set's value. Valid as long as its meter; an empty
// handle records nothing.
class CounterHandle {
 public:
  CounterHandle() = default;
  void add(std::uint64_t value) const noexcept {
    if (cell_) cell_->add(value);
  }

 private:
  friend class Counter;
  explicit CounterHandle(CounterCell* cell) : cell_(cell) {}
  CounterCell* cell_ = nullptr;
};

class HistogramHandle {
 public:
  HistogramHandle() = default;
  void record(double value) const;

 private:
  friend class Histogram;
  HistogramHandle(HistogramCell* cell, const std::vector<double>* bounds) : cell_(cell), bounds_(bounds) {}
  HistogramCell* cell_ = nullptr;
  const std::vector<double>* bounds_ = nullptr;
};

class Counter {
 public:
  void add(std::uint64_t value, std::initializer_list<Field> attributes = {});
  void add(std::uint64_t value, Attributes&& attributes);
  // Copies the attributes only for a set not seen before.
  void add(std::uint64_t value, const Attributes& attributes);
  // The set's handle (a new set is reported once it has been added to).
  CounterHandle prepare(const Attributes& attributes);

 private:
  friend class Meter;
  CounterCell& cell(const Attributes& sorted);  // with mutex_ held
  std::mutex mutex_;
  std::map<Attributes, CounterCell> values_;  // guarded by mutex_ (the map; the cells are atomic)
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {}
  void record(double value, std::initializer_list<Field> attributes = {});
  void record(double value, Attributes&& attributes);
  // Copies the attributes only for a set not seen before: one set recorded in several histograms
  // costs no copy per value.
  void record(double value, const Attributes& attributes);
  // The set's handle (a new set is reported once it has a value).
  HistogramHandle prepare(const Attributes& attributes);

 private:
  friend class Meter;
  HistogramCell& cell(const Attributes& sorted);  // with mutex_ held
  std::vector<double> bounds_;
  std::mutex mutex_;
  std::map<Attributes, HistogramCell> values_;  // guarded by mutex_ (the map; each cell by its own lock)
};

// The default histogram bounds of OpenTelemetry SDKs.
std::vector<double> default_bounds();

class Meter {
 public:
  explicit Meter(std::string scope_name = "kelv");
  const std::string& scope() const noexcept { return scope_; }
  // Returns the instrument of that name, creating it on first use.
  Counter& counter(std::string_view name, std::string_view description = {}, std::string_view unit = {});
  Histogram& histogram(std::string_view name, std::string_view description = {}, std::string_view unit = {},
                       std::vector<double> bounds = default_bounds());
  // A snapshot of every instrument's cumulative values.
  std::vector<MetricData> collect() const;

 private:
  struct Entry {
    std::string description, unit;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Histogram> histogram;
  };
  std::string scope_;
  std::chrono::system_clock::time_point start_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> instruments_;  // guarded by mutex_
};

}  // namespace telemetry
