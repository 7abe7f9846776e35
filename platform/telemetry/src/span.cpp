/*
 * Times units of work and reports each one to the registered sinks when it ends. Starting a span
 * takes a record from the thread's pool, gives it a new id and joins the parent's trace or begins
 * a new one. Entering a span puts its context on a thread-local stack, where later spans on that
 * thread find their default parent. Ending it passes the record to the hand-off or directly to the
 * sinks, then returns it to the pool of the ending thread. A span whose level is disabled has no
 * record, and its operations do nothing.
 */
#include "telemetry/span.h"

#include "handoff_internal.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <shared_mutex>

namespace telemetry {

namespace {

struct SpanRegistry {
  std::shared_mutex mutex;
  std::vector<std::shared_ptr<SpanSink>> sinks;  // guarded by mutex
  std::atomic<std::size_t> count{0};             // sinks.size(), read without the lock
};

SpanRegistry& span_registry() {
  static SpanRegistry* r = new SpanRegistry();  // never destroyed: spans may end during exit
  return *r;
}

// Contexts of the spans entered on this thread, innermost last. They are copies, so they stay
// readable after their span has ended.
thread_local std::vector<SpanContext> t_stack;

// Zero is drawn again because an all-zero span id means "no span" to valid().
std::uint64_t random64() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  std::uint64_t v;
  do v = rng();
  while (v == 0);
  return v;
}

template <std::size_t N>
void fill_random(std::array<std::uint8_t, N>& out) {
  // Each draw fills up to eight bytes, lowest byte first: an 8-byte id takes one draw, a 12-byte
  // array two, with only four bytes used from the second.
  for (std::size_t i = 0; i < N; i += 8) {
    std::uint64_t v = random64();
    for (std::size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
}

}  // namespace

bool SpanContext::valid() const noexcept {
  for (auto b : span_id)
    if (b) return true;
  return false;
}

void add_span_sink(std::shared_ptr<SpanSink> sink) {
  auto& r = span_registry();
  std::unique_lock lock(r.mutex);
  r.sinks.push_back(std::move(sink));
  r.count.store(r.sinks.size(), std::memory_order_relaxed);
}

void clear_span_sinks() {
  auto& r = span_registry();
  std::unique_lock lock(r.mutex);
  r.sinks.clear();
  r.count.store(0, std::memory_order_relaxed);
}

bool span_records_wanted() {
  auto& r = span_registry();
  // Sinks are asked under the shared lock, so wants_records() must not add or clear sinks, which
  // needs the exclusive one.
  std::shared_lock lock(r.mutex);
  for (const auto& sink : r.sinks)
    if (sink->wants_records()) return true;
  return false;
}

SpanContext current_span() noexcept { return t_stack.empty() ? SpanContext{} : t_stack.back(); }

namespace {

// Ended spans' records, kept by the thread that ended them for its next spans: a span's record,
// its texts and its fields' texts keep their room, so a thread that makes the same spans again
// and again allocates none of them.
struct RecordPool {
  static constexpr std::size_t kKept = 16;
  std::vector<std::unique_ptr<SpanRecord>> kept;
};
thread_local RecordPool t_pool;

// A reused record still holds its previous span's name, fields and ids; start() has to overwrite
// or clear them.
std::unique_ptr<SpanRecord> take_record() {
  auto& kept = t_pool.kept;
  if (kept.empty()) return std::make_unique<SpanRecord>();
  auto r = std::move(kept.back());
  kept.pop_back();
  return r;
}

// Resets just what start() doesn't always write. With 16 records already kept, a further one is
// freed.
void keep_record(std::unique_ptr<SpanRecord> r) {
  if (!r || t_pool.kept.size() >= RecordPool::kKept) return;
  r->parent_span_id = {};
  r->error = false;
  r->status_message.clear();
  t_pool.kept.push_back(std::move(r));
}

void assign(FieldValue& to, const FieldValue& from) { to = from; }
void assign(FieldValue& to, const FieldViewValue& from) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          // A string already in place keeps its buffer; any other type has to be replaced by a new
          // string.
          if (auto* text = std::get_if<std::string>(&to)) text->assign(v);
          else to.emplace<std::string>(v);
        } else {
          to = v;
        }
      },
      from);
}

// The fields into a kept record's fields, reusing their room.
template <class F>
void fill_fields(std::vector<std::pair<std::string, FieldValue>>& out, std::span<const F> fields) {
  // With 3 old fields and 2 new ones, two are overwritten and the third is erased; with 1 old and
  // 3 new, one is overwritten and two are appended.
  const std::size_t reused = std::min(out.size(), fields.size());
  for (std::size_t i = 0; i < reused; ++i) {
    out[i].first.assign(fields[i].name);
    assign(out[i].second, fields[i].value);
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(reused), out.end());
  for (std::size_t i = reused; i < fields.size(); ++i) {
    // The false is a placeholder that assign() replaces, so both field types share this path.
    auto& [name, value] = out.emplace_back(std::string(fields[i].name), FieldValue(false));
    (void)name;
    assign(value, fields[i].value);
  }
}

}  // namespace

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields,
           SpanKind kind) {
  start(level, target, name, current_span(), std::span<const Field>(fields.begin(), fields.size()), kind);
}

Span::Span(Level level, std::string_view target, std::string_view name, const SpanContext& parent,
           std::initializer_list<Field> fields, SpanKind kind) {
  start(level, target, name, parent, std::span<const Field>(fields.begin(), fields.size()), kind);
}

// The viewed texts are copied before this returns, or not kept at all, so they need to last only
// for the call.
Span Span::with_views(Level level, std::string_view target, std::string_view name,
                      std::initializer_list<FieldView> fields, SpanKind kind) {
  Span span;
  span.start(level, target, name, current_span(), std::span<const FieldView>(fields.begin(), fields.size()), kind);
  return span;
}

template <class F>
void Span::start(Level level, std::string_view target, std::string_view name, const SpanContext& parent,
                 std::span<const F> fields, SpanKind kind) {
  if (!telemetry::enabled(level)) return;
  record_ = take_record();
  // The context is always made: the events logged inside the span carry it.
  record_->bare = !span_records_wanted();
  if (!record_->bare) {
    record_->name.assign(name);
    record_->target.assign(target);
    fill_fields(record_->fields, fields);
  } else {
    record_->name.clear();
    record_->target.clear();
    record_->fields.clear();
  }
  record_->level = level;
  record_->kind = kind;
  // An invalid parent, such as current_span() outside any entered span, makes this the root of a
  // new trace.
  if (parent.valid()) {
    record_->context.trace_id = parent.trace_id;
    record_->parent_span_id = parent.span_id;
  } else {
    fill_random(record_->context.trace_id);
  }
  fill_random(record_->context.span_id);
  record_->start = std::chrono::system_clock::now();
}

// The source is left without a record, so its destructor reports nothing and the span ends once.
Span::Span(Span&& other) noexcept : record_(std::move(other.record_)) {}

Span::~Span() { end(); }

// The reference points into the record, which is reused after end(), so copy the context to keep
// it longer.
const SpanContext& Span::context() const noexcept {
  static const SpanContext kNone{};
  return record_ ? record_->context : kNone;
}

// A field with the same name is overwritten in place: "n" set to 3 at the start and recorded as 4
// stays one field.
void Span::record(std::string_view name, FieldValue value) {
  if (!record_ || record_->bare) return;
  for (auto& [k, v] : record_->fields)
    if (k == name) {
      v = std::move(value);
      return;
    }
  record_->fields.emplace_back(std::string(name), std::move(value));
}

void Span::set_error(std::string_view message) {
  if (!record_) return;
  record_->error = true;
  record_->status_message = message;
}

// Safe to repeat: the first call moves the record away, so a later one, or the destructor, returns
// at once. The sinks are called directly when the hand-off is off or doesn't take the span.
void Span::end() {
  if (!record_) return;
  record_->end = std::chrono::system_clock::now();
  // With no sink, nobody is told: nothing to hand over.
  if (span_registry().count.load(std::memory_order_relaxed) != 0 &&
      (!detail::handoff_on() || !detail::hand_off_span(*record_)))
    detail::dispatch_span(*record_);
  // Must come last, since the record may be refilled by this thread's next span; a sink called
  // directly has to copy what it keeps.
  keep_record(std::move(record_));
}

void detail::dispatch_span(const SpanRecord& span) {
  auto& r = span_registry();
  std::shared_lock lock(r.mutex);
  // Runs under the shared lock, so on_end() must not add or clear sinks.
  for (const auto& sink : r.sinks) sink->on_end(span);
}

// A disabled span pushes nothing, so spans started inside it take the enclosing entered span as
// parent.
Span::Entered::Entered(const Span* span) {
  if (span->record_) {
    t_stack.push_back(span->record_->context);
    pushed_ = true;
  }
}

Span::Entered::~Entered() {
  // Removes whatever is on top, so scopes must close in reverse order and on the thread that
  // opened them.
  if (pushed_ && !t_stack.empty()) t_stack.pop_back();
}

}  // namespace telemetry
