// What one request's telemetry costs the thread that serves it: the request's log line (three
// fields), its handler span (two fields), its execution result and its four execution histograms,
// with the runtime's sinks installed (the batching console, written to /dev/null, and the OTLP
// export to a collector of this process). Two set-ups, each in the same run:
//   before: records delivered in the serving thread (the console line formatted and the export
//           record packed there), the histograms' attribute sets found per request;
//   after:  records handed over to the hand-off's thread as fields, the route's prepared
//           instruments.
// Per set-up and thread count: ns and heap allocations per request on the serving thread (the
// median of the rounds), and what the hand-off dropped. The requests go in bursts of 64 and the
// timer runs only during a burst; between bursts the bench waits for the hand-off to deliver them.
// Usage: bench-telemetry-worker [requests=200000] [rounds=5]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-telemetry/meter.h"
#include "telemetry/console.h"
#include "telemetry/handoff.h"
#include "telemetry/log.h"
#include "telemetry/otlp.h"
#include "telemetry/span.h"

namespace {
thread_local std::uint64_t t_allocations = 0;
}

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
namespace otel = kelv::runtime::otel;
constexpr std::string_view kTarget = "kelv_runtime::services::handlers::wasm_component_handler";
constexpr int kBurst = 64;

enum class Setup { Before, After };

struct Request {
  kelv::runtime_conf::AppId app_id;
  std::string uri = "/hello?name=world";
  std::string method = "GET";
  std::string node_id = "0195f3a4-1111-7222-8333-444455556666";
};

// One request's records, as the component handler makes them.
void one_request(Setup setup, const Request& r) {
  const otel::ApplicationExecutionMetrics metrics{41'000, 12'000, 73'000, 1 << 17};
  telemetry::Span span = setup == Setup::After
                             ? telemetry::Span::with_views(telemetry::Level::Info, kTarget, "WasmComponentHandler",
                                                           {{"app_id", r.app_id.text()}, {"uri", r.uri}})
                         : telemetry::span_records_wanted()
                             ? telemetry::Span(telemetry::Level::Info, kTarget, "WasmComponentHandler",
                                               {{"app_id", r.app_id.text()}, {"uri", r.uri}})
                             : telemetry::Span(telemetry::Level::Info, kTarget, "WasmComponentHandler");
  if (setup == Setup::Before) {
    telemetry::info(kTarget, "", {{"app_id", r.app_id.text()}, {"uri", r.uri}, {"method", r.method}});
    otel::record_execution_metrics(r.app_id, r.node_id, "Memory", metrics, "Http");
    otel::record_execution_result(r.app_id, r.node_id, true, "Http");
  } else {
    telemetry::emit_view(telemetry::Level::Info, kTarget, "",
                         {{"app_id", r.app_id.text()}, {"uri", r.uri}, {"method", r.method}});
    const auto& instruments = otel::execution_instruments(r.app_id, r.node_id, "Http");
    instruments.record_metrics("Memory", metrics);
    instruments.record_result(true);
  }
}

struct Figures {
  double ns = 0, allocations = 0;
};

// `requests` requests on the calling thread, in bursts; the time and allocations of the bursts.
Figures serve(Setup setup, const Request& r, int requests) {
  Clock::duration spent{};
  std::uint64_t allocations = 0;
  for (int done = 0; done < requests; done += kBurst) {
    const auto before = telemetry::handoff_stats();
    const std::uint64_t a0 = t_allocations;
    const auto t0 = Clock::now();
    for (int i = 0; i < kBurst; ++i) one_request(setup, r);
    spent += Clock::now() - t0;
    allocations += t_allocations - a0;
    if (setup == Setup::After) {
      // Untimed: the hand-off's thread catches up (two records per request) before the next burst.
      while (telemetry::handoff_stats().delivered + telemetry::handoff_stats().dropped <
             before.delivered + before.dropped + 2u * kBurst)
        std::this_thread::yield();
    }
  }
  return {std::chrono::duration<double, std::nano>(spent).count() / requests,
          static_cast<double>(allocations) / requests};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(std::atoi(argv[1]), kBurst) : 200000;
  const int rounds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 5;

  // The node's own collector, in this process, as the runtime has it.
  std::atomic<std::uint64_t> logs{0}, spans{0};
  auto receiver = telemetry::otlp::Receiver::start(
      "127.0.0.1:0", {.on_logs =
                          [&](const auto& req) {
                            for (const auto& rl : req.resource_logs())
                              for (const auto& sl : rl.scope_logs()) logs += sl.log_records_size();
                          },
                      .on_traces =
                          [&](const auto& req) {
                            for (const auto& rs : req.resource_spans())
                              for (const auto& ss : rs.scope_spans()) spans += ss.spans_size();
                          }});
  if (!receiver) {
    fmt::print(stderr, "collector: {}\n", receiver.error().display());
    return 1;
  }
  const auto endpoint = fmt::format("http://127.0.0.1:{}", (*receiver)->port());
  auto log_exporter = *telemetry::otlp::Exporter::create(
      {.endpoint = endpoint, .max_queue = 1 << 17, .max_batch = 1024, .batch_delay = std::chrono::milliseconds(200)});
  auto span_exporter = *telemetry::otlp::Exporter::create({.endpoint = endpoint});
  // The console's lines go nowhere: the terminal is not what is measured.
  const int saved_stderr = dup(2);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  telemetry::clear_sinks();
  telemetry::add_sink(std::make_shared<telemetry::BatchingConsoleSink>());
  telemetry::add_sink(log_exporter->log_sink());
  telemetry::add_span_sink(span_exporter->span_sink());
  telemetry::set_console_batching(true);
  otel::install_application_meter(std::make_shared<otel::ApplicationMeter>("kelv-localhost"));

  const Request request{*kelv::runtime_conf::AppId::from_text("org:proj:hello:1.0.0:kelv-localhost:pipe:1:hash::")};
  struct Result {
    Setup setup;
    int threads;
    std::vector<double> ns, allocations;
    std::uint64_t dropped = 0;
  };
  std::vector<Result> results;
  for (int threads : {1, 4})
    for (Setup setup : {Setup::Before, Setup::After}) {
      Result res{setup, threads, {}, {}, 0};
      if (setup == Setup::After) telemetry::start_handoff();
      const auto dropped0 = telemetry::handoff_stats().dropped;
      for (int round = 0; round < rounds + 1; ++round) {  // the first round warms up
        std::vector<Figures> per_thread(static_cast<std::size_t>(threads));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
          workers.emplace_back([&, t] { per_thread[static_cast<std::size_t>(t)] = serve(setup, request, requests); });
        for (auto& w : workers) w.join();
        if (round == 0) continue;
        double ns = 0, allocations = 0;
        for (const auto& f : per_thread) ns += f.ns / threads, allocations += f.allocations / threads;
        res.ns.push_back(ns);
        res.allocations.push_back(allocations);
      }
      if (setup == Setup::After) telemetry::stop_handoff();
      res.dropped = telemetry::handoff_stats().dropped - dropped0;
      results.push_back(std::move(res));
    }
  telemetry::set_console_batching(false);
  log_exporter->shutdown();
  span_exporter->shutdown();
  dup2(saved_stderr, 2);

  const auto name = [](Setup s) { return s == Setup::Before ? "before (delivered in the serving thread)" : "after (handed over)"; };
  fmt::print("one request's telemetry on the serving thread: log line + span + result + 4 histograms ({} requests x {} "
             "rounds per thread, medians)\n",
             requests, rounds);
  for (const auto& r : results)
    fmt::print("  {} thread{}  {:<42} {:>8.0f} ns  {:>5.1f} allocations  dropped {}\n", r.threads,
               r.threads == 1 ? " " : "s", name(r.setup), median(r.ns), median(r.allocations), r.dropped);
  for (int threads : {1, 4}) {
    const Result* b = nullptr;
    const Result* a = nullptr;
    for (const auto& r : results)
      if (r.threads == threads) (r.setup == Setup::Before ? b : a) = &r;
    fmt::print("  {} thread{}  after/before: {:.2f} of the time, {:.1f} allocations fewer\n", threads,
               threads == 1 ? " " : "s", median(a->ns) / median(b->ns), median(b->allocations) - median(a->allocations));
  }
  fmt::print("  exported: {} log records, {} spans\n", logs.load(), spans.load());
  (*receiver)->shutdown();
  return 0;
}
