/*
 * Keeps the process-wide telemetry configuration and resource, and builds from them the exporters
 * for traces, logs and metrics. telemetry_config has to run before the init functions, which fail
 * with NotConfigured otherwise; init_telemetry then connects the providers to the sinks and the
 * application meter. Under the debug protocol a provider holds a null exporter and prints to
 * standard error instead of sending. shutdown_telemetry flushes and stops the providers under one
 * shared deadline.
 */
#include "kelv-runtime-telemetry/setup.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "kelv-runtime-conf/options.h"
#include "kelv-runtime-local-telemetry/collector.h"
#include "kelv-runtime-telemetry/meter.h"
#include "support/ascii.h"
#include "support/term.h"
#include "telemetry/console.h"
#include "telemetry/handoff.h"
#include "telemetry/otlp.h"

namespace kelv::runtime::otel {

namespace rc = kelv::runtime_conf;

std::string_view debug_name(TelemetryErrorCode code) noexcept {
  switch (code) {
    case TelemetryErrorCode::NotConfigured: return "NotConfigured";
    case TelemetryErrorCode::InvalidEndpoint: return "InvalidEndpoint";
    case TelemetryErrorCode::ExportFailed: return "ExportFailed";
    case TelemetryErrorCode::AlreadyShutdown: return "AlreadyShutdown";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new code has no name here.
  return "Unknown";
}

std::string pretty_debug(const TelemetryError& error) {
  // Spreads the error over three lines: the name with an opening parenthesis, the indented message
  // in quotes, and the closing one. The message is inserted as it is, without escaping.
  return fmt::format("{}(\n    \"{}\",\n)", error.debug(), error.display());
}

namespace {

// Not recursive, and make_exporter and timeout_of_config lock it themselves, so their callers must
// have released it first.
std::mutex g_mutex;
std::optional<TelemetryResource> g_resource;           // guarded by g_mutex
std::optional<rc::TrackedOpenTelemetry> g_config;      // guarded by g_mutex

std::string host_name() {
  // The zeroed buffer and the length of one less keep the name terminated even when the system
  // cuts it short. On failure the name is empty.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

// Decodes %XX and copies malformed escapes unchanged. In "a%2Cb" the digits give 2 * 16 + 12 = 44,
// a comma; "%4" at the end of the text has too few characters and stays "%4".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Writes records to standard error instead of sending them (the debug protocol).
class DebugLogSink final : public telemetry::Sink {
 public:
  void write(const telemetry::Event& e) override {
    // The line is built whole and written by one call, so that lines from several threads do not
    // mix.
    std::string line = "OTLP log " + telemetry::ConsoleSink::format(e, false) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};
class DebugSpanSink final : public telemetry::SpanSink {
 public:
  void on_end(const telemetry::SpanRecord& s) override {
    std::string line = fmt::format("OTLP span {} target={} duration_ns={}\n", s.name, s.target,
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(s.end - s.start).count());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// Leaves out the events that must not travel back through the pool.
class ExportFilterSink final : public telemetry::Sink {
 public:
  explicit ExportFilterSink(std::shared_ptr<telemetry::Sink> inner) : inner_(std::move(inner)) {}
  void write(const telemetry::Event& e) override {
    if (!is_console_only_target(e.target)) inner_->write(e);
  }

 private:
  std::shared_ptr<telemetry::Sink> inner_;
};

// Has three outcomes: an error, a working exporter, or a null pointer as a success under the debug
// protocol. The configuration and resource are copied under the lock, so the exporter is created
// without holding it.
std::expected<std::shared_ptr<telemetry::otlp::Exporter>, TelemetryError> make_exporter(std::string endpoint,
                                                                                       bool logs) {
  std::optional<rc::TrackedOpenTelemetry> config;
  std::optional<TelemetryResource> resource;
  {
    std::lock_guard lock(g_mutex);
    config = g_config;
    resource = g_resource;
  }
  if (!config) return std::unexpected(TelemetryError(TelemetryErrorCode::NotConfigured, "The telemetry configuration is not set"));
  // The providers take the null pointer as the sign to print to standard error.
  if (config->protocol.value == rc::OpenTelemetryEndpoint::Debug) return std::shared_ptr<telemetry::otlp::Exporter>();
  telemetry::otlp::ExporterOptions o;
  o.endpoint = std::move(endpoint);
  o.protocol = config->protocol.value == rc::OpenTelemetryEndpoint::Http ? telemetry::otlp::Protocol::HttpProtobuf
                                                                          : telemetry::otlp::Protocol::Grpc;
  o.timeout = std::chrono::seconds(config->timeout.value);
  if (config->api_key.value) o.headers.emplace_back("x-api-key", *config->api_key.value);
  if (config->api_secret.value) o.headers.emplace_back("x-api-secret", *config->api_secret.value);
  // The headers from the environment are appended after the configured ones. Nothing removes
  // duplicates, so a name given in both places is in the list twice.
  for (auto& h : otlp_headers_from_env(std::getenv("OTEL_EXPORTER_OTLP_HEADERS"))) o.headers.push_back(std::move(h));
  // If telemetry_resource has not been called yet, the exporter is still made, but without
  // resource attributes.
  if (resource)
    for (const auto& [k, v] : resource->attributes) o.resource.emplace_back(k, telemetry::FieldValue(v));
  o.scope = "kelv-runtime";
  if (logs) {
    // Captured application output comes in bursts; a deep queue and short batches keep every line.
    o.max_queue = 1 << 17;
    // The queue of 1 << 17 = 131072 records holds 128 batches of this size.
    o.max_batch = 1024;
    // The node's own collector stores each batch it is handed in one synced write: a busy node's
    // lines go there in fewer, larger batches (what it stores is the same).
    o.max_local_batch = 4096;
    o.batch_delay = std::chrono::milliseconds(200);
  }
  // The flag is captured by value because the exporter may call this long after make_exporter has
  // returned.
  o.on_dropped = [logs](std::uint64_t log_records, std::uint64_t spans) {
    report_dropped_records(logs ? "log" : "trace", log_records, spans);
  };
  auto exporter = telemetry::otlp::Exporter::create(std::move(o));
  if (!exporter) return std::unexpected(TelemetryError(TelemetryErrorCode::InvalidEndpoint, exporter.error().display()));
  return *exporter;
}

std::chrono::milliseconds timeout_of_config() {
  std::lock_guard lock(g_mutex);
  // The 4 seconds apply only while no configuration is kept.
  return std::chrono::seconds(g_config ? g_config->timeout.value : 4);
}

}  // namespace

// The first call fixes the resource, and later calls get it back whatever arguments they pass. The
// reference is used without the lock, so it must not be held across forget_telemetry_setup.
const TelemetryResource& telemetry_resource(const rc::Uuid& node_id, std::string_view region) {
  std::lock_guard lock(g_mutex);
  if (!g_resource)
    g_resource = TelemetryResource{{{"service.name", "kelv-runtime"},
                                    {"service.version", rc::runtime_version()},
                                    {"service.instance.id", node_id.to_string()},
                                    {"host.name", host_name()},
                                    {"region", std::string(region)}}};
  return *g_resource;
}

// Keeps the first section it is given and returns that one to later callers, even if they pass
// another. As with telemetry_resource, the reference ends with forget_telemetry_setup.
const rc::TrackedOpenTelemetry& telemetry_config(const rc::TrackedOpenTelemetry& section) {
  bool first = false;
  {
    std::lock_guard lock(g_mutex);
    if (!g_config) {
      g_config = section;
      first = true;
    }
  }
  // Runs with the lock released, so that the sinks which receive the warning can't meet a held
  // g_mutex. Only the call that set the configuration can warn, so it appears once per kept
  // configuration.
  if (first && !section.api_key.value && !section.api_secret.value &&
      !kelv::local_telemetry::is_loopback_endpoint(section.traces_endpoint.value))
    telemetry::warn("kelv_runtime",
                    "The local telemetry collector listens beyond this host without credentials: anyone who reaches "
                    "it can write logs and metrics; set the telemetry api-key and api-secret",
                    {{"endpoint", section.traces_endpoint.value}});
  std::lock_guard lock(g_mutex);
  return *g_config;
}

// Returns a copy, which stays usable after forget_telemetry_setup, or nothing before
// telemetry_config has run.
std::optional<rc::TrackedOpenTelemetry> kept_telemetry_config() {
  std::lock_guard lock(g_mutex);
  return g_config;
}

// Parses a comma-separated list of key=value pairs and skips pieces without "=" or with an empty
// key. "X-Api=a%20b, bad, k=v=w" gives x-api with "a b" and k with "v=w", since only the first "="
// splits. Null gives an empty list.
std::vector<std::pair<std::string, std::string>> otlp_headers_from_env(const char* text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!text) return out;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Splitting comes before decoding, so a %2C inside a value becomes a comma without starting a
    // new pair.
    std::string_view piece = support::ascii::trim_blanks(rest.substr(0, comma));
    // After the last piece the rest becomes empty, which ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = percent_decode(support::ascii::trim_blanks(piece.substr(0, eq)));
    if (key.empty()) continue;
    // gRPC runs over HTTP/2, which requires header names in lower case.
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.emplace_back(std::move(key), percent_decode(support::ascii::trim_blanks(piece.substr(eq + 1))));
  }
  return out;
}

// Ends the references handed out by telemetry_resource and telemetry_config. The application meter
// is removed as well, so recording an execution afterwards aborts until a meter is installed
// again.
void forget_telemetry_setup() {
  {
    std::lock_guard lock(g_mutex);
    g_resource.reset();
    g_config.reset();
  }
  install_application_meter(nullptr);
  telemetry::clear_sinks();
  telemetry::clear_span_sinks();
}

constexpr std::string_view kDroppedTarget = "kelv_runtime::telemetry::export";

// Logs under kDroppedTarget, which the export filter holds back. A report about a full queue
// therefore adds no further record to that queue.
void report_dropped_records(std::string_view signal, std::uint64_t logs, std::uint64_t spans) {
  const std::uint64_t count = logs + spans;
  telemetry::warn(kDroppedTarget,
                  fmt::format("The {} export dropped {} {}: its queue was full or the collector refused them", signal,
                              count, count == 1 ? "record" : "records"),
                  {{"signal", std::string(signal)}, {"dropped", std::to_string(count)}});
}

// Names the sources whose events stay out of the log export; exporting them could cause more
// events of the same kind without end. The last test is by prefix, so it covers the collector
// task's own target and anything longer.
bool is_console_only_target(std::string_view target) noexcept {
  return target == "Runtime Logs and Metrics POOL" || target == "kelv_db::pool::runtime" || target == kDroppedTarget ||
         target == "kelv_db::app_db::app::state" || target.starts_with("kelv_runtime_local_telemetry");
}

// ---- providers ----

ExportProvider::ExportProvider(Signal signal, std::shared_ptr<telemetry::otlp::Exporter> exporter,
                               std::chrono::milliseconds timeout)
    : signal_(signal), exporter_(std::move(exporter)), timeout_(timeout) {}

ExportProvider::~ExportProvider() = default;

namespace {

using Clock = std::chrono::steady_clock;

// What is left of `wait` before `by`.
std::chrono::milliseconds within(std::chrono::milliseconds wait, Clock::time_point by) {
  // The greatest time point stands for no deadline. Otherwise a wait of 8 s with 3 s left gives 3
  // s, and a deadline already passed gives 0 rather than a negative wait.
  if (by == Clock::time_point::max()) return wait;
  const auto now = Clock::now();
  if (by <= now) return std::chrono::milliseconds(0);
  return std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(by - now));
}

}  // namespace

std::expected<void, TelemetryError> ExportProvider::force_flush() { return force_flush(Clock::time_point::max()); }

// Waits at most twice the export time-out, or less if the deadline is nearer: a time-out of 4 s
// allows up to 8 s. Under the debug protocol there is nothing to wait for but the stderr buffer.
std::expected<void, TelemetryError> ExportProvider::force_flush(Clock::time_point by) {
  if (shut_down_) return std::unexpected(TelemetryError(TelemetryErrorCode::AlreadyShutdown, "the provider is shut down"));
  telemetry::flush_handoff();  // what the threads handed over reaches the exporter first
  if (!exporter_) {
    std::fflush(stderr);
    return {};
  }
  if (!exporter_->flush(within(timeout_ * 2, by)))
    return std::unexpected(TelemetryError(TelemetryErrorCode::ExportFailed, "the export did not complete in time"));
  return {};
}

std::expected<void, TelemetryError> ExportProvider::shutdown() { return shutdown(Clock::time_point::max()); }

std::expected<void, TelemetryError> ExportProvider::shutdown(Clock::time_point by) {
  if (shut_down_) return std::unexpected(TelemetryError(TelemetryErrorCode::AlreadyShutdown, "the provider is shut down"));
  // Set before the flush, so the provider counts as shut down even if the flush fails, and a
  // second call gets AlreadyShutdown instead of trying again.
  shut_down_ = true;
  telemetry::flush_handoff();
  if (!exporter_) return {};
  const bool flushed = exporter_->flush(within(timeout_ * 2, by));
  // The exporter is stopped even when the flush ran out of time; the outcome is kept and reported
  // only afterwards.
  exporter_->shutdown(by);  // the greatest time point: the exporter's own shutdown time-out
  if (!flushed)
    return std::unexpected(TelemetryError(TelemetryErrorCode::ExportFailed, "the last export did not complete in time"));
  return {};
}

std::shared_ptr<telemetry::SpanSink> TracerProvider::span_sink() {
  if (!exporter_) return std::make_shared<DebugSpanSink>();
  return exporter_->span_sink();
}

// Both variants are wrapped in the filter, so the debug protocol leaves out the same events as a
// real export.
std::shared_ptr<telemetry::Sink> LoggerProvider::log_sink() {
  if (!exporter_) return std::make_shared<ExportFilterSink>(std::make_shared<DebugLogSink>());
  return std::make_shared<ExportFilterSink>(exporter_->log_sink());
}

// The debug protocol's metric reader: prints the meter's values every interval.
struct MeterProvider::DebugReader {
  // Guards stop, and is held by the reader thread while it prints.
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::shared_ptr<telemetry::Meter> meter;
  std::thread thread;

  static void print(const telemetry::Meter& m) {
    for (const auto& d : m.collect()) {
      for (const auto& p : d.points) {
        std::string attrs;
        for (const auto& [k, v] : p.attributes) attrs += fmt::format(" {}={}", k, telemetry::field_text(v));
        // A counter has a single value; other kinds are printed as the count and sum of their
        // histogram, without buckets.
        std::string line = d.kind == telemetry::MetricData::Kind::Counter
                               ? fmt::format("OTLP metric {} value={}{}\n", d.name, p.value, attrs)
                               : fmt::format("OTLP metric {} count={} sum={}{}\n", d.name, p.histogram.count,
                                             p.histogram.sum, attrs);
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }
  }
  // Sets the flag under the mutex, so the reader can't miss the wake-up between testing the flag
  // and going to sleep. The lock is released before the join because the reader needs it to leave
  // its wait, and the join comes before the members it uses are destroyed.
  ~DebugReader() {
    {
      std::lock_guard lock(mutex);
      stop = true;
      wake.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
};

MeterProvider::MeterProvider(std::shared_ptr<telemetry::otlp::Exporter> exporter, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds interval)
    : ExportProvider(Signal::Metrics, std::move(exporter), timeout), interval_(interval) {}

MeterProvider::~MeterProvider() = default;

// With an exporter, the periodic reading is left to it. Otherwise a thread is started, and only
// after the meter is in place, since the thread reads it without a check.
void MeterProvider::watch(std::shared_ptr<telemetry::Meter> meter) {
  if (exporter_) {
    exporter_->watch_metrics(std::move(meter), interval_);
    return;
  }
  debug_ = std::make_unique<DebugReader>();
  debug_->meter = std::move(meter);
  // The thread holds a plain pointer, which stays valid because ~DebugReader joins it first. The
  // interval is copied so that the thread does not touch the provider.
  auto* reader = debug_.get();
  const auto interval = interval_;
  debug_->thread = std::thread([reader, interval] {
    std::unique_lock lock(reader->mutex);
    while (!reader->wake.wait_for(lock, interval, [&] { return reader->stop; })) DebugReader::print(*reader->meter);
    // One last print after the stop, so values recorded since the last interval are shown too.
    DebugReader::print(*reader->meter);
  });
}

// The endpoint is copied in a scope of its own, because make_exporter takes g_mutex again. With no
// configuration kept, make_exporter returns NotConfigured before the endpoint is used.
std::expected<std::shared_ptr<TracerProvider>, TelemetryError> init_trace_exporter() {
  std::string endpoint;
  {
    std::lock_guard lock(g_mutex);
    if (g_config) endpoint = g_config->traces_endpoint.value;
  }
  auto e = make_exporter(endpoint, false);
  if (!e) return std::unexpected(e.error());
  return std::shared_ptr<TracerProvider>(new TracerProvider(ExportProvider::Signal::Traces, *e, timeout_of_config()));
}

std::expected<std::shared_ptr<LoggerProvider>, TelemetryError> init_log_exporter() {
  std::string endpoint;
  {
    std::lock_guard lock(g_mutex);
    if (g_config) endpoint = g_config->logs_endpoint.value;
  }
  // True selects the deeper queue and the batch settings for logs; traces and metrics keep the
  // exporter's defaults.
  auto e = make_exporter(endpoint, true);
  if (!e) return std::unexpected(e.error());
  return std::shared_ptr<LoggerProvider>(new LoggerProvider(ExportProvider::Signal::Logs, *e, timeout_of_config()));
}

std::expected<std::shared_ptr<MeterProvider>, TelemetryError> init_metrics_exporter() {
  std::string endpoint;
  // Replaced by the configured interval. It has no effect without a configuration, since
  // make_exporter then fails.
  std::uint64_t seconds = 10;
  {
    std::lock_guard lock(g_mutex);
    if (g_config) {
      endpoint = g_config->metrics_endpoint.value;
      seconds = g_config->metrics_reader_duration.value;
    }
  }
  auto e = make_exporter(endpoint, false);
  if (!e) return std::unexpected(e.error());
  // A reader interval of 0 would export in a busy loop: at most one reading per 100 ms.
  const auto interval = std::max(std::chrono::milliseconds(std::chrono::seconds(seconds)), std::chrono::milliseconds(100));
  return std::make_shared<MeterProvider>(*e, timeout_of_config(), interval);
}

// Replaces the event sinks with a console sink and adds the export sinks of the providers given.
// Each provider may be null, which leaves its signal unexported, while the application meter is
// installed in any case so that recording works.
void init_telemetry(const std::shared_ptr<LoggerProvider>& logger, const std::shared_ptr<TracerProvider>& tracer,
                    const std::shared_ptr<MeterProvider>& meter, bool verbose, std::string_view region) {
  telemetry::set_max_level(verbose ? telemetry::Level::Debug : telemetry::Level::Info);
  telemetry::clear_sinks();
  telemetry::add_sink(std::make_shared<telemetry::BatchingConsoleSink>(telemetry::ConsoleSink::Stream::Stderr,
                                                                       support::term::styling()));
  if (logger) telemetry::add_sink(logger->log_sink());
  if (tracer) telemetry::add_span_sink(tracer->span_sink());
  auto app_meter = std::make_shared<ApplicationMeter>(std::string(region));
  // Comes before the installation, which moves app_meter away.
  if (meter) meter->watch(app_meter->meter());
  install_application_meter(std::move(app_meter));
}

void set_record_handoff(bool on) {
  if (!on) {
    telemetry::stop_handoff();
    return;
  }
  // A drop is reported under kDroppedTarget, so it reaches the console but not the log export.
  telemetry::start_handoff({.on_dropped = [](std::uint64_t records) {
    telemetry::warn(kDroppedTarget,
                    fmt::format("The telemetry hand-off dropped {} {}: a thread made them faster than they could be "
                                "delivered",
                                records, records == 1 ? "record" : "records"),
                    {{"signal", "handoff"}, {"dropped", std::to_string(records)}});
  }});
}

// Flushes all providers first and shuts them down afterwards, so each signal gets a chance to be
// sent before the first exporter stops. Null providers are skipped.
void shutdown_telemetry(const std::shared_ptr<LoggerProvider>& logger, const std::shared_ptr<TracerProvider>& tracer,
                        const std::shared_ptr<MeterProvider>& meter) {
  // The whole stop waits for the collectors at most twice the export time-out (plus an export
  // under way then), what one flush waited on its own: a collector that does not answer held
  // every flush and every stop for its full wait, over a minute in all, and a supervisor kills a
  // node that takes that long before the runtime pool's last writes are made.
  std::chrono::milliseconds timeout{0};
  for (const ExportProvider* p : std::initializer_list<const ExportProvider*>{logger.get(), tracer.get(), meter.get()})
    if (p != nullptr) timeout = std::max(timeout, p->timeout());
  // A fixed point in time shared by all the calls below. With a longest time-out of 4 s it lies 8
  // s ahead; if the logger's flush uses 5 s, about 3 s remain for everything after it.
  const auto by = Clock::now() + timeout * 2;
  // The results are ignored because each shutdown flushes again and reports its own failure.
  if (logger) (void)logger->force_flush(by);
  if (tracer) (void)tracer->force_flush(by);
  if (meter) (void)meter->force_flush(by);
  auto report = [](const char* name, const std::expected<void, TelemetryError>& r) {
    if (r) return;
    // Goes straight to standard error, since the log export may already be stopped at this point.
    std::string line = fmt::format("Unexpected error when shutting down the {}: {}\n", name, pretty_debug(r.error()));
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  // Once the deadline has passed, within gives the flush inside shutdown a wait of zero, so the
  // remaining providers are stopped without a further full wait.
  if (logger) report("logger_provider", logger->shutdown(by));
  if (tracer) report("tracer_provider", tracer->shutdown(by));
  if (meter) report("metrics_provider", meter->shutdown(by));
}

}  // namespace kelv::runtime::otel
