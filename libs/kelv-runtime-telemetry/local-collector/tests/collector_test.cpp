// The local collector: the mapping of received records, its address, and the whole road from the
// npm OTLP exporters through the collector and the runtime pool into a memory node database.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <ranges>
#include <string>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <zlib.h>

#include "kelv-db/db.h"
#include "kelv-db/testing/fixture.h"
#include "kelv-runtime-local-telemetry/collector.h"
#include "kelv/otlp/status.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "net/client.h"

namespace kelv::local_telemetry {
namespace {

using namespace std::chrono_literals;
namespace common = opentelemetry::proto::common::v1;
namespace pb_metric = opentelemetry::proto::metrics::v1;
using db::pool::runtime::RuntimePool;

// Dereferenced as it is parsed, so the literal has to stay one that `parse` accepts. `kNode` below
// is built from this value and must follow it: namespace-scope objects of one source file are
// initialised in the order they are written.
const auto kNodeId = *kelv::runtime_conf::Uuid::parse("0195f3a4-1111-7222-8333-444455556666");
const NodeInfo kNode{"1.2.3", kNodeId, "host-a"};

// Appends without looking for the key, so a second call with the same key adds a second entry. It
// writes string values; tests that need an integer or a boolean fill the `KeyValue` by hand.
void attr(google::protobuf::RepeatedPtrField<common::KeyValue>* out, const std::string& k, const std::string& v) {
  auto* kv = out->Add();
  kv->set_key(k);
  kv->mutable_value()->set_string_value(v);
}

// Five records in one scope, each reaching for a different rule of the mapping. The results are
// read by index, so `logs[i]` relies on the order in which the records are added here; a new
// record belongs at the end, or the indices below must move.
TEST(CollectorMapping, LogRecords) {
  telemetry::otlp::pb_logs::ExportLogsServiceRequest req;
  auto* sl = req.add_resource_logs()->add_scope_logs();
  sl->mutable_scope()->set_name("kelv-runtime");
  // A component's output line.
  auto* r = sl->add_log_records();
  // Nanoseconds since the epoch, with a last digit that shows lost precision. Doubles of this size
  // are 256 apart, so a detour through floating point would drop the final 1, and so would
  // microseconds.
  r->set_time_unix_nano(1767261630'000000001);
  r->set_severity_text("INFO");
  r->mutable_body()->set_string_value("line 1");
  // `target` is an ordinary attribute and is expected to stay in the attribute list, while
  // `app_id` and `req_id` are taken out of it into fields of their own.
  attr(r->mutable_attributes(), "target", "kelv_module_host::wasm_module::log");
  attr(r->mutable_attributes(), "app_id", "org:proj:shop:1.0.0:kelv-localhost:pipe:3:hash::");
  auto* req_id = r->add_attributes();
  req_id->set_key("req_id");
  req_id->mutable_value()->set_int_value(42);
  // A runtime event with a structured body, no application and only a severity number.
  auto* own = sl->add_log_records();
  // `time_unix_nano` stays unset, so the expected timestamp can come from the observed time alone.
  // The third record sets neither of the two.
  own->set_observed_time_unix_nano(1767261631'000000000);
  // With no severity text the number decides. The expected result is "DEBUG": a trace record is
  // stored under that name and not under one of its own.
  own->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_TRACE);
  auto* kvlist = own->mutable_body()->mutable_kvlist_value()->add_values();
  kvlist->set_key("a");
  kvlist->mutable_value()->set_int_value(1);
  auto* flag = own->add_attributes();
  flag->set_key("ok");
  flag->mutable_value()->set_bool_value(true);
  // A request id given as text, an identifier that does not read.
  auto* odd = sl->add_log_records();
  // Lower case and the long form on purpose: the stored name is expected to be "WARN", so the text
  // is normalised and not copied.
  odd->set_severity_text("warning");
  attr(odd->mutable_attributes(), "req_id", "17");
  attr(odd->mutable_attributes(), "app_id", "");
  // The first record's application again, then another one: each record keeps its own.
  for (const char* id : {"org:proj:shop:1.0.0:kelv-localhost:pipe:3:hash::", "org:proj:cart:2.0.0:kelv-localhost:pipe:4:hash::"})
    attr(sl->add_log_records()->mutable_attributes(), "app_id", id);

  // Three records written out one by one and two from the loop make the five expected. The count
  // is asserted before any index is used, as a short result would otherwise be read past its end.
  auto logs = logs_from_export(req, kNode);
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[0].node_version, "1.2.3");
  EXPECT_EQ(logs[0].node_id, kNodeId.to_string());
  EXPECT_EQ(logs[0].node_name, "host-a");
  EXPECT_EQ(logs[0].severity, "INFO");
  EXPECT_EQ(logs[0].scope_name, "kelv-runtime");
  EXPECT_EQ(logs[0].timestamp.nanos, 1767261630'000000001);
  EXPECT_EQ(logs[0].body, "line 1");
  EXPECT_EQ(logs[0].app_id.text(), "org:proj:shop:1.0.0:kelv-localhost:pipe:3:hash::");
  EXPECT_EQ(logs[0].request_id, 42);
  // Compares the whole list, so it also shows that `app_id` and `req_id` are not kept a second
  // time as attributes.
  EXPECT_EQ(logs[0].attributes, (std::vector<db::node_db::Attribute>{{"target", "kelv_module_host::wasm_module::log"}}));

  EXPECT_EQ(logs[1].severity, "DEBUG");
  EXPECT_EQ(logs[1].timestamp.nanos, 1767261631'000000000);
  // A structured body is stored as compact JSON text, and the integer inside it stays a number: 1
  // and not "1".
  EXPECT_EQ(logs[1].body, R"({"a":1})");
  // A record that names no application is filed under the runtime's own, so `app_id` is filled in
  // either way. The third record, whose identifier does not read, ends at the same place.
  EXPECT_EQ(logs[1].app_id.application_key(), db::node_db::runtime_short_app_id());
  EXPECT_EQ(logs[1].attributes, (std::vector<db::node_db::Attribute>{{"ok", "true"}}));

  EXPECT_EQ(logs[2].severity, "WARN");
  EXPECT_EQ(logs[2].request_id, 17);
  EXPECT_GT(logs[2].timestamp.nanos, 0);  // no time given: the time of receipt
  EXPECT_EQ(logs[2].app_id.application_key(), db::node_db::runtime_short_app_id());

  EXPECT_EQ(logs[3].app_id.text(), "org:proj:shop:1.0.0:kelv-localhost:pipe:3:hash::");
  EXPECT_EQ(logs[4].app_id.text(), "org:proj:cart:2.0.0:kelv-localhost:pipe:4:hash::");
  EXPECT_EQ(logs[4].node_id, kNodeId.to_string());
}

// The node's own records reach its collector as they are (no protocol message): each must become
// the record the protocol's road makes of the same event, field for field.
TEST(CollectorMapping, RecordsHandedOverAsTheyAreMapAsTheirExportWould) {
  using telemetry::Field;
  using telemetry::Level;
  const std::string shop = "org:proj:shop:1.0.0:kelv-localhost:pipe:3:hash::";
  const std::string cart = "org:proj:cart:2.0.0:kelv-localhost:pipe:4:hash::";
  // Built straight from nanoseconds, which compiles only where the system clock's own unit is at
  // least that fine; a coarser clock would need a `duration_cast` and would lose the final 1.
  const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1767261630'000000001));
  struct Case {
    const char* name;
    Level level;
    std::string message;
    std::vector<Field> fields;
  };
  // Must outlive `records` and `fields`: string values are handed over below as views into the
  // strings held here, not as copies. That is also why the loops take the cases by reference.
  const std::vector<Case> cases = {
      {"a runtime event without fields", Level::Info, "started", {}},
      {"an application's line: its id, a numeric request id, the message field that repeats the body",
       Level::Info, "line 1", {Field("app_id", shop), Field("req_id", 42), Field("message", "line 1"), Field("uri", "/a")}},
      {"the same application again, then another", Level::Warn, "line 2", {Field("app_id", shop)}},
      {"another application", Level::Error, "line 3", {Field("app_id", cart)}},
      {"a message field with other text stays; every kind of value", Level::Debug, "body",
       {Field("message", "other"), Field("ok", true), Field("ratio", 1.5), Field("big", 1e21), Field("neg", -7),
        Field("huge", std::numeric_limits<std::uint64_t>::max()), Field("empty", "")}},
      {"a request id as text, an identifier that does not read", Level::Trace, "odd",
       {Field("req_id", "17"), Field("app_id", "not an id")}},
      {"a request id as a fraction, an identifier that is a number", Level::Info, "odder",
       {Field("req_id", 2.6), Field("app_id", 5)}},
      {"a level the schema does not have", Level::Off, "off", {}},
  };
  // Both roads are fed from the same loop, in the same order, so index `i` means the same case in
  // `exported` and in `handed`.
  telemetry::otlp::pb_logs::ExportLogsServiceRequest request;
  auto* scope_logs = request.add_resource_logs()->add_scope_logs();
  scope_logs->mutable_scope()->set_name("kelv");
  std::vector<telemetry::otlp::LocalLogField> fields;
  std::size_t field_count = 0;
  for (const auto& c : cases) field_count += c.fields.size();
  // Has to come before the first `emplace_back`. The records keep spans into this vector, and a
  // reallocation would leave the earlier ones dangling. The cases hold 0+4+1+1+7+2+2+0 = 17
  // fields, so room for 17 is taken once and the storage never moves.
  fields.reserve(field_count);
  std::vector<telemetry::otlp::LocalLogRecord> records;
  for (const auto& c : cases) {
    const telemetry::Event event{.level = c.level, .target = "kelv::target", .message = c.message, .fields = c.fields,
                                 .time = at};
    // The protocol's road: the event is written into a log record in the request as an export
    // would carry it. The default span context means that the event belongs to no trace.
    telemetry::otlp::to_proto(event, telemetry::SpanContext{}, *scope_logs->add_log_records());
    // Where this case's fields begin in the shared vector: 0 for the second case, 4 for the third,
    // 5 for the fourth, 6 for the fifth. It must be read before the inner loop adds to the vector.
    const std::size_t first = fields.size();
    for (const auto& f : c.fields) {
      auto& local = fields.emplace_back();
      local.name = f.name;
      // A field's value is a variant. The string alternative is passed on as a view and the others
      // by value, so numbers and booleans reach the mapping with their own types and not as text.
      std::visit(
          [&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) local.value = std::string_view(v);
            else local.value = v;
          },
          f.value);
    }
    // The span covers just this case's slice, `first` up to `first` plus its field count. A case
    // without fields gets an empty span, which has to map like an export without attributes.
    records.push_back({.level = c.level, .time = at, .target = "kelv::target", .message = c.message,
                       .fields = std::span<const telemetry::otlp::LocalLogField>(fields.data() + first, c.fields.size())});
  }
  const auto exported = logs_from_export(request, kNode);
  // The scope name is given by hand and must be the one set on `scope_logs` above, or the
  // comparison of `scope_name` fails for every case.
  const auto handed = logs_from_records({.scope = "kelv", .records = records}, kNode);
  ASSERT_EQ(exported.size(), cases.size());
  ASSERT_EQ(handed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The checks below sit in a loop and would fail at the same place for any case; the trace adds
    // the case's description to the message.
    SCOPED_TRACE(cases[i].name);
    const auto &e = exported[i], &h = handed[i];
    EXPECT_EQ(h.node_version, e.node_version);
    EXPECT_EQ(h.node_id, e.node_id);
    EXPECT_EQ(h.node_name, e.node_name);
    EXPECT_EQ(h.severity, e.severity);
    EXPECT_EQ(h.scope_name, e.scope_name);
    EXPECT_EQ(h.timestamp, e.timestamp);
    EXPECT_EQ(h.body, e.body);
    EXPECT_EQ(h.app_id.text(), e.app_id.text());
    EXPECT_EQ(h.attributes, e.attributes);
    EXPECT_EQ(h.request_id, e.request_id);
  }
  // Spot checks that the road itself is the one described.
  EXPECT_EQ(handed[1].app_id.text(), shop);
  // Equality of the two roads would also hold if both were wrong in the same way, so a few results
  // are pinned to known values. The fractional request id, 2.6, is not among them: for that one
  // the test asks only that the roads agree.
  EXPECT_EQ(handed[1].request_id, 42);
  EXPECT_EQ(handed[3].app_id.text(), cart);
  EXPECT_EQ(handed[4].attributes.size(), 8u);  // target, message and six values
  EXPECT_EQ(handed[5].request_id, 17);
}

// Data points become series by their attributes. The counter's three points give two series, the
// histogram and the gauge one each, and the metric without data none: 2+1+1 = 4 entries, in the
// order in which they first appear.
TEST(CollectorMapping, MetricSeries) {
  telemetry::otlp::pb_metrics::ExportMetricsServiceRequest req;
  auto* sm = req.add_resource_metrics()->add_scope_metrics();
  sm->mutable_scope()->set_name("kelv_application_meter");
  auto* counter = sm->add_metrics();
  counter->set_name("application_executions");
  counter->set_unit("1");
  // The two "shop" points are kept apart by "blog", so merging only neighbouring points would give
  // three series. The expected result is "shop" first with two values, then "blog".
  for (const char* app : {"shop", "blog", "shop"}) {
    auto* p = counter->mutable_sum()->add_data_points();
    p->set_time_unix_nano(1767261630'000000000);
    // Halfway between two integers, to pin the direction of rounding: 2.5 is expected to become 3,
    // where rounding half to even would give 2.
    p->set_as_double(2.5);
    attr(p->mutable_attributes(), "organization_id", "org");
    attr(p->mutable_attributes(), "project_id", "proj");
    attr(p->mutable_attributes(), "application", app);
    attr(p->mutable_attributes(), "layer", "Memory");
  }
  auto* histogram = sm->add_metrics();
  histogram->set_name("execution_time");
  auto* hp = histogram->mutable_histogram()->add_data_points();
  // The minimum is left unset to see what stands in for it.
  hp->set_count(3);
  hp->set_sum(10.4);
  hp->set_max(6.5);
  attr(hp->mutable_attributes(), "region", "kelv-localhost");
  auto* gauge = sm->add_metrics();
  gauge->set_name("g");
  gauge->mutable_gauge()->add_data_points()->set_as_int(-4);
  sm->add_metrics()->set_name("no data");  // a kind this collector does not store

  auto metrics = metrics_from_export(req, kNode);
  ASSERT_EQ(metrics.size(), 4u);
  EXPECT_EQ(metrics[0].app_name, "shop");
  EXPECT_EQ(metrics[0].organization_id, "org");
  EXPECT_EQ(metrics[0].project_id, "proj");
  EXPECT_EQ(metrics[0].layer, "Memory");
  EXPECT_EQ(metrics[0].scope_name, "kelv_application_meter");
  EXPECT_EQ(metrics[0].metrics_type, db::node_db::MetricsType::Sum);
  ASSERT_EQ(metrics[0].values.size(), 2u);  // both points of the series
  EXPECT_EQ(metrics[0].values[0].value, 3);  // 2.5 rounded
  // Unlike the `app_id` of a log record, the organisation, project, application and layer are
  // copied into fields and also stay in the attribute list, hence all four are counted.
  EXPECT_EQ(metrics[0].attributes.size(), 4u);
  EXPECT_EQ(metrics[1].app_name, "blog");
  EXPECT_EQ(metrics[2].metrics_type, db::node_db::MetricsType::Histogram);
  ASSERT_EQ(metrics[2].histogram_values.size(), 1u);
  const auto& h = metrics[2].histogram_values[0];
  // The histogram's numbers are rounded to integers as well: 10.4 gives 10 and 6.5 gives 7, while
  // the minimum that was never set reads as 0.
  EXPECT_EQ(std::tie(h.count, h.sum, h.max, h.min), std::make_tuple(std::int64_t{3}, std::int64_t{10}, std::int64_t{7}, std::int64_t{0}));
  // No application attributes: the runtime's own series.
  EXPECT_EQ(metrics[2].app_name, "Kelv-runtime");
  EXPECT_FALSE(metrics[2].layer.has_value());
  EXPECT_EQ(metrics[3].metrics_type, db::node_db::MetricsType::Gauge);
  EXPECT_EQ(metrics[3].values[0].value, -4);
}

// An endpoint loses its scheme and path and must name a numeric port, since there is no default: a
// host alone is refused. IPv6 addresses keep their brackets, so that the port can still be told
// from the address.
TEST(CollectorAddress, ListenAddressAndLoopback) {
  struct Case {
    const char* endpoint;
    const char* address;  // nullptr: refused
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:50051", "127.0.0.1:50051", true},
      {"https://localhost:4317/", "localhost:4317", true},
      {"0.0.0.0:4317", "0.0.0.0:4317", false},
      {"http://[::1]:4317/v1/traces", "[::1]:4317", true},
      {"http://10.1.2.3:4317", "10.1.2.3:4317", false},
      {"http://127.0.0.1", nullptr, false},
      {"http://host:port", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto a = listen_address(c.endpoint);
    if (c.address) {
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(*a, c.address);
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().code(), CollectorErrorCode::InvalidEndpoint);
    }
    EXPECT_EQ(is_loopback_endpoint(c.endpoint), c.loopback);
  }
}

// ---- the whole road, with the npm exporters as the sending peer ----

struct NodeRun {
  // Stays -1 when the shell could not be started or did not exit normally, which keeps such a run
  // apart from the statuses the tests compare with: 0 for a delivered export and 2 for a refused
  // one.
  int status = -1;
  std::string output;
};
// `flags`: none for OTLP/gRPC, "--http" (JSON bodies) or "--http --gzip" for OTLP/HTTP.
NodeRun send_with_npm(int port, const char* key = nullptr, const char* secret = nullptr, const char* flags = "") {
  // The flags go before the port, and the key and the secret follow it as optional positional
  // arguments. `popen` reads standard output alone, so `2>&1` is needed for the sender's error
  // messages to reach `output`.
  std::string cmd = fmt::format("NODE_PATH={0}/tests/tools/node_modules node {0}/tests/tools/otlp-send.cjs {4} {1}{2}{3} 2>&1",
                                KELV_SOURCE_DIR, port, key ? fmt::format(" {}", key) : "",
                                secret ? fmt::format(" {}", secret) : "", flags);
  NodeRun run;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return run;
  // Reads until the pipe reports its end, before `pclose`: a child with more output than the pipe
  // holds would otherwise block or be cut off. A short read is no error, and a count of 0 ends the
  // loop.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) run.output.append(buf, n);
  int status = pclose(pipe);
  // `pclose` returns a wait status, not an exit code. It has to be taken apart first, and a child
  // ended by a signal has no exit code at all.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Failures are recorded with `EXPECT` and answered with an empty value, because the `ASSERT`
// macros return without a value and cannot be used in a function like this one. Callers that look
// inside the result have to allow for an empty one.
docdb::Value node_query(const std::string& text) {
  auto r = db::get_node_db()->query(text);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  // With several statements in the text, the result of the last one is returned.
  auto v = r->take(r->size() - 1);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : docdb::Value();
}

// Gives each test a fresh in-memory node database and a pool that writes to it. Tests that read
// back what was stored follow one order: stop the collector so that no more exports arrive, shut
// the pool down so that what it holds is written, then query. Querying sooner would race with the
// pool's flush.
class CollectorRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test in the same process may have left, as the databases are shared
    // process-wide. If the set-up below then fails, its `ASSERT` keeps the test body from running.
    db::reset_databases();
    ASSERT_TRUE(db::init_db("127.0.0.1", "kelv-localhost", db::testing::options_for("memory"), false));
    pool = *RuntimePool::create(64, kNodeId, {.batch_size = 50, .flush_interval = 50ms});
  }
  void TearDown() override {
    // The pool goes before the databases it writes to. A test's collector is a local of the test
    // body and is already destroyed here.
    pool.reset();
    db::reset_databases();
  }
  // The two kinds of "no credentials" differ: the default `Credentials{}` means that they are
  // known and none is required, while `std::nullopt` means that they are not known yet, and then
  // every call has to be refused.
  std::unique_ptr<Collector> start(std::optional<Credentials> credentials = Credentials{},
                                   CollectorProtocol protocol = CollectorProtocol::Grpc) {
    // Port 0 lets the system pick a free one, so tests do not collide; `port()` tells which it
    // was. The lambda holds its own copy of the credentials, because the collector may call it
    // long after this function has returned.
    CollectorOptions options{.endpoint = "http://127.0.0.1:0",
                             .credentials = [credentials] { return credentials; },
                             .grace = 2000ms,
                             .protocol = protocol};
    auto c = Collector::start(options, pool, kNode);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }
  std::shared_ptr<RuntimePool> pool;
};

TEST_F(CollectorRoad, NpmExportsLandInTheNodeDatabase) {
  auto collector = start();
  ASSERT_TRUE(collector);
  auto run = send_with_npm(collector->port());
  ASSERT_EQ(run.status, 0) << run.output;
  // The sender's exit status says that the export was taken, not that it is in the database. The
  // two shutdowns, collector first and pool second, close that gap before the queries.
  collector->shutdown();
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  EXPECT_EQ(node_query("SELECT VALUE [app_id, app_id_short, request_id, severity, body, scope_name, node_name] FROM log;")
                .render(),
            "[['org1:proj1:shop:1.0.0:kelv-localhost:pipe:3:hash1::', 'org1:proj1:shop', 42, 'WARN', 'hello from node', "
            "'npm-peer', 'host-a']]");
  EXPECT_EQ(node_query("SELECT VALUE attributes FROM log;").render(), "[[{ key: 'n', value: '3' }]]");
  EXPECT_EQ(node_query("SELECT VALUE [name, metrics_type, organization_id, project_id, app_name, layer, scope_name] FROM "
                       "metric;")
                .render(),
            "[['requests', 'Sum', 'org1', 'proj1', 'shop', 'Memory', 'npm-meter']]");
  // 5 + 2.6, rounded; the npm reader exports at its flush and again at its shutdown.
  auto points = node_query("SELECT VALUE value FROM metric_value;");
  ASSERT_TRUE(points.as_array() && !points.as_array()->empty());
  for (const auto& p : *points.as_array()) EXPECT_EQ(p.render(), "8");
}

// A wrong secret and a missing one must fail like no credentials at all; only the full pair gets
// through. The sender reports a refusal as exit status 2.
TEST_F(CollectorRoad, CredentialsAreRequiredWhenConfigured) {
  auto collector = start(Credentials{"key-1", "secret-1"});
  ASSERT_TRUE(collector);
  struct Case {
    const char* key;
    const char* secret;
    int status;
  } cases[] = {{nullptr, nullptr, 2}, {"key-1", "wrong", 2}, {"key-1", nullptr, 2}, {"key-1", "secret-1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.key ? c.key : "-", c.secret ? c.secret : "-"));
    EXPECT_EQ(send_with_npm(collector->port(), c.key, c.secret).status, c.status);
  }
  collector->shutdown();
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  // One record for four runs: the three refused ones left nothing behind.
  EXPECT_EQ(node_query("SELECT VALUE count() FROM log GROUP ALL;").render(), "[1]");
}

// The sender gives no credentials, which would be accepted if none were configured. It must still
// be refused here, since the collector cannot yet tell whether any are required.
TEST_F(CollectorRoad, NoCallIsTakenBeforeTheCredentialsAreKnown) {
  auto collector = start(std::nullopt);
  ASSERT_TRUE(collector);
  EXPECT_EQ(send_with_npm(collector->port()).status, 2);
}

// The collector is still listening when its pool is already closed. The export has to fail
// visibly: an acknowledgement would let the sender drop records that nobody stores.
TEST_F(CollectorRoad, ExportsAreRefusedOnceThePoolIsClosed) {
  auto collector = start();
  ASSERT_TRUE(collector);
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  EXPECT_EQ(send_with_npm(collector->port()).status, 2);  // the sender keeps its records
}

// ---- OTLP/HTTP ----

std::string gzip(std::string_view in) {
  // Zeroed because `deflateInit2` reads the allocator fields; null there selects zlib's own
  // allocation functions.
  z_stream zs{};
  // Adding 16 to the window bits asks for a gzip header and trailer instead of the zlib ones:
  // 16+15 = 31.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // An upper bound for the compressed size, valid only after the initialisation above. With that
  // much room a single `deflate` call with `Z_FINISH` reaches the end, so no loop is needed.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the bound down to the bytes really written; the zeros left over would
  // otherwise follow the gzip stream in the request body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// An error status such as 401 is still a response and is returned for the caller to check. Only a
// failed exchange is reported here, and then the default response is returned. An empty
// `content_type` sends no such header at all, which one of the cases below depends on.
net::http::ClientResponse post(int port, std::string_view path, std::string body, std::string_view content_type,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               std::string method = "POST") {
  net::http::ClientRequest req;
  req.method = std::move(method);
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  if (!content_type.empty()) req.headers.set("content-type", content_type);
  for (const auto& [k, v] : headers) req.headers.set(k, v);
  req.body = std::move(body);
  auto res = net::http::fetch(std::move(req));
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().display());
  return res ? *res : net::http::ClientResponse{};
}

// Sets no time, so the record is stamped on receipt, and uses the same application in each call.
// Lines sent within a minute of each other may therefore end up in one stored record.
std::string one_log(const std::string& text) {
  telemetry::otlp::pb_logs::ExportLogsServiceRequest req;
  auto* r = req.add_resource_logs()->add_scope_logs()->add_log_records();
  r->set_severity_text("INFO");
  r->mutable_body()->set_string_value(text);
  attr(r->mutable_attributes(), "app_id", "org1:proj1:shop:1.0.0:kelv-localhost:pipe:3:hash1::");
  return req.SerializeAsString();
}

// A gauge point and two summary points (a kind this collector does not store).
std::string gauge_and_summary() {
  // The summary points carry no values, as they are counted and not read.
  telemetry::otlp::pb_metrics::ExportMetricsServiceRequest req;
  auto* sm = req.add_resource_metrics()->add_scope_metrics();
  auto* g = sm->add_metrics();
  g->set_name("g");
  g->mutable_gauge()->add_data_points()->set_as_int(7);
  auto* summary = sm->add_metrics();
  summary->set_name("s");
  summary->mutable_summary()->add_data_points();
  summary->mutable_summary()->add_data_points();
  return req.SerializeAsString();
}

// Over gRPC as over OTLP/HTTP: the points of kinds that are not stored come back as a partial
// success of an accepted export, and the rest is stored; an export without such points gets an
// empty answer.
TEST_F(CollectorRoad, PointsThatAreNotStoredAreAPartialSuccess) {
  auto collector = start();
  ASSERT_TRUE(collector);
  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", collector->port()), grpc::InsecureChannelCredentials());
  auto stub = telemetry::otlp::pb_metrics::MetricsService::NewStub(channel);
  // Calls the service directly because the npm sender's exit status would not show the answer's
  // contents. The body is parsed back from bytes so that the gRPC and HTTP tests can share one
  // builder.
  const auto call = [&](const std::string& body, telemetry::otlp::pb_metrics::ExportMetricsServiceResponse& answer) {
    telemetry::otlp::pb_metrics::ExportMetricsServiceRequest request;
    EXPECT_TRUE(request.ParseFromString(body));
    // A `ClientContext` serves a single call, hence a new one each time. The deadline turns a call
    // that is never answered into a failed status instead of a hanging test.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    return stub->Export(&ctx, request, &answer);
  };
  telemetry::otlp::pb_metrics::ExportMetricsServiceResponse answer;
  auto status = call(gauge_and_summary(), answer);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Counts points, not metrics: one summary metric with two points gives 2.
  EXPECT_EQ(answer.partial_success().rejected_data_points(), 2);
  EXPECT_EQ(answer.partial_success().error_message(), "exponential histograms and summaries are not stored by this collector");
  telemetry::otlp::pb_metrics::ExportMetricsServiceRequest only_gauge;
  auto* g = only_gauge.add_resource_metrics()->add_scope_metrics()->add_metrics();
  g->set_name("g2");
  g->mutable_gauge()->add_data_points()->set_as_int(3);
  telemetry::otlp::pb_metrics::ExportMetricsServiceResponse whole;
  status = call(only_gauge.SerializeAsString(), whole);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Asks whether the field is present, not whether its count is zero: a partial success that
  // rejects nothing would be a different answer.
  EXPECT_FALSE(whole.has_partial_success());
  collector->shutdown();
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  EXPECT_EQ(node_query("SELECT VALUE name FROM metric ORDER BY name;").render(), "['g', 'g2']");
}

// Adds nothing to the fixture; a suite name of its own lets the tests below reuse the names of the
// gRPC ones.
class CollectorHttpRoad : public CollectorRoad {};

TEST_F(CollectorHttpRoad, NpmExportsLandInTheNodeDatabase) {
  auto collector = start(Credentials{}, CollectorProtocol::Http);
  ASSERT_TRUE(collector);
  // The same sender over the other protocol, with compressed JSON bodies. The expected rows are
  // those of the gRPC test, so a change to the mapping has to be made in both.
  auto run = send_with_npm(collector->port(), nullptr, nullptr, "--http --gzip");
  ASSERT_EQ(run.status, 0) << run.output;
  collector->shutdown();
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  EXPECT_EQ(node_query("SELECT VALUE [app_id, app_id_short, request_id, severity, body, scope_name, node_name] FROM log;")
                .render(),
            "[['org1:proj1:shop:1.0.0:kelv-localhost:pipe:3:hash1::', 'org1:proj1:shop', 42, 'WARN', 'hello from node', "
            "'npm-peer', 'host-a']]");
  EXPECT_EQ(node_query("SELECT VALUE attributes FROM log;").render(), "[[{ key: 'n', value: '3' }]]");
  EXPECT_EQ(node_query("SELECT VALUE [name, metrics_type, organization_id, project_id, app_name, layer, scope_name] FROM "
                       "metric;")
                .render(),
            "[['requests', 'Sum', 'org1', 'proj1', 'shop', 'Memory', 'npm-meter']]");
  auto points = node_query("SELECT VALUE value FROM metric_value;");
  ASSERT_TRUE(points.as_array() && !points.as_array()->empty());
  for (const auto& p : *points.as_array()) EXPECT_EQ(p.render(), "8");
}

TEST_F(CollectorHttpRoad, CredentialsAreRequiredWhenConfigured) {
  auto collector = start(Credentials{"key-1", "secret-1"}, CollectorProtocol::Http);
  ASSERT_TRUE(collector);
  struct Case {
    const char* key;
    const char* secret;
    int status;
  } cases[] = {{nullptr, nullptr, 2}, {"key-1", "wrong", 2}, {nullptr, "secret-1", 2}, {"key-1", "secret-1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.key ? c.key : "-", c.secret ? c.secret : "-"));
    EXPECT_EQ(send_with_npm(collector->port(), c.key, c.secret, "--http").status, c.status);
  }
  // The refusal: 401 with the status message in the request's encoding.
  auto refused = post(collector->port(), "/v1/logs", one_log("no key"), "application/x-protobuf",
                      {{"x-api-key", "key-1"}});
  // The key alone is not enough. The body is read as a protobuf `Status` because the request was
  // protobuf, and code 16 is the gRPC code for an unauthenticated call.
  EXPECT_EQ(refused.status, 401u);
  kelv::otlp::Status status;
  ASSERT_TRUE(status.ParseFromString(refused.body));
  EXPECT_EQ(status.code(), 16);
  // The key's header is spelled in capitals here: HTTP header names do not depend on case, so it
  // must be found all the same.
  auto accepted = post(collector->port(), "/v1/logs", one_log("both"), "application/x-protobuf",
                       {{"X-Api-Key", "key-1"}, {"x-api-secret", "secret-1"}});
  EXPECT_EQ(accepted.status, 200u);
  collector->shutdown();
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  EXPECT_EQ(node_query("SELECT VALUE body FROM log ORDER BY body;").render(), "['both', 'hello from node']");
}

TEST_F(CollectorHttpRoad, AnswersFollowTheProtocol) {
  auto collector = start(Credentials{}, CollectorProtocol::Http);
  ASSERT_TRUE(collector);
  // Uses the points where OTLP's JSON differs from plain protobuf JSON or needs care: the trace id
  // is hexadecimal and not base64, 64-bit integers are strings, and an unknown field must not fail
  // the request. Without an `app_id` the line is filed under the runtime's own application.
  const std::string json_log =
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"severityNumber":9,"body":{"stringValue":"json line"},)"
      R"("traceId":"5b8aa5a2d2c872e8321cf37308d69df2","futureField":1,)"
      R"("attributes":[{"key":"req_id","value":{"intValue":"7"}}]}]}]}]})";
  // 65 MiB of zeros compress to a small fraction of that, so the size of the request alone would
  // not give it away. The limit has to be applied to the inflated bytes.
  const std::string gzipped_bomb = gzip(std::string(65u * 1024 * 1024, '\0'));
  struct Case {
    const char* what;
    std::string method, path, content_type, body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string answer_type;  // the answer's content type
    // A value of -1 marks the plain-text answers, whose body is not checked. They occur where no
    // supported encoding or no known route was given, so there is no format to write a `Status`
    // in.
    int status_code;          // the RPC status code of an error body (0: a success body)
  } cases[] = {
      {"protobuf logs", "POST", "/v1/logs", "application/x-protobuf", one_log("proto line"), {}, 200,
       "application/x-protobuf", 0},
      {"media type parameters", "POST", "/v1/logs", "Application/X-Protobuf; charset=binary", one_log("param line"),
       {}, 200, "application/x-protobuf", 0},
      {"JSON logs, unknown fields ignored", "POST", "/v1/logs", "application/json", json_log, {}, 200,
       "application/json", 0},
      {"gzip body", "POST", "/v1/logs", "application/x-protobuf", gzip(one_log("gzip line")),
       {{"content-encoding", "gzip"}}, 200, "application/x-protobuf", 0},
      {"a path prefix", "POST", "/otlp/v1/traces", "application/x-protobuf", "", {}, 200, "application/x-protobuf", 0},
      {"not protobuf", "POST", "/v1/logs", "application/x-protobuf", "\xff\xff\xff", {}, 400,
       "application/x-protobuf", 3},
      {"not JSON", "POST", "/v1/metrics", "application/json", "{\"resourceMetrics\":", {}, 400, "application/json", 3},
      {"not gzip", "POST", "/v1/logs", "application/x-protobuf", "plain", {{"content-encoding", "gzip"}}, 400,
       "application/x-protobuf", 3},
      {"a body that inflates past the limit", "POST", "/v1/logs", "application/x-protobuf", gzipped_bomb,
       {{"content-encoding", "gzip"}}, 413, "application/x-protobuf", 8},
      {"unknown coding", "POST", "/v1/logs", "application/x-protobuf", one_log("x"), {{"content-encoding", "br"}}, 415,
       "application/x-protobuf", 3},
      {"unknown media type", "POST", "/v1/logs", "text/plain", "x", {}, 415, "text/plain", -1},
      {"no media type", "POST", "/v1/logs", "", one_log("x"), {}, 415, "text/plain", -1},
      {"other method", "GET", "/v1/logs", "", "", {}, 405, "text/plain", -1},
      {"unknown path", "POST", "/v1/profiles", "application/x-protobuf", "", {}, 404, "text/plain", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = post(collector->port(), c.path, c.body, c.content_type, c.headers, c.method);
    EXPECT_EQ(res.status, c.status);
    // Compares the beginning only, which leaves room for parameters such as a charset after the
    // media type.
    EXPECT_TRUE(std::string_view(res.headers["content-type"]).starts_with(c.answer_type)) << res.headers["content-type"];
    // HTTP requires a 405 answer to name the methods that are allowed.
    if (c.status == 405) {
      EXPECT_EQ(res.headers["allow"], "POST");
    }
    // The codes are those of gRPC: 3 for an invalid argument, sent with 400 and 415, and 8 for an
    // exhausted resource, sent with 413.
    if (c.status_code > 0) {
      kelv::otlp::Status status;
      if (c.answer_type == "application/json") {
        EXPECT_NE(res.body.find(fmt::format("\"code\":{}", c.status_code)), std::string::npos) << res.body;
      } else {
        EXPECT_TRUE(status.ParseFromString(res.body) && status.code() == c.status_code && !status.message().empty());
      }
    } else if (c.status_code == 0) {
      // Both are the same empty response message: no bytes at all in protobuf, but an empty object
      // in JSON, where an empty body would not parse.
      EXPECT_TRUE(c.answer_type == "application/json" ? res.body == "{}" : res.body.empty()) << res.body;
    }
  }

  // Points of a kind that is not stored are reported as a partial success, in either encoding.
  auto proto = post(collector->port(), "/v1/metrics", gauge_and_summary(), "application/x-protobuf");
  EXPECT_EQ(proto.status, 200u);
  telemetry::otlp::pb_metrics::ExportMetricsServiceResponse answer;
  ASSERT_TRUE(answer.ParseFromString(proto.body));
  EXPECT_EQ(answer.partial_success().rejected_data_points(), 2);
  EXPECT_FALSE(answer.partial_success().error_message().empty());
  auto json = post(collector->port(), "/v1/metrics",
                   R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"s","summary":{"dataPoints":[{"count":"1"}]}}]}]}]})",
                   "application/json");
  EXPECT_EQ(json.status, 200u);
  // The count is in quotes because protobuf's JSON form writes 64-bit integers as strings.
  EXPECT_NE(json.body.find(R"("rejectedDataPoints":"1")"), std::string::npos) << json.body;

  collector->shutdown();
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  // The accepted lines, each once (those of the same application and minute merge into one record).
  std::vector<std::string> lines;
  // Kept in a variable because the loop walks an array inside it; iterating over the temporary
  // result directly would leave the loop with a dangling reference.
  const auto bodies = node_query("SELECT VALUE body FROM log;");
  for (const auto& body : *bodies.as_array())
    for (auto part : std::views::split(*body.as_string(), '\n')) lines.emplace_back(part.begin(), part.end());
  // The order of rows, and of lines within a merged record, is not what is tested. Sorting leaves
  // the set of lines and how often each occurs, so a lost line or a doubled one still shows.
  std::ranges::sort(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"gzip line", "json line", "param line", "proto line"}));
  // Finds the row by its whole body, which works because the JSON line belongs to the runtime's
  // application and is not merged with the lines of "shop".
  EXPECT_EQ(node_query("SELECT VALUE request_id FROM log WHERE body = 'json line';").render(), "[7]");
  EXPECT_EQ(node_query("SELECT VALUE name FROM metric;").render(), "['g']");
}

TEST_F(CollectorHttpRoad, ExportsAreRefusedForALaterTryOnceThePoolIsClosed) {
  auto collector = start(Credentials{}, CollectorProtocol::Http);
  ASSERT_TRUE(collector);
  ASSERT_TRUE(pool->shutdown_blocking().has_value());
  auto res = post(collector->port(), "/v1/logs", one_log("late"), "application/x-protobuf");
  EXPECT_EQ(res.status, 503u);  // a status the sender retries: it keeps the records
  EXPECT_EQ(res.headers["retry-after"], "1");
  kelv::otlp::Status status;
  ASSERT_TRUE(status.ParseFromString(res.body));
  // The gRPC code for an unavailable service, the counterpart of the 503.
  EXPECT_EQ(status.code(), 14);
}

TEST_F(CollectorHttpRoad, NoCallIsTakenBeforeTheCredentialsAreKnown) {
  auto collector = start(std::nullopt, CollectorProtocol::Http);
  ASSERT_TRUE(collector);
  // 401 and not 503: credentials that are not known yet are answered like wrong ones.
  EXPECT_EQ(post(collector->port(), "/v1/logs", one_log("early"), "application/x-protobuf").status, 401u);
}

// With no room in the pool's channel a request is refused for a later try (it never waits for
// room, so none can outlive the receiver); once there is room again the same export is taken.
TEST(CollectorHttpBackPressure, AFullPoolRefusesForALaterTry) {
  // Declared before the pool and the collector, and so destroyed after them: the handler captures
  // these by reference and runs on the pool's side. `open` and `handled` are read and written
  // under the mutex.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int handled = 0;
  db::pool::runtime::PoolHandlers handlers;
  // Stands in for the database and holds the pool up until `open` is set. It counts and notifies
  // before it waits, so the test can tell that a record has arrived; the wait gives the mutex up,
  // so the test can take it meanwhile.
  handlers.store_logs = [&](std::vector<db::node_db::Log>&) -> db::Result<void> {
    std::unique_lock lock(mutex);
    ++handled;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    return {};
  };
  // One place in the channel and batches of one record make the room exact: one record with the
  // handler, one in the channel, and no place for a third.
  auto the_pool = *RuntimePool::create(1, kNodeId, {.batch_size = 1, .flush_interval = 50ms}, handlers);
  auto collector = Collector::start(
      {.endpoint = "http://127.0.0.1:0", .credentials = {}, .grace = 2000ms, .protocol = CollectorProtocol::Http},
      the_pool, kNode);
  ASSERT_TRUE(collector.has_value());
  const int port = (*collector)->port();
  EXPECT_EQ(post(port, "/v1/logs", one_log("held by the pool"), "application/x-protobuf").status, 200u);
  {
    std::unique_lock lock(mutex);
    // Without this wait the first record could still be in the channel, and the second export
    // would be refused instead of the third. The time limit keeps a record that never arrives from
    // hanging the test.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return handled == 1; }));
  }
  EXPECT_EQ(post(port, "/v1/logs", one_log("in the channel"), "application/x-protobuf").status, 200u);
  auto full = post(port, "/v1/logs", one_log("no room"), "application/x-protobuf");
  EXPECT_EQ(full.status, 503u);
  EXPECT_EQ(full.headers["retry-after"], "1");
  {
    // Changed under the mutex, so the handler cannot miss it between testing `open` and going to
    // sleep.
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  unsigned again = 0;
  // The pool needs a moment to empty its channel after the handler is released, so 503 is still
  // allowed for a while: up to 100 tries with pauses of 20 ms, about 2 s. The loop ends at the
  // first 200, so the line is taken once.
  for (int i = 0; i < 100 && (again = post(port, "/v1/logs", one_log("no room"), "application/x-protobuf").status) != 200; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(again, 200u);
  (*collector)->shutdown();
  EXPECT_TRUE(the_pool->shutdown_blocking().has_value());
  // Locked only after the pool has shut down. Holding the mutex during the shutdown would keep the
  // handler from finishing, and the shutdown would wait for it.
  std::lock_guard lock(mutex);
  // The held record, the one in the channel and the accepted repeat. Refused tries never reach the
  // handler, however many there were.
  EXPECT_EQ(handled, 3);
}

}  // namespace
}  // namespace kelv::local_telemetry
