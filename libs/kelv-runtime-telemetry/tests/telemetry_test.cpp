// The runtime's telemetry set-up against real peers: a reference OTLP receiver built from the
// OpenTelemetry JS project's decoders (gRPC and HTTP/protobuf), and the Debian node exporter
// reading the node information file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "kelv-runtime-telemetry/meter.h"
#include "kelv-runtime-telemetry/node_info.h"
#include "kelv-runtime-telemetry/setup.h"
#include "kelv-wasi/log_stream.h"
#include "kelv-routes/testing/log_capture.h"
#include "net/client.h"
#include "support/testing/ports.h"
#include "support/testing/silent_listener.h"

namespace kelv::runtime::otel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace rc = kelv::runtime_conf;

// A child process whose standard output is read line by line; its standard input stays open
// until the object goes (the reference receiver ends when it closes).
class Child {
 public:
  // Starts the program with two pipes. The parent keeps the write end of the child's input and the
  // read end of its output, which a thread of its own drains. When a pipe can't be made, `pid_`
  // and `stdin_` stay at -1 and the destructor has nothing to do.
  explicit Child(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      // The child gives up the parent's two ends. Holding on to `in[1]` would keep its own input
      // open, and it would never see the end of input when the parent closes it.
      close(out[0]);
      close(in[1]);
      // `putenv` keeps the pointer and does not copy the text. The strings belong to `env`, which
      // lives until `execvp` replaces the process.
      for (auto& e : env) putenv(e.data());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      // `execvp` finds the end of the arguments by this null pointer.
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when the program could not be started. `_exit` skips the exit handlers and
      // buffered output copied from the test process; 127 is the shell's status for a command not
      // found.
      _exit(127);
    }
    // The parent must close its copy of the write end, or `read` would not report the end of the
    // output after the child has gone and the reader thread would never finish.
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[8192];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        // A read can end in the middle of a line. From "ab\ncd" the line "ab" is handed over and
        // "cd" waits for its newline; a last piece without one is never handed over.
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          // The lock covers `lines_`, which the test's thread reads as well. `pending` is used by
          // this thread alone.
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          changed_.notify_all();
        }
      }
      close(fd);
    });
  }
  // The order matters: the reader ends only when the child's side of the output pipe is closed, so
  // the child is stopped and reaped first and the thread joined last. A thread still joinable when
  // its member is destroyed would end the whole test program.
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  // Waits until `pred` holds for the lines read so far.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 20s) {
    // `pred` is tried before the first wait, so lines that came earlier count. It runs with the
    // mutex held and must work on the list it is given: a call to `lines()` from inside it would
    // lock the same mutex again. False means the limit passed without a match.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(lines_); });
  }
  std::vector<std::string> lines() {
    // The copy is made under the lock, so the caller can walk through it while the reader goes on
    // adding lines.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::string tools() { return std::string(KELV_SOURCE_DIR) + "/tests/tools"; }

// ---- node information file ----

rc::TrackedRuntimeConfig node_config() {
  rc::TrackedRuntimeConfig c;
  c.server.node_id.value = *rc::Uuid::parse("0195f3a4-1111-7222-8333-444455556666");
  // Quotes and a backslash, the characters that need escaping inside a label value.
  c.server.region.value = "kelv-\"eu\"\\1";
  c.server.runtime_version.value = "1.3.2";
  c.server.deploy_layer.value = rc::Layer::FileSystem;
  c.database.app_db_maximum_number_of_applications_for_org.value = 50;
  return c;
}

TEST(NodeInfo, TextEscapesValuesAndNamesS3OnlyWhenSet) {
  auto c = node_config();
  // The region `kelv-"eu"\1` must come out with a backslash before each quote and before the
  // backslash itself. No `s3_` label appears while `c.s3` is unset.
  EXPECT_EQ(node_info_text(c),
            "# HELP kelv_node_info Static information about this kelv runtime node.\n"
            "# TYPE kelv_node_info gauge\n"
            "kelv_node_info{node_id=\"0195f3a4-1111-7222-8333-444455556666\",region=\"kelv-\\\"eu\\\"\\\\1\","
            "runtime_version=\"1.3.2\",deploy_layer=\"Filesystem\",max_nr_applications=\"50\"} 1\n");
  c.s3 = rc::TrackedS3{};
  c.s3->region.value = "eu-west-1";
  // A real line break in a value must be written as a backslash and an "n", or it would break the
  // gauge's line in two.
  c.s3->bucket.value = "b\nx";
  c.s3->endpoint.value = "http://s3";
  c.s3->api_secret.value = "never-written";
  const auto text = node_info_text(c);
  EXPECT_NE(text.find(",s3_region=\"eu-west-1\",s3_bucket=\"b\\nx\",s3_endpoint=\"http://s3\"} 1\n"), std::string::npos);
  // The secret was given a value only so that this search has something to find if it ever got
  // into the text.
  EXPECT_EQ(text.find("never-written"), std::string::npos);
}

TEST(NodeInfo, WrittenIntoTheFolderOrNotAtAll) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kelv-node-info-{}", getpid());
  std::filesystem::create_directories(dir);
  auto c = node_config();
  write_node_info_file(c);  // no folder: nothing, no failure
  c.server.node_exporter_metrics_folder.value = dir.string();
  write_node_info_file(c);
  std::ifstream in(dir / kNodeInfoFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, node_info_text(c));
  c.server.node_exporter_metrics_folder.value = (dir / "missing").string();
  write_node_info_file(c);  // reports on standard error, start-up goes on
  // The writer must not make the missing folder itself.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  std::filesystem::remove_all(dir);
}

// Runs the real exporter, so `prometheus-node-exporter` must be on the PATH. With the default
// collectors off, the text file collector reads the folder the test has just written to.
TEST(NodeInfo, TheNodeExporterServesTheGauge) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kelv-node-exporter-{}", getpid());
  std::filesystem::create_directories(dir);
  auto c = node_config();
  c.server.region.value = "kelv-localhost";
  c.server.node_exporter_metrics_folder.value = dir.string();
  write_node_info_file(c);
  const int port = support::testing::free_loopback_port();
  Child exporter({"prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
                  fmt::format("--collector.textfile.directory={}", dir.string()),
                  fmt::format("--web.listen-address=127.0.0.1:{}", port)});
  std::string body;
  // Up to 100 tries with 100 ms before each, about ten seconds plus the requests' own time. A
  // refused connection only means the exporter is not up yet.
  for (int i = 0; i < 100 && body.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    net::http::ClientRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/metrics", port);
    if (auto r = net::http::fetch(std::move(req)); r && r->status == 200) body = r->body;
  }
  ASSERT_FALSE(body.empty()) << "the node exporter did not answer";
  // The exporter serves the labels sorted by name, so `deploy_layer` comes first here although
  // `node_id` is first in the file.
  EXPECT_NE(body.find("kelv_node_info{deploy_layer=\"Filesystem\",max_nr_applications=\"50\",node_id=\"0195f3a4-1111-"
                      "7222-8333-444455556666\",region=\"kelv-localhost\",runtime_version=\"1.3.2\"} 1"),
            std::string::npos)
      << body;
  // This gauge is the exporter's own word on whether it could read the text files; 0 means it had
  // no error.
  EXPECT_NE(body.find("node_textfile_scrape_error 0"), std::string::npos) << body;
  std::filesystem::remove_all(dir);
}

// ---- metadata and the meter ----

TEST(ExportHeaders, FromTheEnvironmentText) {
  using H = std::vector<std::pair<std::string, std::string>>;
  // The last case holds most of the rules: blanks around names and values go, the text is split at
  // the first `=` so that `k2` keeps "v=2", and an empty entry, one without `=` and one without a
  // name are left out. Names become lower case and `%20` a blank. An unset or empty variable gives
  // no headers.
  struct Case {
    const char* text;
    H expected;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"X-Tenant=a%20b", {{"x-tenant", "a b"}}},
      {" k1 = v1 ,k2=v=2,,broken, =x", {{"k1", "v1"}, {"k2", "v=2"}}},
  };
  for (const auto& c : cases) {
    // An unset variable is a null pointer, which can't be shown as text, so the trace gets a word
    // for it.
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(otlp_headers_from_env(c.text), c.expected);
  }
}

// The first three parts of the identifier come back as the attributes `organization_id`,
// `project_id` and `application`.
const auto kApp = *rc::AppId::from_text("org1:proj1:shop:1.0.0:kelv-localhost:pipe:3:hash1::");

// GoogleTest runs suites whose name ends in "DeathTest" before the others. `EXPECT_DEATH` runs its
// statement in a child process, so the stop does not end the test itself.
TEST(ApplicationMeterDeathTest, RecordingBeforeInitialisationStops) {
  forget_telemetry_setup();
  EXPECT_DEATH(record_execution_result(kApp, "node", true, "CronJob"), "Metrics are not initialized");
  EXPECT_DEATH(record_execution_metrics(kApp, "node", "Memory", {}, "Job"), "Metrics are not initialized");
}

TEST(ApplicationMeter, RecordsWithTheirAttributes) {
  forget_telemetry_setup();
  // Built by hand and installed without any exporter; the test reads the points straight from
  // `collect()`.
  auto meter = std::make_shared<ApplicationMeter>("kelv-localhost");
  install_application_meter(meter);
  record_execution_result(kApp, "n1", true, "CronJob");
  record_execution_result(kApp, "n1", false, "CronJob");
  record_execution_metrics(kApp, "n1", "Filesystem", {.execution_time = 5, .load_time = 7, .fuel_usage = 9, .memory_usage = 11},
                           "Job");
  std::map<std::string, std::string> seen;  // name and value -> attributes
  for (const auto& d : meter->meter()->collect()) {
    for (const auto& p : d.points) {
      std::string attrs;
      for (const auto& [k, v] : p.attributes) attrs += fmt::format("{}={} ", k, telemetry::field_text(v));
      const std::string value = d.kind == telemetry::MetricData::Kind::Counter ? fmt::format("{}", p.value)
                                                                                 : fmt::format("sum={}", p.histogram.sum);
      // The attributes are part of the key because name and value are not enough: the successful
      // and the failed execution are both "application_executions 1".
      seen[fmt::format("{} {} {}", d.name, value, attrs)] = attrs;
    }
  }
  EXPECT_EQ(meter->meter()->scope(), "kelv_application_meter");
  // Attributes come out in the order of their names, so these four sit after `application`,
  // `application_type` and `layer` and before `result`. Each is followed by a blank, hence the one
  // at the end.
  const std::string common = "node_id=n1 organization_id=org1 project_id=proj1 region=kelv-localhost ";
  for (const char* result : {"Success", "Failure"})
    EXPECT_TRUE(seen.contains(fmt::format("application_executions 1 application=shop application_type=CronJob {}result={} ",
                                          common, result)));
  for (auto [name, sum] : {std::pair{"execution_time", 5}, {"load_time", 7}, {"fuel_usage", 9}, {"memory_usage", 11}})
    EXPECT_TRUE(seen.contains(fmt::format("{} sum={} application=shop application_type=Job layer=Filesystem {}", name, sum,
                                          common)))
        << name;
  // Two counter points and four histograms; a point with unexpected attributes would make a
  // seventh entry.
  EXPECT_EQ(seen.size(), 6u);
  forget_telemetry_setup();
}

// Every point of a meter, as an exporter reads it.
std::vector<std::string> points_of(const telemetry::Meter& meter) {
  // Keeps the order of `collect()` and writes out the buckets too, so two meters give equal lists
  // only if order, attributes and distribution agree.
  std::vector<std::string> out;
  for (const auto& d : meter.collect())
    for (const auto& p : d.points) {
      std::string line = d.name;
      for (const auto& [k, v] : p.attributes) line += fmt::format(" {}={}", k, telemetry::field_text(v));
      line += d.kind == telemetry::MetricData::Kind::Counter
                  ? fmt::format(" value={}", p.value)
                  : fmt::format(" count={} sum={} min={} max={} buckets={}", p.histogram.count, p.histogram.sum,
                                p.histogram.min, p.histogram.max, fmt::join(p.histogram.bucket_counts, ","));
      out.push_back(std::move(line));
    }
  return out;
}

TEST(ApplicationMeter, ARoutesPreparedInstrumentsRecordWhatTheRecordFunctionsRecord) {
  forget_telemetry_setup();
  // A second application shows that the prepared instruments of one route do not record under
  // another's attributes.
  const auto other = *rc::AppId::from_text("org2:proj2:cart:2.0.0:kelv-localhost:pipe:1:hash::");
  struct Run {
    const rc::AppId* app;
    bool success;
    const char* layer;
    std::uint64_t time;
  };
  // Three of the runs share application, layer and result, so their values gather in one
  // histogram: 5, 700 and 40 give an `execution_time` of count 3, sum 745, min 5 and max 700.
  const std::vector<Run> runs{{&kApp, true, "Memory", 5},     {&kApp, true, "Memory", 700},
                              {&kApp, false, "Filesystem", 9}, {&other, true, "Memory", 12},
                              {&kApp, true, "Memory", 40}};
  // The same runs through the record functions and through the routes' prepared instruments,
  // each into a meter of its own: the meters read the same.
  auto by_functions = std::make_shared<ApplicationMeter>("kelv-localhost");
  install_application_meter(by_functions);
  for (const auto& r : runs) {
    record_execution_result(*r.app, "n1", r.success, "Http");
    // The braces fill execution time, load time, fuel and memory in that order. A run of time 5
    // records 5, 6, 7 and 8, so swapped instruments would show.
    record_execution_metrics(*r.app, "n1", r.layer, {r.time, r.time + 1, r.time + 2, r.time + 3}, "Http");
  }
  auto by_routes = std::make_shared<ApplicationMeter>("kelv-localhost");
  install_application_meter(by_routes);  // the routes' instruments of the first meter are not used
  for (const auto& r : runs) {
    // A copy of the route's identifier shares its text: the same prepared instruments.
    const rc::AppId copy = *r.app;
    const auto& instruments = execution_instruments(copy, "n1", "Http");
    // Compares addresses: the copy and the original identifier must lead to the same object, not
    // just to equal ones.
    EXPECT_EQ(&instruments, &execution_instruments(*r.app, "n1", "Http"));
    instruments.record_result(r.success);
    instruments.record_metrics(r.layer, {r.time, r.time + 1, r.time + 2, r.time + 3});
  }
  const auto expected = points_of(*by_functions->meter());
  EXPECT_EQ(points_of(*by_routes->meter()), expected);
  // The other application failed nowhere: no Failure point of its own, as before.
  EXPECT_EQ(std::count_if(expected.begin(), expected.end(),
                          [](const std::string& p) { return p.find("result=Failure") != std::string::npos; }),
            1);
  forget_telemetry_setup();
}

// ---- export to the reference receiver ----

struct Received {
  std::vector<json> logs, traces, metrics;
};

Received parse(const std::vector<std::string>& lines) {
  Received r;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // With exceptions turned off, text that is not JSON gives a discarded value and is skipped, so
    // a stray message in the output does not end the test.
    auto j = json::parse(lines[i], nullptr, false);
    if (j.is_discarded()) continue;
    // A JSON line that is neither logs nor traces is counted as metrics.
    if (j["signal"] == "logs") r.logs.push_back(j);
    else if (j["signal"] == "traces") r.traces.push_back(j);
    else r.metrics.push_back(j);
  }
  return r;
}

// Looks through an OTLP attribute list of key and value pairs. A missing key gives "<absent>", so
// a failed comparison says what was wrong.
std::string attribute(const json& attributes, std::string_view key) {
  for (const auto& kv : attributes)
    if (kv["key"] == key) {
      const auto& v = kv["value"];
      if (v.contains("stringValue")) return v["stringValue"];
      // JSON may carry a 64-bit integer as a string or as a number; both forms end up as the same
      // text, such as "42".
      if (v.contains("intValue")) return v["intValue"].is_string() ? v["intValue"].get<std::string>() : v["intValue"].dump();
      return v.dump();
    }
  return "<absent>";
}

class ExportToReference : public ::testing::TestWithParam<rc::OpenTelemetryEndpoint> {};

// Runs once for each protocol listed at the instantiation below. One log line, one span and one
// run's metrics go out through the real exporters, and the receiver's JSON output is then checked
// field by field.
TEST_P(ExportToReference, LogsSpansAndMetricsArriveWithTheirCredentials) {
  forget_telemetry_setup();
  // Set before the exporters are made and taken away after the shutdown, so that the extra header
  // does not reach later tests.
  setenv("OTEL_EXPORTER_OTLP_HEADERS", "x-extra=a%20b", 1);
  Child receiver({"node", tools() + "/otlp-receiver.cjs"}, {"NODE_PATH=" + tools() + "/node_modules"});
  // The receiver's first line names its ports, so no endpoint can be built before it has come.
  ASSERT_TRUE(receiver.wait_for([](const auto& l) { return !l.empty(); })) << "the reference receiver did not start";
  const json ports = json::parse(receiver.lines()[0]);
  const bool http = GetParam() == rc::OpenTelemetryEndpoint::Http;
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", http ? ports["http"].get<int>() : ports["grpc"].get<int>());

  rc::TrackedOpenTelemetry section;
  section.metrics_endpoint.value = section.traces_endpoint.value = section.logs_endpoint.value = endpoint;
  section.api_key.value = "key-1";
  section.api_secret.value = "secret-1";
  section.timeout.value = 4;
  section.protocol.value = GetParam();
  // With a period of one second the reader may send before the shutdown does. The metrics can
  // therefore arrive in more than one message, and the checks go through the whole list.
  section.metrics_reader_duration.value = 1;
  telemetry_resource(*rc::Uuid::parse("0195f3a4-1111-7222-8333-444455556666"), "kelv-localhost");
  telemetry_config(section);
  auto tracer = init_trace_exporter();
  auto logger = init_log_exporter();
  auto meter = init_metrics_exporter();
  ASSERT_TRUE(tracer && logger && meter);
  init_telemetry(*logger, *tracer, *meter, false, "kelv-localhost");

  {  // a component's output, as the output capture emits it
    kelv::wasi::LogStream out(std::make_shared<const std::string>(kApp.text()), 42, kelv::wasi::StreamKind::Stdout);
    out.write("hello from the guest\n");
  }
  { telemetry::Span span(telemetry::Level::Info, "Kelv::Test", "a span", {{"k", "v"}}); }
  // Such a record is kept out of the export by its target. When the runtime feeds its own
  // collector, sending it would lead back to the pool that has just failed.
  telemetry::error("Runtime Logs and Metrics POOL", "never exported: the pool's own failure");
  report_dropped_records("log", 3, 0);
  record_execution_result(kApp, "n1", true, "CronJob");
  record_execution_metrics(kApp, "n1", "Memory", {.execution_time = 5, .load_time = 7, .fuel_usage = 9, .memory_usage = 11},
                           "CronJob");
  // Sends what the providers still hold, so the wait below only has to cover the receiver's
  // printing.
  shutdown_telemetry(*logger, *tracer, *meter);
  unsetenv("OTEL_EXPORTER_OTLP_HEADERS");

  // The whole list is parsed again whenever new lines come, until at least one message of each
  // signal is there.
  ASSERT_TRUE(receiver.wait_for([](const auto& l) {
    auto r = parse(l);
    return !r.logs.empty() && !r.traces.empty() && !r.metrics.empty();
  })) << fmt::format("{}", fmt::join(receiver.lines(), "\n"));
  auto got = parse(receiver.lines());
  for (const auto* list : {&got.logs, &got.traces, &got.metrics})
    for (const auto& j : *list) {
      EXPECT_EQ(j["via"], http ? "http" : "grpc");
      EXPECT_EQ(j["metadata"]["x-api-key"], "key-1");
      EXPECT_EQ(j["metadata"]["x-api-secret"], "secret-1");
      // The percent code from the environment variable arrives decoded.
      EXPECT_EQ(j["metadata"]["x-extra"], "a b");
    }
  // The guest's line with its application and request; the pool's own failure stayed local.
  bool guest = false;
  for (const auto& j : got.logs)
    for (const auto& rl : j["request"]["resourceLogs"]) {
      EXPECT_EQ(attribute(rl["resource"]["attributes"], "service.name"), "kelv-runtime");
      for (const auto& sl : rl["scopeLogs"])
        for (const auto& r : sl["logRecords"]) {
          EXPECT_NE(r["body"]["stringValue"], "never exported: the pool's own failure");
          EXPECT_FALSE(r["body"]["stringValue"].get<std::string>().starts_with("The log export dropped"));
          if (r["body"]["stringValue"] == "hello from the guest") {
            guest = true;
            EXPECT_EQ(attribute(r["attributes"], "app_id"), kApp.text());
            // The stream's request number 42 is read back as text, whichever JSON form it took.
            EXPECT_EQ(attribute(r["attributes"], "req_id"), "42");
          }
        }
    }
  EXPECT_TRUE(guest);
  // The test opens a single span, so the first entry at each level must be that one.
  EXPECT_EQ(got.traces[0]["request"]["resourceSpans"][0]["scopeSpans"][0]["spans"][0]["name"], "a span");
  // The meter's instruments with their attributes.
  std::set<std::string> names;
  for (const auto& j : got.metrics)
    for (const auto& rm : j["request"]["resourceMetrics"])
      for (const auto& sm : rm["scopeMetrics"]) {
        EXPECT_EQ(sm["scope"]["name"], "kelv_application_meter");
        for (const auto& m : sm["metrics"]) {
          names.insert(m["name"]);
          // The counter arrives as a "sum"; the other four instruments are histograms.
          const json& points = m.contains("sum") ? m["sum"]["dataPoints"] : m["histogram"]["dataPoints"];
          for (const auto& p : points) {
            EXPECT_EQ(attribute(p["attributes"], "organization_id"), "org1");
            EXPECT_EQ(attribute(p["attributes"], "application"), "shop");
            EXPECT_EQ(attribute(p["attributes"], "region"), "kelv-localhost");
            EXPECT_EQ(attribute(p["attributes"], "application_type"), "CronJob");
            // Only the execution counter carries `result`; the histograms carry `layer` in its
            // place.
            if (m["name"] == "application_executions") EXPECT_EQ(attribute(p["attributes"], "result"), "Success");
            else EXPECT_EQ(attribute(p["attributes"], "layer"), "Memory");
          }
        }
      }
  // Comparing whole sets catches a missing instrument as well as an unexpected one, and repeats
  // from several messages fold into one name.
  EXPECT_EQ(names, (std::set<std::string>{"application_executions", "execution_time", "load_time", "fuel_usage",
                                          "memory_usage"}));
  forget_telemetry_setup();
}

// The display text becomes part of the test's name, so it may hold only letters, digits and
// underscores and must differ between the protocols.
INSTANTIATE_TEST_SUITE_P(Protocols, ExportToReference,
                         ::testing::Values(rc::OpenTelemetryEndpoint::Grpc, rc::OpenTelemetryEndpoint::Http),
                         [](const auto& info) { return std::string(rc::display_text(info.param)); });

struct Providers {
  std::shared_ptr<TracerProvider> tracer;
  std::shared_ptr<LoggerProvider> logger;
  std::shared_ptr<MeterProvider> meter;
};

// The three providers for one endpoint over `protocol`: a time-out of 1 s, metrics read every
// minute. None when one of them could not be made.
std::optional<Providers> providers_for(const std::string& endpoint, rc::OpenTelemetryEndpoint protocol) {
  rc::TrackedOpenTelemetry section;
  section.metrics_endpoint.value = section.traces_endpoint.value = section.logs_endpoint.value = endpoint;
  section.protocol.value = protocol;
  section.timeout.value = 1;
  section.metrics_reader_duration.value = 60;
  // Has to stand before the three calls below, which read this configuration.
  telemetry_config(section);
  auto tracer = init_trace_exporter();
  auto logger = init_log_exporter();
  auto meter = init_metrics_exporter();
  if (!tracer || !logger || !meter) return std::nullopt;
  return Providers{*tracer, *logger, *meter};
}

TEST(DebugProtocol, NothingIsSentAndRecordsGoToStandardError) {
  forget_telemetry_setup();
  auto p = providers_for("http://127.0.0.1:1", rc::OpenTelemetryEndpoint::Debug);
  ASSERT_TRUE(p);
  // There is no exporter object under this protocol, so code that asks for its `stats()` has to
  // check for null first.
  EXPECT_EQ(p->logger->exporter(), nullptr);
  ::testing::internal::CaptureStderr();
  init_telemetry(p->logger, p->tracer, p->meter, false, "kelv-localhost");
  telemetry::info("Kelv::Test", "debug record");
  record_execution_result(kApp, "n1", true, "Job");
  shutdown_telemetry(p->logger, p->tracer, p->meter);
  p->meter.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("OTLP log"), std::string::npos) << err;
  EXPECT_NE(err.find("debug record"), std::string::npos);
  // The counter shows up without waiting for the reader's minute, since the shutdown reads the
  // metrics once more.
  EXPECT_NE(err.find("OTLP metric application_executions value=1"), std::string::npos) << err;
  forget_telemetry_setup();
}

// What an exporter dropped is told as a warning of a target that is never exported itself.
TEST(Exporters, DroppedRecordsAreToldOnTheConsoleOnly) {
  testing::LogCapture capture;
  report_dropped_records("log", 904, 0);
  report_dropped_records("trace", 0, 1);
  const auto events = capture.sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, telemetry::Level::Warn);
  // The number takes in both counts: 904 and 0 are told as "904 records", 0 and 1 as "1 record" in
  // the singular.
  EXPECT_EQ(events[0].message, "The log export dropped 904 records: its queue was full or the collector refused them");
  EXPECT_EQ(events[1].message, "The trace export dropped 1 record: its queue was full or the collector refused them");
  for (const auto& e : events) EXPECT_TRUE(is_console_only_target(e.target)) << e.target;
}

TEST(Exporters, NeedTheConfigurationFirst) {
  forget_telemetry_setup();
  // Without a configuration the call returns an error value and does not stop the process.
  auto t = init_trace_exporter();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().code(), TelemetryErrorCode::NotConfigured);
}

// A collector that takes the connection and never answers: the whole stop waits at most twice
// the export time-out, plus an export under way then. Each flush and each stop used to wait its
// own time, over a minute in all.
TEST(Shutdown, ACollectorThatNeverAnswersHoldsTheStopForTwiceTheTimeoutAtMost) {
  forget_telemetry_setup();
  support::testing::SilentListener collector;
  ASSERT_TRUE(collector.listening());
  auto p = providers_for(collector.url(), rc::OpenTelemetryEndpoint::Grpc);
  ASSERT_TRUE(p);
  init_telemetry(p->logger, p->tracer, p->meter, false, "kelv-localhost");
  // This log record, the span and the execution below give each of the three providers something
  // to send, so none of them can finish early for want of work.
  telemetry::info("Kelv::Test", "a record the collector never takes");
  {
    telemetry::Span span(telemetry::Level::Info, "Kelv::Test", "a span", {});
  }
  record_execution_result(kApp, "n1", true, "Job");
  ::testing::internal::CaptureStderr();
  const auto began = std::chrono::steady_clock::now();
  shutdown_telemetry(p->logger, p->tracer, p->meter);
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Twice the time-out and an export under way make 3 s; the rest is room for a loaded machine.
  EXPECT_LT(took, 12s);
  // The failed export must be reported on standard error, not swallowed for the sake of a quick
  // stop.
  EXPECT_NE(err.find("Unexpected error when shutting down the logger_provider: ExportFailed("), std::string::npos)
      << err;
  p->meter.reset();
  forget_telemetry_setup();
}

TEST(Shutdown, ASecondShutdownIsReportedAndNeverFails) {
  forget_telemetry_setup();
  rc::TrackedOpenTelemetry section;
  // Under this protocol no endpoint is needed, so none is set.
  section.protocol.value = rc::OpenTelemetryEndpoint::Debug;
  section.metrics_reader_duration.value = 60;
  telemetry_config(section);
  auto tracer = *init_trace_exporter();
  auto logger = *init_log_exporter();
  auto meter = *init_metrics_exporter();
  // The first shutdown stays outside the capture, so the messages checked below come from the
  // second one alone.
  shutdown_telemetry(logger, tracer, meter);
  ::testing::internal::CaptureStderr();
  shutdown_telemetry(logger, tracer, meter);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The logger's error is compared in its full form over several lines. For the other two
  // providers the opening words are enough, which show that one failure does not keep the next
  // provider from being tried.
  EXPECT_NE(err.find("Unexpected error when shutting down the logger_provider: AlreadyShutdown(\n    \"the provider is "
                     "shut down\",\n)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Unexpected error when shutting down the tracer_provider: "), std::string::npos);
  EXPECT_NE(err.find("Unexpected error when shutting down the metrics_provider: "), std::string::npos);
  forget_telemetry_setup();
}

}  // namespace
}  // namespace kelv::runtime::otel
