// Each thread's buffer is a ring of bytes with one producer (its thread) and one consumer at a
// time (whoever holds its `consume` lock: the hand-off's thread, a flush, or the thread itself
// for a record too large for the ring). A record is written as its size, then its parts packed
// one after the other; the consumer copies it out whole and unpacks it there. Nothing of the
// producer's side allocates or takes a lock once the thread's ring exists.
#include "telemetry/handoff.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "handoff_internal.h"
#include "support/thread.h"

namespace telemetry {
namespace detail {
std::atomic<bool> g_handoff{false};
}

namespace {

using Clock = std::chrono::steady_clock;

static_assert(std::is_same_v<FieldValue, std::variant<bool, std::int64_t, std::uint64_t, double, std::string>> &&
                  std::is_same_v<FieldViewValue, std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view>>,
              "field values are packed under their alternative's index and unpacked by it, in this order");

enum class Kind : std::uint8_t { Event = 0, Span = 1 };

struct Ring {
  explicit Ring(std::size_t capacity) : data(new char[capacity]), mask(capacity - 1) {}
  std::size_t capacity() const noexcept { return mask + 1; }

  std::unique_ptr<char[]> data;
  const std::size_t mask;
  alignas(64) std::atomic<std::uint64_t> head{0};  // written by the producer
  std::uint64_t seen_tail = 0;                     // the producer's last look at `tail`
  std::atomic<std::uint64_t> dropped{0};           // by the producer
  alignas(64) std::atomic<std::uint64_t> tail{0};  // written by the consumer
  std::mutex consume;                              // held by whoever takes records out
  std::atomic<bool> retired{false};                // its thread has ended
};

// Writes bytes into the ring from `at` on, across its end.
struct Put {
  char* base;
  std::size_t mask;
  std::uint64_t at;
  void bytes(const void* p, std::size_t n) {
    if (n == 0) return;  // an empty text may have no storage at all
    const std::size_t off = static_cast<std::size_t>(at) & mask;
    const std::size_t first = std::min(n, mask + 1 - off);
    std::memcpy(base + off, p, first);
    if (n > first) std::memcpy(base, static_cast<const char*>(p) + first, n - first);
    at += n;
  }
  template <class T>
  void scalar(T v) {
    bytes(&v, sizeof v);
  }
  void text(std::string_view t) {
    scalar(static_cast<std::uint32_t>(t.size()));
    bytes(t.data(), t.size());
  }
};

// Counts what a Put would write.
struct Count {
  std::size_t size = 0;
  void bytes(const void*, std::size_t n) { size += n; }
  template <class T>
  void scalar(T) {
    size += sizeof(T);
  }
  void text(std::string_view t) { size += sizeof(std::uint32_t) + t.size(); }
};

template <class W, class V>
void put_value(W& w, const V& value) {
  w.scalar(static_cast<std::uint8_t>(value.index()));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) w.text(x);
        else if constexpr (std::is_same_v<T, bool>) w.scalar(static_cast<std::uint8_t>(x));
        else w.scalar(x);
      },
      value);
}

template <class W>
void put_context(W& w, const SpanContext& c) {
  w.bytes(c.trace_id.data(), c.trace_id.size());
  w.bytes(c.span_id.data(), c.span_id.size());
}

template <class W, class F>
void put_event(W& w, const detail::EventHead& head, std::span<const F> fields, const SpanContext& span) {
  w.scalar(std::uint32_t{0});  // the record's size, set once known
  w.scalar(static_cast<std::uint8_t>(Kind::Event));
  w.scalar(static_cast<std::uint8_t>(head.level));
  w.scalar(head.time.time_since_epoch().count());
  w.scalar(reinterpret_cast<std::uintptr_t>(head.file));  // a source position's text lives as long as the program
  w.scalar(head.line);
  put_context(w, span);
  w.text(head.target);
  w.text(head.message);
  w.scalar(static_cast<std::uint32_t>(fields.size()));
  for (const auto& f : fields) {
    w.text(f.name);
    put_value(w, f.value);
  }
}

template <class W>
void put_span(W& w, const SpanRecord& s) {
  w.scalar(std::uint32_t{0});
  w.scalar(static_cast<std::uint8_t>(Kind::Span));
  w.scalar(static_cast<std::uint8_t>(s.level));
  w.scalar(static_cast<std::uint8_t>(s.kind));
  w.scalar(static_cast<std::uint8_t>(s.bare));
  w.scalar(static_cast<std::uint8_t>(s.error));
  put_context(w, s.context);
  w.bytes(s.parent_span_id.data(), s.parent_span_id.size());
  w.scalar(s.start.time_since_epoch().count());
  w.scalar(s.end.time_since_epoch().count());
  w.text(s.name);
  w.text(s.target);
  w.text(s.status_message);
  w.scalar(static_cast<std::uint32_t>(s.fields.size()));
  for (const auto& [name, value] : s.fields) {
    w.text(name);
    put_value(w, value);
  }
}

// Reads a record copied out of the ring.
struct Get {
  const char* p;
  template <class T>
  T scalar() {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
  }
  void bytes(void* out, std::size_t n) {
    if (n == 0) return;
    std::memcpy(out, p, n);
    p += n;
  }
  std::string_view text() {
    const auto n = scalar<std::uint32_t>();
    const std::string_view t(p, n);
    p += n;
    return t;
  }
  FieldValue value() {
    switch (scalar<std::uint8_t>()) {
      case 0: return FieldValue(scalar<std::uint8_t>() != 0);
      case 1: return FieldValue(scalar<std::int64_t>());
      case 2: return FieldValue(scalar<std::uint64_t>());
      case 3: return FieldValue(scalar<double>());
      default: return FieldValue(std::string(text()));
    }
  }
  SpanContext context() {
    SpanContext c;
    bytes(c.trace_id.data(), c.trace_id.size());
    bytes(c.span_id.data(), c.span_id.size());
    return c;
  }
  std::chrono::system_clock::time_point time() {
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(scalar<std::chrono::system_clock::rep>()));
  }
};

// The hand-off's thread and every thread's ring.
struct Hub {
  std::mutex mutex;
  std::condition_variable wake;                // the hand-off's thread waits here
  std::vector<std::shared_ptr<Ring>> rings;    // guarded by mutex
  std::thread thread;                          // guarded by mutex
  bool stopping = false;                       // guarded by mutex
  HandoffOptions options;                      // guarded by mutex; read by the thread
  std::atomic<bool> sleeping{false};           // the thread waits for a record to come
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> dropped_retired{0};  // drops counted by rings that are gone
};

Hub& hub() {
  static Hub* h = new Hub();  // never destroyed: threads may log during exit
  return *h;
}

thread_local bool t_handoff_thread = false;

// The calling thread's ring, made on its first record.
struct Local {
  std::shared_ptr<Ring> ring;
  ~Local() {
    if (ring) ring->retired.store(true, std::memory_order_release);
  }
};
thread_local Local t_local;

Ring& own_ring() {
  if (!t_local.ring) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    std::size_t capacity = 64;
    while (capacity < h.options.buffer_bytes) capacity <<= 1;
    t_local.ring = std::make_shared<Ring>(capacity);
    h.rings.push_back(t_local.ring);
  }
  return *t_local.ring;
}

// Hands one record over to the consumer: the unpacked event or span goes to the sinks.
void deliver(std::string_view record) {
  Get g{record.data() + sizeof(std::uint32_t)};
  const auto kind = static_cast<Kind>(g.scalar<std::uint8_t>());
  if (kind == Kind::Event) {
    const auto level = static_cast<Level>(g.scalar<std::uint8_t>());
    const auto time = g.time();
    const auto* file = reinterpret_cast<const char*>(g.scalar<std::uintptr_t>());
    const auto line = g.scalar<std::uint32_t>();
    const SpanContext span = g.context();
    const std::string_view target = g.text();
    const std::string_view message = g.text();
    const auto n = g.scalar<std::uint32_t>();
    // Most events have a handful of fields: they stay off the heap.
    constexpr std::uint32_t kInline = 8;
    union Slots {
      Slots() {}
      ~Slots() {}
      Field fields[kInline];
    } slots;
    std::vector<Field> many;
    Field* fields = slots.fields;
    if (n > kInline) {
      many.reserve(n);
      fields = nullptr;
    }
    std::uint32_t made = 0;
    for (; made < n; ++made) {
      const std::string_view name = g.text();
      if (fields) new (&fields[made]) Field(name, false);
      else many.emplace_back(name, false);
      (fields ? fields[made] : many.back()).value = g.value();
    }
    const Event event{level, target, message, std::span<const Field>(fields ? fields : many.data(), n), time,
                      file, line, &span};
    detail::dispatch_event(event);
    if (fields)
      for (std::uint32_t i = 0; i < made; ++i) fields[i].~Field();
    return;
  }
  SpanRecord s;
  s.level = static_cast<Level>(g.scalar<std::uint8_t>());
  s.kind = static_cast<SpanKind>(g.scalar<std::uint8_t>());
  s.bare = g.scalar<std::uint8_t>() != 0;
  s.error = g.scalar<std::uint8_t>() != 0;
  s.context = g.context();
  g.bytes(s.parent_span_id.data(), s.parent_span_id.size());
  s.start = g.time();
  s.end = g.time();
  s.name = g.text();
  s.target = g.text();
  s.status_message = g.text();
  const auto n = g.scalar<std::uint32_t>();
  s.fields.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string name(g.text());
    s.fields.emplace_back(std::move(name), g.value());
  }
  detail::dispatch_span(s);
}

// Takes out and delivers what `ring` holds; the caller holds ring.consume. The records' count.
std::size_t drain(Ring& ring, std::string& scratch) {
  std::uint64_t tail = ring.tail.load(std::memory_order_relaxed);
  const std::uint64_t head = ring.head.load(std::memory_order_acquire);
  std::size_t n = 0;
  const char* base = ring.data.get();
  auto copy = [&](std::uint64_t at, char* out, std::size_t size) {
    const std::size_t off = static_cast<std::size_t>(at) & ring.mask;
    const std::size_t first = std::min(size, ring.capacity() - off);
    std::memcpy(out, base + off, first);
    if (size > first) std::memcpy(out + first, base, size - first);
  };
  while (tail != head) {
    std::uint32_t size;
    copy(tail, reinterpret_cast<char*>(&size), sizeof size);
    scratch.resize(size);
    copy(tail, scratch.data(), size);
    tail += size;
    // The room goes back before the sinks see the record: the producer may go on meanwhile.
    ring.tail.store(tail, std::memory_order_release);
    deliver(scratch);
    ++n;
  }
  hub().delivered.fetch_add(n, std::memory_order_relaxed);
  return n;
}

// Every ring's records, in the calling thread; rings of ended threads go once empty.
std::size_t drain_all(std::vector<std::shared_ptr<Ring>>& rings, std::string& scratch) {
  Hub& h = hub();
  {
    std::lock_guard lock(h.mutex);
    rings = h.rings;
  }
  std::size_t n = 0;
  bool any_gone = false;
  for (const auto& r : rings) {
    std::lock_guard consume(r->consume);
    n += drain(*r, scratch);
    any_gone |= r->retired.load(std::memory_order_acquire);
  }
  if (any_gone) {
    std::lock_guard lock(h.mutex);
    std::erase_if(h.rings, [&](const std::shared_ptr<Ring>& r) {
      if (!r->retired.load(std::memory_order_acquire) || r->head.load() != r->tail.load()) return false;
      h.dropped_retired.fetch_add(r->dropped.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return true;
    });
  }
  rings.clear();
  return n;
}

bool anything_waiting() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  for (const auto& r : h.rings)
    if (r->head.load(std::memory_order_acquire) != r->tail.load(std::memory_order_acquire)) return true;
  return false;
}

std::uint64_t dropped_total() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  std::uint64_t n = h.dropped_retired.load(std::memory_order_relaxed);
  for (const auto& r : h.rings) n += r->dropped.load(std::memory_order_relaxed);
  return n;
}

void run_handoff() {
  t_handoff_thread = true;
  (void)support::run_as_batch_work();
  Hub& h = hub();
  std::vector<std::shared_ptr<Ring>> rings;
  std::string scratch;
  std::chrono::microseconds interval;
  std::chrono::milliseconds report_every;
  std::function<void(std::uint64_t)> on_dropped;
  {
    std::lock_guard lock(h.mutex);
    interval = h.options.interval;
    report_every = h.options.drop_report_interval;
    on_dropped = h.options.on_dropped;
  }
  std::uint64_t reported = dropped_total();
  Clock::time_point next_report{};
  auto report = [&](bool last) {
    if (!on_dropped) return;
    const auto now = Clock::now();
    if (!last && now < next_report) return;
    const std::uint64_t total = dropped_total();
    if (total == reported) return;
    on_dropped(total - reported);
    reported = total;
    next_report = now + report_every;
  };
  for (;;) {
    const std::size_t n = drain_all(rings, scratch);
    report(false);
    std::unique_lock lock(h.mutex);
    if (h.stopping) break;
    if (n > 0) {
      // Records keep coming: the next round takes what comes meanwhile, together.
      h.wake.wait_for(lock, interval, [&] { return h.stopping; });
      continue;
    }
    h.sleeping.store(true, std::memory_order_relaxed);
    lock.unlock();
    // A producer that committed before this point is seen here; one after it sees `sleeping`.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!anything_waiting()) {
      lock.lock();
      // The time-out is a safety net only: a record's producer wakes the thread.
      h.wake.wait_for(lock, std::chrono::milliseconds(200),
                      [&] { return h.stopping || !h.sleeping.load(std::memory_order_relaxed); });
      lock.unlock();
    }
    h.sleeping.store(false, std::memory_order_relaxed);
  }
  drain_all(rings, scratch);
  report(true);
}

// After a record is committed: wakes an idle hand-off's thread, and delivers the record itself
// when the hand-off stopped meanwhile (its last round may have looked before the record came).
void after_commit() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Hub& h = hub();
  if (h.sleeping.load(std::memory_order_relaxed) && h.sleeping.exchange(false)) {
    std::lock_guard lock(h.mutex);
    h.wake.notify_one();
  }
  if (!detail::g_handoff.load(std::memory_order_relaxed)) flush_handoff();
}

// Writes one record, packed by `put(W&)`, into the calling thread's ring: false when it is too
// large for a quarter of the ring (the caller delivers it).
template <class P>
bool commit(P&& put) {
  Count count;
  put(count);
  Ring& ring = own_ring();
  if (count.size > ring.capacity() / 4) {
    // What this thread has waiting goes first, so that its records keep their order.
    std::lock_guard consume(ring.consume);
    std::string scratch;
    drain(ring, scratch);
    return false;
  }
  const std::uint64_t head = ring.head.load(std::memory_order_relaxed);
  if (ring.capacity() - (head - ring.seen_tail) < count.size) {
    ring.seen_tail = ring.tail.load(std::memory_order_acquire);
    if (ring.capacity() - (head - ring.seen_tail) < count.size) {
      ring.dropped.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  Put w{ring.data.get(), ring.mask, head};
  put(w);
  Put size_at{ring.data.get(), ring.mask, head};
  size_at.scalar(static_cast<std::uint32_t>(count.size));
  ring.head.store(head + count.size, std::memory_order_release);
  after_commit();
  return true;
}

template <class F>
bool hand_off(const detail::EventHead& head, std::span<const F> fields) {
  if (t_handoff_thread) return false;
  const SpanContext span = current_span();
  if (commit([&](auto& w) { put_event(w, head, fields, span); })) return true;
  // Too large for the ring: delivered here, after what the thread had waiting.
  if constexpr (std::is_same_v<F, Field>) {
    detail::dispatch_event(Event{head.level, head.target, head.message, fields, head.time, head.file, head.line});
  } else {
    std::vector<Field> made;
    made.reserve(fields.size());
    for (const auto& f : fields)
      std::visit([&](const auto& v) { made.emplace_back(f.name, v); }, f.value);
    detail::dispatch_event(Event{head.level, head.target, head.message, made, head.time, head.file, head.line});
  }
  return true;
}

}  // namespace

namespace detail {

bool hand_off_event(const EventHead& head, std::span<const Field> fields) { return hand_off(head, fields); }
bool hand_off_event(const EventHead& head, std::span<const FieldView> fields) { return hand_off(head, fields); }

bool hand_off_span(const SpanRecord& span) {
  if (t_handoff_thread) return false;
  if (commit([&](auto& w) { put_span(w, span); })) return true;
  dispatch_span(span);
  return true;
}

}  // namespace detail

void start_handoff(HandoffOptions options) {
  // A process that exits while handing over still delivers what waits (before the batching
  // console's own exit flush, which was registered first and so runs after).
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit([] { flush_handoff(); }); });
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  if (h.thread.joinable()) return;
  h.options = std::move(options);
  h.stopping = false;
  h.thread = std::thread(run_handoff);
  detail::g_handoff.store(true, std::memory_order_seq_cst);
}

void stop_handoff() {
  Hub& h = hub();
  detail::g_handoff.store(false, std::memory_order_seq_cst);
  std::thread thread;
  {
    std::lock_guard lock(h.mutex);
    h.stopping = true;
    thread = std::move(h.thread);
    h.wake.notify_all();
  }
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  // Records committed while the thread made its last round.
  flush_handoff();
}

bool handoff_running() noexcept { return detail::g_handoff.load(std::memory_order_relaxed); }

void flush_handoff() {
  std::vector<std::shared_ptr<Ring>> rings;
  std::string scratch;
  drain_all(rings, scratch);
}

HandoffStats handoff_stats() {
  return {hub().delivered.load(std::memory_order_relaxed), dropped_total()};
}

}  // namespace telemetry
