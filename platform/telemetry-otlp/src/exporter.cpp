#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "local.h"
#include "net/client.h"
#include "support/thread.h"
#include "telemetry/otlp.h"

namespace telemetry::otlp {

namespace logs = opentelemetry::proto::logs::v1;
namespace trace = opentelemetry::proto::trace::v1;

namespace {
// What became of one export call.
enum class Sent { Ok, Retry, Failed };

// The gRPC codes a sender should retry on (the receiver may take the records later).
Sent outcome(const grpc::Status& st) {
  if (st.ok()) return Sent::Ok;
  switch (st.error_code()) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS: return Sent::Retry;
    default: return Sent::Failed;
  }
}

Sent outcome(detail::Handed handed) {
  switch (handed) {
    case detail::Handed::Taken: return Sent::Ok;
    case detail::Handed::Refused:
    case detail::Handed::Closed: return Sent::Retry;
    case detail::Handed::Unauthorized: return Sent::Failed;
  }
  return Sent::Failed;
}

// The largest buffer of a record sent that is kept for the records after it.
constexpr std::size_t kKeptRoom = 4096;

// A log event as it waits in the queue: its texts packed into one buffer, so that logging costs
// the calling thread one allocation. The protocol message (a score of allocations, which the
// worker's thread would free) is built by the worker when the event's batch goes out.
// A field's value is packed under its alternative's index and unpacked by that index.
static_assert(std::is_same_v<FieldValue, std::variant<bool, std::int64_t, std::uint64_t, double, std::string>>,
              "QueuedLog::record unpacks field values by these alternatives, in this order");
class QueuedLog {
 public:
  // `room`: a buffer of an earlier record, whose room the packed texts take (it is emptied).
  QueuedLog(const Event& event, const SpanContext& span, std::string room = {})
      : level_(event.level), time_(event.time), span_(span), fields_(event.fields.size()), packed_(std::move(room)) {
    packed_.clear();
    std::size_t size = 8 + event.target.size() + event.message.size();
    for (const auto& f : event.fields) {
      size += 4 + f.name.size() + 1 + 8;
      if (const auto* text = std::get_if<std::string>(&f.value)) size += 4 + text->size();
    }
    packed_.reserve(size);
    put_text(event.target);
    put_text(event.message);
    for (const auto& f : event.fields) {
      put_text(f.name);
      packed_.push_back(static_cast<char>(f.value.index()));
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) put_text(x);
            else put_bytes(&x, sizeof x);
          },
          f.value);
    }
  }

  // The event's record, as to_proto makes it from the event itself, into `out`.
  void record(logs::LogRecord& out) const {
    std::size_t at = 0;
    const std::string_view target = text(at);
    const std::string_view message = text(at);
    std::vector<Field> fields;
    fields.reserve(fields_);
    for (std::size_t k = 0; k < fields_; ++k) {
      const std::string_view name = text(at);
      const auto index = static_cast<std::size_t>(packed_[at++]);
      Field& f = fields.emplace_back(name, false);
      switch (index) {
        case 0: f.value = scalar<bool>(at); break;
        case 1: f.value = scalar<std::int64_t>(at); break;
        case 2: f.value = scalar<std::uint64_t>(at); break;
        case 3: f.value = scalar<double>(at); break;
        default: f.value = std::string(text(at)); break;
      }
    }
    const Event event{.level = level_, .target = target, .message = message, .fields = fields, .time = time_};
    to_proto(event, span_, out);
  }

  std::size_t field_count() const noexcept { return fields_; }
  // The buffer, for a later record.
  std::string take_room() && { return std::move(packed_); }
  // The event as it stands in the buffer, for a receiver of this process: its fields are added
  // to `fields` (reserved by the caller for every record of the batch, so that they stay put).
  LocalLogRecord view(std::vector<LocalLogField>& fields) const {
    std::size_t at = 0;
    LocalLogRecord out{.level = level_, .time = time_};
    out.target = text(at);
    out.message = text(at);
    const std::size_t first = fields.size();
    for (std::size_t k = 0; k < fields_; ++k) {
      LocalLogField& f = fields.emplace_back();
      f.name = text(at);
      const auto index = static_cast<std::size_t>(packed_[at++]);
      switch (index) {
        case 0: f.value = scalar<bool>(at); break;
        case 1: f.value = scalar<std::int64_t>(at); break;
        case 2: f.value = scalar<std::uint64_t>(at); break;
        case 3: f.value = scalar<double>(at); break;
        default: f.value = text(at); break;
      }
    }
    out.fields = std::span<const LocalLogField>(fields.data() + first, fields_);
    return out;
  }

 private:
  void put_bytes(const void* p, std::size_t n) { packed_.append(static_cast<const char*>(p), n); }
  void put_text(std::string_view t) {
    const auto n = static_cast<std::uint32_t>(t.size());
    put_bytes(&n, sizeof n);
    packed_.append(t);
  }
  template <class T>
  T scalar(std::size_t& at) const {
    T v;
    std::memcpy(&v, packed_.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  std::string_view text(std::size_t& at) const {
    const auto n = scalar<std::uint32_t>(at);
    const std::string_view t(packed_.data() + at, n);
    at += n;
    return t;
  }

  Level level_;
  std::chrono::system_clock::time_point time_;
  SpanContext span_;
  std::size_t fields_;
  std::string packed_;
};

}  // namespace

struct Exporter::Impl {
  ExporterOptions options;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb_logs::LogsService::Stub> logs_stub;
  std::unique_ptr<pb_trace::TraceService::Stub> trace_stub;
  std::unique_ptr<pb_metrics::MetricsService::Stub> metrics_stub;
  opentelemetry::proto::resource::v1::Resource resource;

  mutable std::mutex mutex;
  std::condition_variable wake;      // the worker waits here
  std::condition_variable progress;  // flush() waits here
  std::deque<QueuedLog> log_queue;        // guarded by mutex
  // The buffers of records sent, handed back to the threads that queue records: a busy node's
  // records are then packed without an allocation on one thread and a free on the other.
  std::vector<std::string> spare_room;    // guarded by mutex
  std::deque<trace::Span> span_queue;     // guarded by mutex
  std::shared_ptr<Meter> meter;           // guarded by mutex
  std::chrono::milliseconds metric_interval{0};
  std::chrono::steady_clock::time_point next_metrics{};
  std::uint64_t flush_requested = 0, flush_done = 0;  // guarded by mutex
  bool flush_ok = true;
  bool stopping = false;
  std::chrono::steady_clock::time_point retry_at{};      // guarded by mutex: no send before it
  std::chrono::milliseconds backoff{0};                  // guarded by mutex
  std::chrono::steady_clock::time_point stop_deadline{};  // guarded by mutex
  bool stop_sharp = false;  // guarded by mutex: past stop_deadline, no export is begun
  bool stopped = false;
  Stats stats;  // guarded by mutex
  std::uint64_t reported_logs = 0, reported_spans = 0;       // guarded by mutex: drops told to on_dropped
  std::chrono::steady_clock::time_point next_drop_report{};  // guarded by mutex
  std::thread worker;

  // Tells on_dropped (outside the lock) of the drops since it was last told, once its interval
  // has passed or when `last`.
  void report_drops(std::unique_lock<std::mutex>& lock, bool last) {
    if (!options.on_dropped) return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && now < next_drop_report) return;
    const std::uint64_t logs = stats.dropped_logs - reported_logs, spans = stats.dropped_spans - reported_spans;
    if (logs == 0 && spans == 0) return;
    reported_logs = stats.dropped_logs;
    reported_spans = stats.dropped_spans;
    next_drop_report = now + options.drop_report_interval;
    lock.unlock();
    options.on_dropped(logs, spans);
    lock.lock();
  }

  // Where a receiver of this process would listen to be this exporter's peer (port -1: never).
  std::string local_host;
  int local_port = -1;
  std::atomic<std::uint64_t> seen_generation{0};
  std::atomic<bool> spans_unwanted_{false};

  std::shared_ptr<detail::LocalReceiver> local_receiver() const {
    return local_port > 0 ? detail::find_local(local_host, local_port) : nullptr;
  }
  // True while the peer is a receiver of this process that does nothing with spans: a span is
  // then as good as sent once it ends, and is not converted or queued.
  bool spans_unwanted() {
    if (local_port <= 0) return false;
    const auto generation = detail::local_generation();
    if (seen_generation.load(std::memory_order_acquire) != generation) {
      auto local = local_receiver();
      spans_unwanted_.store(local && !local->takes_traces(), std::memory_order_relaxed);
      seen_generation.store(generation, std::memory_order_release);
    }
    return spans_unwanted_.load(std::memory_order_relaxed);
  }
  // The log records a batch takes now: more while the peer is a receiver of this process that
  // takes them as they are (looked up again only when the receivers of the process changed).
  std::atomic<std::uint64_t> seen_log_generation{0};
  std::atomic<std::size_t> log_batch_{0};
  std::size_t log_batch() {
    if (options.max_local_batch == 0 || local_port <= 0) return options.max_batch;
    const auto generation = detail::local_generation();
    if (seen_log_generation.load(std::memory_order_acquire) != generation ||
        log_batch_.load(std::memory_order_relaxed) == 0) {
      auto local = local_receiver();
      log_batch_.store(local && local->takes_local_logs() ? std::max(options.max_local_batch, options.max_batch)
                                                          : options.max_batch,
                       std::memory_order_relaxed);
      seen_log_generation.store(generation, std::memory_order_release);
    }
    return log_batch_.load(std::memory_order_relaxed);
  }
  std::chrono::system_clock::time_point call_deadline() const { return std::chrono::system_clock::now() + options.timeout; }

  void run();
  Sent send_logs(const std::vector<QueuedLog>& batch);
  // A batch handed to a receiver of this process that takes the records as they are; Closed when
  // there is none (the batch then takes the protocol's way).
  detail::Handed hand_local_logs(detail::LocalReceiver& local, const std::vector<QueuedLog>& batch);
  // Their room, kept from batch to batch (the worker's only).
  std::vector<LocalLogRecord> local_records;
  std::vector<LocalLogField> local_fields;
  // The first block of the arena each log export is built on: kept from export to export, so
  // that a batch's records, their texts and attributes cost no allocation of their own (freeing
  // them one by one was most of this thread's work).
  std::vector<char> log_arena_block = std::vector<char>(256 * 1024);
  Sent send_spans(std::vector<trace::Span>& batch);
  Sent send_metrics(const std::shared_ptr<Meter>& m);
  // OTLP/HTTP: POST <endpoint><path> with the binary protobuf message.
  Sent post(std::string_view path, const google::protobuf::Message& message) const {
    net::http::ClientRequest req;
    req.method = "POST";
    std::string base = options.endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    req.url = base + std::string(path);
    req.headers.set("content-type", "application/x-protobuf");
    for (const auto& [k, v] : options.headers) req.headers.set(k, v);
    req.body = message.SerializeAsString();
    req.timeouts = net::http::Timeouts{.connect = options.timeout, .first_byte = options.timeout,
                                       .between_bytes = options.timeout};
    auto res = net::http::fetch(std::move(req));
    if (!res) return Sent::Retry;  // no connection or no answer in time
    if (res->status / 100 == 2) return Sent::Ok;
    const int st = res->status;
    return st == 429 || st == 502 || st == 503 || st == 504 ? Sent::Retry : Sent::Failed;
  }
  void prepare(grpc::ClientContext& ctx) const {
    ctx.set_deadline(std::chrono::system_clock::now() + options.timeout);
    for (const auto& [k, v] : options.headers) ctx.AddMetadata(k, v);
  }
  opentelemetry::proto::common::v1::InstrumentationScope scope() const {
    opentelemetry::proto::common::v1::InstrumentationScope s;
    s.set_name(options.scope);
    return s;
  }
};

namespace {

class LogSinkAdapter final : public Sink {
 public:
  explicit LogSinkAdapter(std::weak_ptr<Exporter> e) : exporter_(std::move(e)) {}
  void write(const Event& event) override {
    if (auto e = exporter_.lock()) e->enqueue(event);
  }

 private:
  std::weak_ptr<Exporter> exporter_;
};

class SpanSinkAdapter final : public SpanSink {
 public:
  explicit SpanSinkAdapter(std::weak_ptr<Exporter> e) : exporter_(std::move(e)) {}
  void on_end(const SpanRecord& span) override {
    if (auto e = exporter_.lock()) e->enqueue(span);
  }
  bool wants_records() const override {
    auto e = exporter_.lock();
    return e && e->wants_spans();
  }

 private:
  std::weak_ptr<Exporter> exporter_;
};

}  // namespace

std::expected<std::shared_ptr<Exporter>, Error> Exporter::create(ExporterOptions options) {
  auto impl = std::make_unique<Impl>();
  std::string target = options.endpoint;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (target.starts_with("http://")) {
    target = target.substr(7);
    creds = grpc::InsecureChannelCredentials();
  } else if (target.starts_with("https://")) {
    target = target.substr(8);
    creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  while (!target.empty() && target.back() == '/') target.pop_back();
  if (target.empty())
    return std::unexpected(Error(ErrorCode::InvalidEndpoint, fmt::format("invalid OTLP endpoint \"{}\"", options.endpoint)));
  if (options.protocol == Protocol::HttpProtobuf && !options.endpoint.starts_with("http"))
    return std::unexpected(Error(ErrorCode::InvalidEndpoint,
                                 fmt::format("OTLP/HTTP needs an http:// or https:// endpoint, not \"{}\"", options.endpoint)));
  impl->channel = grpc::CreateChannel(target, creds);
  impl->logs_stub = pb_logs::LogsService::NewStub(impl->channel);
  impl->trace_stub = pb_trace::TraceService::NewStub(impl->channel);
  impl->metrics_stub = pb_metrics::MetricsService::NewStub(impl->channel);
  for (const auto& [k, v] : options.resource) {
    auto* kv = impl->resource.add_attributes();
    kv->set_key(k);
    if (auto* s = std::get_if<std::string>(&v)) kv->mutable_value()->set_string_value(*s);
    else kv->mutable_value()->set_string_value(field_text(v));
  }
  if (options.in_process && options.protocol == Protocol::Grpc && !options.endpoint.starts_with("https://")) {
    auto [host, port] = detail::split_host_port(target);
    impl->local_host = std::move(host);
    impl->local_port = port;
  }
  impl->options = std::move(options);
  auto* raw = impl.get();
  std::shared_ptr<Exporter> exporter(new Exporter(std::move(impl)));
  raw->worker = std::thread([raw] {
    support::run_as_batch_work();
    raw->run();
  });
  return exporter;
}

Exporter::Exporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Exporter::~Exporter() { shutdown(); }

std::shared_ptr<Sink> Exporter::log_sink() { return std::make_shared<LogSinkAdapter>(weak_from_this()); }
std::shared_ptr<SpanSink> Exporter::span_sink() { return std::make_shared<SpanSinkAdapter>(weak_from_this()); }

void Exporter::watch_metrics(std::shared_ptr<Meter> meter, std::chrono::milliseconds interval) {
  std::lock_guard lock(impl_->mutex);
  impl_->meter = std::move(meter);
  impl_->metric_interval = interval;
  impl_->next_metrics = std::chrono::steady_clock::now() + interval;
  impl_->wake.notify_one();
}

void Exporter::enqueue(const Event& event) {
  // A buffer handed back by the worker, kept by this thread for its next record.
  thread_local std::string t_room;
  // Handed over from the thread that logged it, the event brings its span along.
  QueuedLog queued(event, event.span ? *event.span : current_span(), std::move(t_room));  // made outside the lock
  std::lock_guard lock(impl_->mutex);
  if (!impl_->spare_room.empty()) {
    t_room = std::move(impl_->spare_room.back());
    impl_->spare_room.pop_back();
  }
  if (impl_->stopping || impl_->log_queue.size() >= impl_->options.max_queue) {
    ++impl_->stats.dropped_logs;
    return;
  }
  impl_->log_queue.push_back(std::move(queued));
  // Woken once, as the batch fills: the worker sees a full queue whenever it looks again, and a
  // wake per record past that point would only cost a context switch per record (while the
  // worker backs off after a refused batch the queue stays full).
  if (impl_->log_queue.size() == impl_->log_batch()) impl_->wake.notify_one();
}

bool Exporter::wants_spans() { return !impl_->spans_unwanted(); }

void Exporter::enqueue(const SpanRecord& span) {
  // A bare span started while the peer dropped spans: if the peer has changed since, it has
  // nothing to send.
  if (impl_->spans_unwanted() || span.bare) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping || !impl_->spans_unwanted()) ++impl_->stats.dropped_spans;
    else ++impl_->stats.exported_spans;
    return;
  }
  auto record = to_proto(span);
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping || impl_->span_queue.size() >= impl_->options.max_queue) {
    ++impl_->stats.dropped_spans;
    return;
  }
  impl_->span_queue.push_back(std::move(record));
  if (impl_->span_queue.size() == impl_->options.max_batch) impl_->wake.notify_one();  // as for logs
}

bool Exporter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopped) return impl_->log_queue.empty() && impl_->span_queue.empty();
  std::uint64_t ticket = ++impl_->flush_requested;
  impl_->wake.notify_one();
  bool done = impl_->progress.wait_for(lock, timeout, [&] { return impl_->flush_done >= ticket || impl_->stopped; });
  return done && impl_->flush_ok;
}

void Exporter::shutdown() { shutdown(std::chrono::steady_clock::time_point::max()); }

void Exporter::shutdown(std::chrono::steady_clock::time_point by) {
  using Clock = std::chrono::steady_clock;
  {
    std::unique_lock lock(impl_->mutex);
    if (impl_->stopping) {
      lock.unlock();
      if (impl_->worker.joinable() && impl_->worker.get_id() != std::this_thread::get_id()) impl_->worker.join();
      return;
    }
  }
  const bool sharp = by != Clock::time_point::max();
  auto wait = impl_->options.timeout * 2;
  if (sharp) {
    const auto now = Clock::now();
    wait = std::min(wait, by > now ? std::chrono::duration_cast<std::chrono::milliseconds>(by - now)
                                   : std::chrono::milliseconds(0));
  }
  flush(wait);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->stop_deadline = Clock::now() + impl_->options.shutdown_timeout;
    if (sharp) {
      impl_->stop_deadline = std::min(impl_->stop_deadline, by);
      impl_->stop_sharp = true;
    }
    if (impl_->retry_at > impl_->stop_deadline) impl_->retry_at = impl_->stop_deadline;
    impl_->wake.notify_one();
  }
  if (impl_->worker.joinable()) impl_->worker.join();
}

Exporter::Stats Exporter::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

detail::Handed Exporter::Impl::hand_local_logs(detail::LocalReceiver& local, const std::vector<QueuedLog>& batch) {
  std::size_t fields = 0;
  for (const auto& q : batch) fields += q.field_count();
  local_records.clear();
  local_fields.clear();
  local_records.reserve(batch.size());
  local_fields.reserve(fields);
  for (const auto& q : batch) local_records.push_back(q.view(local_fields));
  const LocalLogs logs{options.scope, local_records};
  return local.local_logs(logs, call_deadline(), options.headers);
}

Sent Exporter::Impl::send_logs(const std::vector<QueuedLog>& batch) {
  auto local = local_receiver();
  // The node's own collector takes the records as they are: no protocol message at all.
  if (local && local->takes_local_logs()) {
    if (auto handed = hand_local_logs(*local, batch); handed != detail::Handed::Closed) return outcome(handed);
    local = nullptr;
  }
  google::protobuf::ArenaOptions arena_options;
  arena_options.initial_block = log_arena_block.data();
  arena_options.initial_block_size = log_arena_block.size();
  arena_options.max_block_size = 64 * 1024;
  google::protobuf::Arena arena(arena_options);
  auto& req = *google::protobuf::Arena::CreateMessage<pb_logs::ExportLogsServiceRequest>(&arena);
  auto* rl = req.add_resource_logs();
  *rl->mutable_resource() = resource;
  auto* sl = rl->add_scope_logs();
  *sl->mutable_scope() = scope();
  // The records are built in place from the queued events (a retry builds them again).
  sl->mutable_log_records()->Reserve(static_cast<int>(batch.size()));
  for (const auto& q : batch) q.record(*sl->add_log_records());
  Sent sent;
  auto handed = local ? local->logs(req, call_deadline(), options.headers) : detail::Handed::Closed;
  if (handed != detail::Handed::Closed) {
    sent = outcome(handed);
  } else if (options.protocol == Protocol::HttpProtobuf) {
    sent = post("/v1/logs", req);
  } else {
    pb_logs::ExportLogsServiceResponse res;
    grpc::ClientContext ctx;
    prepare(ctx);
    sent = outcome(logs_stub->Export(&ctx, req, &res));
  }
  return sent;
}

Sent Exporter::Impl::send_spans(std::vector<trace::Span>& batch) {
  pb_trace::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  *rs->mutable_resource() = resource;
  auto* ss = rs->add_scope_spans();
  *ss->mutable_scope() = scope();
  for (auto& s : batch) ss->add_spans()->Swap(&s);  // back out below, for a retry
  Sent sent;
  auto local = local_receiver();
  auto handed = local ? local->traces(req, options.headers) : detail::Handed::Closed;
  if (handed != detail::Handed::Closed) {
    sent = outcome(handed);
  } else if (options.protocol == Protocol::HttpProtobuf) {
    sent = post("/v1/traces", req);
  } else {
    pb_trace::ExportTraceServiceResponse res;
    grpc::ClientContext ctx;
    prepare(ctx);
    sent = outcome(trace_stub->Export(&ctx, req, &res));
  }
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].Swap(ss->mutable_spans(static_cast<int>(i)));
  return sent;
}

Sent Exporter::Impl::send_metrics(const std::shared_ptr<Meter>& m) {
  auto data = m->collect();
  if (data.empty()) return Sent::Ok;
  pb_metrics::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  *rm->mutable_resource() = resource;
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name(m->scope());
  for (const auto& d : data) to_proto(d, *sm->add_metrics());
  if (auto local = local_receiver()) {
    if (auto handed = local->metrics(req, call_deadline(), options.headers); handed != detail::Handed::Closed)
      return outcome(handed);
  }
  if (options.protocol == Protocol::HttpProtobuf) return post("/v1/metrics", req);
  pb_metrics::ExportMetricsServiceResponse res;
  grpc::ClientContext ctx;
  prepare(ctx);
  return outcome(metrics_stub->Export(&ctx, req, &res));
}

void Exporter::Impl::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex);
  for (;;) {
    if (Clock::now() < retry_at) {
      // Backing off after a refused batch: nothing is sent before retry_at, also not for a
      // flush or the shutdown (they wait for the batch to go out).
      wake.wait_until(lock, retry_at);
      continue;
    }
    auto deadline = Clock::now() + options.batch_delay;
    if (meter && metric_interval.count() > 0 && next_metrics < deadline) deadline = next_metrics;
    wake.wait_until(lock, deadline, [&] {
      return stopping || flush_requested > flush_done || log_queue.size() >= log_batch() ||
             span_queue.size() >= options.max_batch;
    });
    std::uint64_t flushing = flush_requested;
    bool ok = true, retrying = false;
    // A stop with a hard deadline begins nothing past it: a collector that does not answer would
    // otherwise hold the stop for one more export's time-out, batch after batch.
    const auto too_late = [&] {
      if (!stopping || !stop_sharp || Clock::now() < stop_deadline) return false;
      if (!log_queue.empty() || !span_queue.empty()) {
        stats.dropped_logs += log_queue.size();
        stats.dropped_spans += span_queue.size();
        ++stats.failed_exports;
        log_queue.clear();
        span_queue.clear();
      }
      ok = false;
      return true;
    };
    // Send everything queued now, batch by batch; a batch refused for a passing reason goes back
    // to the front of its queue and the worker backs off.
    while (!retrying && (!log_queue.empty() || !span_queue.empty()) && !too_late()) {
      std::vector<QueuedLog> taken;  // what goes back to the queue if the batch is refused
      std::vector<trace::Span> sb;
      const std::size_t log_limit = log_batch();
      while (!log_queue.empty() && taken.size() < log_limit) {
        taken.push_back(std::move(log_queue.front()));
        log_queue.pop_front();
      }
      while (!span_queue.empty() && sb.size() < options.max_batch) {
        sb.push_back(std::move(span_queue.front()));
        span_queue.pop_front();
      }
      lock.unlock();
      const std::size_t nl = taken.size(), ns = sb.size();
      const Sent lok = taken.empty() ? Sent::Ok : send_logs(taken);
      const Sent sok = sb.empty() ? Sent::Ok : send_spans(sb);
      lock.lock();
      const bool may_retry = !stopping || Clock::now() < stop_deadline;
      if (lok == Sent::Ok) stats.exported_logs += nl;
      else if (lok == Sent::Retry && may_retry) log_queue.insert(log_queue.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      else stats.dropped_logs += nl, ++stats.failed_exports;
      // What went (or was dropped) leaves its buffers for the next records: as many as a batch,
      // and none of a long record's size (a guest's megabyte of output is not kept).
      if (lok != Sent::Retry || !may_retry)
        for (auto& q : taken) {
          if (spare_room.size() >= log_limit) break;
          std::string room = std::move(q).take_room();
          if (room.capacity() <= kKeptRoom) spare_room.push_back(std::move(room));
        }
      if (sok == Sent::Ok) stats.exported_spans += ns;
      else if (sok == Sent::Retry && may_retry) span_queue.insert(span_queue.begin(), std::make_move_iterator(sb.begin()), std::make_move_iterator(sb.end()));
      else stats.dropped_spans += ns, ++stats.failed_exports;
      ok = ok && lok == Sent::Ok && sok == Sent::Ok;
      if ((lok == Sent::Retry || sok == Sent::Retry) && may_retry) {
        retrying = true;
        ++stats.failed_exports;
        backoff = std::min<std::chrono::milliseconds>(backoff.count() ? backoff * 2 : std::chrono::milliseconds(100),
                                                      std::chrono::milliseconds(5000));
        retry_at = Clock::now() + backoff;
        if (stopping) retry_at = std::min(retry_at, stop_deadline);
      } else {
        backoff = std::chrono::milliseconds(0);
      }
    }
    auto now = Clock::now();
    if (meter && (now >= next_metrics || flushing > flush_done || stopping) && !too_late()) {
      auto m = meter;
      next_metrics = now + metric_interval;
      lock.unlock();
      const Sent mok = send_metrics(m);
      lock.lock();
      if (mok == Sent::Ok) ++stats.metric_exports;
      else ++stats.failed_exports;  // the next reading carries the same cumulative values
      ok = ok && mok == Sent::Ok;
    }
    if (flushing > flush_done) {
      flush_done = flushing;
      flush_ok = ok;
      progress.notify_all();
    }
    const bool last = stopping && !retrying;
    report_drops(lock, last);
    if (last) break;
  }
  stopped = true;
  progress.notify_all();
}

}  // namespace telemetry::otlp
