/*
 * Keeps running counters and value distributions per attribute set and copies them out on demand.
 * Attributes are sorted by name before lookup, so the same set given in two orders reaches one
 * cell. Callers either have the cell looked up as they add or record, or prepare a handle that
 * points straight at it. A Meter owns the instruments by name, and collect() reads their totals
 * without resetting them. Where locks nest, the order is meter, instrument, histogram cell.
 */
#include "telemetry/metrics.h"

#include <algorithm>

namespace telemetry {

Attributes make_attributes(std::initializer_list<Field> fields) {
  Attributes out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.emplace_back(std::string(f.name), f.value);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void Counter::add(std::uint64_t value, std::initializer_list<Field> attributes) {
  add(value, make_attributes(attributes));
}

void Histogram::record(double value, std::initializer_list<Field> attributes) {
  record(value, make_attributes(attributes));
}

namespace {
bool by_name(const std::pair<std::string, FieldValue>& a, const std::pair<std::string, FieldValue>& b) {
  return a.first < b.first;
}

// The caller holds the cell's mutex, and bounds must be ascending. lower_bound finds the first
// bound not below the value, so a bucket includes its upper bound: with bounds {0, 5, 10}, 5 goes
// to bucket 1, 6 to bucket 2, and 11 to bucket 3, the extra one past the last bound.
void add_value(HistogramPoint& p, const std::vector<double>& bounds, double value) {
  const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
  if (p.bucket_counts.empty()) p.bucket_counts.assign(bounds.size() + 1, 0);
  // The first value sets both min and max, whatever they held before.
  if (p.count == 0 || value < p.min) p.min = value;
  if (p.count == 0 || value > p.max) p.max = value;
  ++p.count;
  p.sum += value;
  ++p.bucket_counts[bucket];
}
}  // namespace

// The caller holds mutex_ and passes sorted attributes; another order would make a second cell for
// the same set.
CounterCell& Counter::cell(const Attributes& sorted) {
  auto it = values_.find(sorted);
  if (it == values_.end()) it = values_.try_emplace(sorted).first;
  return it->second;
}

void Counter::add(std::uint64_t value, Attributes&& attributes) {
  std::sort(attributes.begin(), attributes.end(), by_name);
  std::lock_guard lock(mutex_);
  auto it = values_.find(attributes);
  // The lookup comes first, so the attributes are moved from only when a new key is needed.
  if (it == values_.end()) it = values_.try_emplace(std::move(attributes)).first;
  it->second.add(value);
}

void Counter::add(std::uint64_t value, const Attributes& attributes) {
  // Sorted input needs no copy. Otherwise the temporary copy selects the rvalue overload, which
  // sorts it and takes mutex_ itself, so this must come before the lock.
  if (!std::is_sorted(attributes.begin(), attributes.end(), by_name)) {
    add(value, Attributes(attributes));
    return;
  }
  std::lock_guard lock(mutex_);
  cell(attributes).add(value);
}

// Makes the cell at once, still unused. The handle keeps a raw pointer to it, so it must not
// outlive the counter.
CounterHandle Counter::prepare(const Attributes& attributes) {
  Attributes sorted = attributes;
  std::sort(sorted.begin(), sorted.end(), by_name);
  std::lock_guard lock(mutex_);
  return CounterHandle(&cell(sorted));
}

HistogramCell& Histogram::cell(const Attributes& sorted) {
  auto it = values_.find(sorted);
  if (it == values_.end()) it = values_.try_emplace(sorted).first;
  return it->second;
}

void Histogram::record(double value, Attributes&& attributes) {
  std::sort(attributes.begin(), attributes.end(), by_name);
  // The pointer is used after mutex_ is released, so cells must stay at fixed addresses and must
  // not be erased. Updating one cell then doesn't hold up lookups of others.
  HistogramCell* c;
  {
    std::lock_guard lock(mutex_);
    auto it = values_.find(attributes);
    if (it == values_.end()) it = values_.try_emplace(std::move(attributes)).first;
    c = &it->second;
  }
  std::lock_guard lock(c->mutex);
  add_value(c->point, bounds_, value);
}

void Histogram::record(double value, const Attributes& attributes) {
  if (!std::is_sorted(attributes.begin(), attributes.end(), by_name)) {
    record(value, Attributes(attributes));
    return;
  }
  HistogramCell* c;
  {
    std::lock_guard lock(mutex_);
    c = &cell(attributes);
  }
  std::lock_guard lock(c->mutex);
  add_value(c->point, bounds_, value);
}

HistogramHandle Histogram::prepare(const Attributes& attributes) {
  Attributes sorted = attributes;
  std::sort(sorted.begin(), sorted.end(), by_name);
  std::lock_guard lock(mutex_);
  return HistogramHandle(&cell(sorted), &bounds_);
}

// Takes only the cell's mutex, with no lookup; a handle without a cell ignores the value.
void HistogramHandle::record(double value) const {
  if (!cell_) return;
  std::lock_guard lock(cell_->mutex);
  add_value(cell_->point, *bounds_, value);
}

std::vector<double> default_bounds() {
  return {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
}

Meter::Meter(std::string scope_name) : scope_(std::move(scope_name)), start_(std::chrono::system_clock::now()) {}

// The first call for a name fixes its description and unit; later calls get the same instrument
// back.
Counter& Meter::counter(std::string_view name, std::string_view description, std::string_view unit) {
  std::lock_guard lock(mutex_);
  auto it = instruments_.find(name);
  if (it == instruments_.end()) {
    Entry e{std::string(description), std::string(unit), std::make_unique<Counter>(), nullptr};
    it = instruments_.emplace(std::string(name), std::move(e)).first;
  }
  // The name may already belong to a histogram; the counter then joins that entry.
  if (!it->second.counter) it->second.counter = std::make_unique<Counter>();
  return *it->second.counter;
}

Histogram& Meter::histogram(std::string_view name, std::string_view description, std::string_view unit,
                            std::vector<double> bounds) {
  std::lock_guard lock(mutex_);
  auto it = instruments_.find(name);
  if (it == instruments_.end()) {
    Entry e{std::string(description), std::string(unit), nullptr, std::make_unique<Histogram>(std::move(bounds))};
    it = instruments_.emplace(std::string(name), std::move(e)).first;
  }
  if (!it->second.histogram) it->second.histogram = std::make_unique<Histogram>(default_bounds());
  return *it->second.histogram;
}

// Values run from start_ to now, one time shared by the whole result. A name with both instruments
// gives two items, and an instrument without reported points still gives one.
std::vector<MetricData> Meter::collect() const {
  std::vector<MetricData> out;
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  for (const auto& [name, e] : instruments_) {
    if (e.counter) {
      MetricData m{name, e.description, e.unit, MetricData::Kind::Counter, {}, {}, start_, now};
      std::lock_guard l(e.counter->mutex_);
      for (const auto& [attrs, c] : e.counter->values_)
        if (c.used.load(std::memory_order_relaxed))  // prepared, never added to: not reported
          m.points.push_back({attrs, c.value.load(std::memory_order_relaxed), {}});
      out.push_back(std::move(m));
    }
    if (e.histogram) {
      MetricData m{name, e.description, e.unit, MetricData::Kind::Histogram, e.histogram->bounds_, {}, start_, now};
      std::lock_guard l(e.histogram->mutex_);
      for (auto& [attrs, c] : e.histogram->values_) {
        // Handles record under this mutex alone, so the instrument's lock would not keep the point
        // consistent while it is copied.
        std::lock_guard point_lock(c.mutex);
        if (c.point.count == 0) continue;  // prepared, never recorded
        m.points.push_back({attrs, 0, c.point});
      }
      out.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace telemetry
