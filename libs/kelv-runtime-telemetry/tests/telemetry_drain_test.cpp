// Nothing made before the shutdown is lost: producers answer "requests" (a numbered output line
// through the output capture and a counted execution each) while the export runs into the local
// collector and the runtime pool; at the stop, the runtime's order (providers flushed into the
// collector, collector stopped, pool drained) leaves every line and every count in the databases.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "kelv-db/db.h"
#include "kelv-db/pool.h"
#include "kelv-db/testing/fixture.h"
#include "kelv-runtime-local-telemetry/collector.h"
#include "kelv-runtime-telemetry/collector_task.h"
#include "kelv-runtime-telemetry/meter.h"
#include "kelv-runtime-telemetry/setup.h"
#include "kelv-wasi/log_stream.h"
#include "net/client.h"
#include "net/pool.h"
#include "support/testing/ports.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

namespace kelv::runtime::otel {
namespace {

using namespace std::chrono_literals;
namespace rc = kelv::runtime_conf;
namespace pool = kelv::db::pool::runtime;

// Four producers draw unique numbers from one counter, write each number as an output line and
// send one execution for it. After the stop the test reads the databases back and compares the
// distinct numbers found with the numbers handed out, and the stored counter with the accepted
// sends.
TEST(TelemetryDrain, EveryLineAndCountMadeBeforeTheStopIsStored) {
  // The telemetry set-up and the databases are state of the whole process, so the test clears them
  // both before it starts and again at its end.
  forget_telemetry_setup();
  kelv::db::reset_databases();
  ASSERT_TRUE(kelv::db::init_db("127.0.0.1", "kelv-localhost", kelv::db::testing::options_for("memory"), false));

  const auto node = *rc::Uuid::parse("0195f3a4-1111-7222-8333-444455556666");
  // A small channel, so that producers and the collector meet back-pressure.
  auto the_pool = *pool::RuntimePool::create(8, node);
  // Port 0 lets the system choose a free port. The real one is known only after the start, so the
  // exporters' endpoint is built from `port()` further down.
  auto collector = kelv::local_telemetry::Collector::start(
      {.endpoint = "http://127.0.0.1:0",
       .credentials = [] { return kelv::local_telemetry::Credentials{"key-1", "secret-1"}; },
       .grace = 5000ms},
      the_pool, kelv::local_telemetry::local_node(node));
  ASSERT_TRUE(collector.has_value());
  rc::TrackedOpenTelemetry section;
  section.metrics_endpoint.value = section.traces_endpoint.value = section.logs_endpoint.value =
      fmt::format("http://127.0.0.1:{}", (*collector)->port());
  // Key and secret must be the pair that the collector's credentials callback returns.
  section.api_key.value = "key-1";
  section.api_secret.value = "secret-1";
  section.timeout.value = 4;
  // The reader's period of a minute is far longer than this run, so the metrics leave with the
  // flush at the shutdown.
  section.metrics_reader_duration.value = 60;
  telemetry_resource(node, "kelv-localhost");
  // This has to come before the three `init_*_exporter` calls, which give an error while no
  // configuration is set.
  telemetry_config(section);
  auto tracer = *init_trace_exporter();
  auto logger = *init_log_exporter();
  auto meter = *init_metrics_exporter();
  init_telemetry(logger, tracer, meter, false, "kelv-localhost");
  telemetry::clear_sinks();  // the export only: thousands of lines need not reach the terminal
  // Clearing the sinks took the exporter's sink away as well. Without this line no output line
  // would reach the collector.
  telemetry::add_sink(logger->log_sink());

  const auto app = *rc::AppId::from_text("org:proj:printer:1.0.0:kelv-localhost:pipe:1:hash::");
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> next{0}, answered{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      while (!stop.load()) {
        // `fetch_add` gives no number twice, even to threads asking at the same moment, so
        // counting distinct numbers later is enough to find a loss.
        const std::int64_t n = next.fetch_add(1);
        {
          // The number also serves as the request id, and the stream lives for this one request
          // only.
          kelv::wasi::LogStream out(std::make_shared<const std::string>(app.text()), static_cast<std::uint64_t>(n),
                                    kelv::wasi::StreamKind::Stdout);
          out.write(fmt::format("numbered line {}\n", n));
        }
        // Each execution carries 10, which the final check expects back as `egress_b`.
        auto sent = the_pool->send_blocking(pool::RuntimeQuery::ApplicationExecution{
            10, pool::ApplicationExecution::create(app, pool::ExecutionKind::Http)});
        // A failed ASSERT leaves only this lambda, so it ends one producer and the others go on.
        ASSERT_TRUE(sent.has_value());
        answered.fetch_add(1);
      }
    });
  std::this_thread::sleep_for(1000ms);
  // Producers look at the flag only at the top of their loop. One that has drawn a number still
  // writes its line and sends its execution before it leaves.
  stop = true;  // the signal
  for (auto& t : producers) t.join();
  // Read after the joins, when nobody can raise it any more. It is the count of numbers handed
  // out, 0 to `lines` - 1.
  const std::int64_t lines = next.load();

  shutdown_telemetry(logger, tracer, meter);  // flushes into the collector
  (*collector)->shutdown();
  // The databases are read only after this returns. A record still waiting in the pool would
  // otherwise look like a lost one.
  ASSERT_TRUE(the_pool->shutdown_blocking().has_value());
  // Tells a loss in the exporter apart from one further along, in the collector or the pool.
  EXPECT_EQ(logger->exporter()->stats().dropped_logs, 0u);

  auto db = *kelv::db::get_node_db();
  auto bodies = db.query("SELECT VALUE body FROM log WHERE app_id_short = 'org:proj:printer';")->take(0);
  ASSERT_TRUE(bodies.has_value());
  std::set<std::int64_t> seen;
  for (const auto& b : *bodies->as_array()) {
    std::string_view s = *b.as_string();
    for (std::size_t at = 0; (at = s.find("numbered line ", at)) != std::string_view::npos;) {
      at += 14;
      seen.insert(std::stoll(std::string(s.substr(at, s.find_first_not_of("0123456789", at) - at))));
    }
  }
  EXPECT_EQ(static_cast<std::int64_t>(seen.size()), lines);
  // Guards against an empty pass: without it, no lines made and no lines stored would count as
  // equal.
  EXPECT_GT(lines, 50);
  // The counter's key is the application and the month. The month comes from a newly made
  // execution, so it has the same form as in those the producers sent.
  auto counter = kelv::db::get_db()->query(fmt::format(
      "SELECT VALUE [invocations, egress_b] FROM application_counter:[type::thing('application', 'org:proj:printer'), '{}'];",
      pool::ApplicationExecution::create(app, pool::ExecutionKind::Http).year_month));
  ASSERT_TRUE(counter.has_value());
  // 120 accepted executions, for example, must read `[[120, 1200]]`.
  EXPECT_EQ(counter->take(0)->render(), fmt::format("[[{}, {}]]", answered.load(), answered.load() * 10));
  forget_telemetry_setup();
  kelv::db::reset_databases();
}

// Posts without a body and returns the status, or 0 when no response came, so that a caller can
// tell "not listening yet" from a refusal.
unsigned post_logs(const std::string& endpoint, std::vector<std::pair<std::string, std::string>> headers) {
  net::http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint + "/v1/logs";
  req.headers.set("content-type", "application/x-protobuf");
  for (const auto& [k, v] : headers) req.headers.set(k, v);
  auto res = net::http::fetch(std::move(req));
  return res ? res->status : 0;
}

// The runtime with its exporters set to `http` and pointed at its own collector: the collector
// task serves OTLP/HTTP, the guest's line and the meter's counter are stored, and a call without
// the credentials is refused.
TEST(TelemetryDrain, HttpExportersFeedTheRuntimesOwnCollector) {
  forget_telemetry_setup();
  kelv::db::reset_databases();
  ASSERT_TRUE(kelv::db::init_db("127.0.0.1", "kelv-localhost", kelv::db::testing::options_for("memory"), false));

  const auto node = *rc::Uuid::parse("0195f3a4-1111-7222-8333-444455556666");
  auto the_pool = *pool::RuntimePool::create(64, node);
  // Chosen before anything listens, because the exporters' section and the collector task take the
  // same text.
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", support::testing::free_loopback_port());  // an endpoint, not port 0
  rc::TrackedOpenTelemetry section;
  section.metrics_endpoint.value = section.traces_endpoint.value = section.logs_endpoint.value = endpoint;
  section.protocol.value = rc::OpenTelemetryEndpoint::Http;
  section.api_key.value = "key-1";
  section.api_secret.value = "secret-1";
  section.timeout.value = 4;
  section.metrics_reader_duration.value = 60;
  telemetry_resource(node, "kelv-localhost");
  telemetry_config(section);

  // The collector task runs on this one worker while the test's thread blocks in its own requests.
  auto workers = *net::WorkerPool::create("telemetry-pool", 1);
  net::CancelToken token;
  auto task = boost::asio::co_spawn(
      workers->executor(), run_telemetry_collector(endpoint, rc::OpenTelemetryEndpoint::Http, token, the_pool, false),
      boost::asio::use_future);
  // Any status, a refusal too, shows that the collector listens. The deadline turns a collector
  // that never starts into a failed check instead of an endless loop.
  const auto listening_by = std::chrono::steady_clock::now() + 10s;
  while (post_logs(endpoint, {}) == 0 && std::chrono::steady_clock::now() < listening_by) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(post_logs(endpoint, {}), 401u);
  // The right key without its secret is refused too.
  EXPECT_EQ(post_logs(endpoint, {{"x-api-key", "key-1"}}), 401u);

  auto tracer = *init_trace_exporter();
  auto logger = *init_log_exporter();
  auto meter = *init_metrics_exporter();
  init_telemetry(logger, tracer, meter, false, "kelv-localhost");
  telemetry::clear_sinks();
  telemetry::add_sink(logger->log_sink());
  const auto app = *rc::AppId::from_text("org:proj:printer:1.0.0:kelv-localhost:pipe:1:hash::");
  {
    kelv::wasi::LogStream out(std::make_shared<const std::string>(app.text()), 9, kelv::wasi::StreamKind::Stdout);
    out.write("over http\n");
  }
  record_execution_result(app, node.to_string(), true, "Http");
  shutdown_telemetry(logger, tracer, meter);  // flushes into the collector
  EXPECT_EQ(logger->exporter()->stats().dropped_logs, 0u);
  // Cancelled only after the flush, which needs the collector to be answering. `get()` then waits
  // for the task to end before the pool it uses is shut down.
  token.cancel();
  auto ended = task.get();
  EXPECT_TRUE(ended.has_value());
  ASSERT_TRUE(the_pool->shutdown_blocking().has_value());

  auto db = *kelv::db::get_node_db();
  // The line is stored without its newline, and the stream's request number 9 comes back as a
  // number.
  EXPECT_EQ(db.query("SELECT VALUE [body, request_id] FROM log WHERE app_id_short = 'org:proj:printer';")->take(0)->render(),
            "[['over http', 9]]");
  EXPECT_EQ(db.query("SELECT VALUE name FROM metric WHERE app_name = 'printer' AND name = 'application_executions';")
                ->take(0)
                ->render(),
            "['application_executions']");
  workers->shutdown();
  workers->join();
  forget_telemetry_setup();
  kelv::db::reset_databases();
}

}  // namespace
}  // namespace kelv::runtime::otel
