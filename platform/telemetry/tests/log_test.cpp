#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/console.h"
#include "telemetry/log.h"

namespace {

struct Captured {
  telemetry::Level level;
  std::string target, message, fields;
  std::string file;
  std::uint32_t line = 0;
};

class MemorySink : public telemetry::Sink {
 public:
  void write(const telemetry::Event& e) override {
    std::string fields;
    for (const auto& f : e.fields) fields += std::string(f.name) + "=" + telemetry::field_text(f.value) + ";";
    std::lock_guard lock(mutex);
    events.push_back({e.level, std::string(e.target), std::string(e.message), fields, e.file ? e.file : "", e.line});
  }
  std::mutex mutex;
  std::vector<Captured> events;
};

TEST(Log, LevelsFilterAndFieldsArriveAtSinks) {
  auto sink = std::make_shared<MemorySink>();
  telemetry::clear_sinks();
  telemetry::add_sink(sink);
  telemetry::set_max_level(telemetry::Level::Info);

  telemetry::debug("Kelv::Cache", "dropped");
  telemetry::info("Kelv::Cache", "stored", {{"app_id", "a:b"}, {"bytes", 42}, {"ok", true}, {"neg", -3}});
  bool evaluated = false;
  KELV_LOG_TRACE("t", "m", {{"x", (evaluated = true)}});

  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].target, "Kelv::Cache");
  EXPECT_EQ(sink->events[0].message, "stored");
  EXPECT_EQ(sink->events[0].fields, "app_id=a:b;bytes=42;ok=true;neg=-3;");
  EXPECT_FALSE(evaluated) << "fields of a disabled level must not be built";
  telemetry::clear_sinks();
}

TEST(Log, EventsCarryTheCallersFileAndLine) {
  auto sink = std::make_shared<MemorySink>();
  telemetry::clear_sinks();
  telemetry::add_sink(sink);
  telemetry::set_max_level(telemetry::Level::Trace);

  const std::uint32_t helper_line = __LINE__ + 1;
  telemetry::warn("t", "from the helper");
  const std::uint32_t macro_line = __LINE__ + 1;
  KELV_LOG_DEBUG("t", "from the macro", {{"k", 1}});
  const std::uint32_t emit_line = __LINE__ + 1;
  telemetry::emit(telemetry::Level::Info, "t", "from emit");

  telemetry::set_max_level(telemetry::Level::Info);
  telemetry::clear_sinks();
  ASSERT_EQ(sink->events.size(), 3u);
  const std::uint32_t lines[] = {helper_line, macro_line, emit_line};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(sink->events[i].file.find("log_test.cpp"), std::string::npos) << sink->events[i].file;
    EXPECT_EQ(sink->events[i].line, lines[i]) << sink->events[i].message;
  }
}

TEST(Log, ConsoleFormat) {
  telemetry::Field fields[] = {{"region", "kelv-localhost"}};
  telemetry::Event e{telemetry::Level::Warn, "kelv_runtime", "hello", fields, {}};
  std::string line = telemetry::ConsoleSink::format(e, false);
  EXPECT_EQ(line, "1970-01-01T00:00:00.000Z  WARN kelv_runtime: hello region=kelv-localhost");
}

// Lines logged one after another, within a second and across seconds, days and back in time,
// each carry their own time.
TEST(Log, ConsoleTimesFollowEachEvent) {
  using namespace std::chrono;
  const sys_days day = year{2026} / December / 19;
  struct {
    system_clock::time_point time;
    const char* expected;
  } cases[] = {
      {day + 23h + 59min + 59s + 1ms, "2026-12-19T23:59:59.001Z"},
      {day + 23h + 59min + 59s + 999ms, "2026-12-19T23:59:59.999Z"},
      {day + 24h, "2026-12-20T00:00:00.000Z"},
      {day + 24h + 250ms, "2026-12-20T00:00:00.250Z"},
      {day + 12h, "2026-12-19T12:00:00.000Z"},
      {day + 24h + 7ms, "2026-12-20T00:00:00.007Z"},
  };
  for (const auto& c : cases) {
    telemetry::Event e{telemetry::Level::Info, "t", "m", {}, c.time};
    EXPECT_EQ(telemetry::ConsoleSink::format(e, false), std::string(c.expected) + "  INFO t: m");
  }
}

// A file that stands in for stderr while it lives (the test's own report goes to stdout).
class CapturedStderr {
 public:
  CapturedStderr() {
    char name[] = "/tmp/kelv-log-test-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::remove(path_.c_str());
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  const std::string& path() const noexcept { return path_; }
  // The messages written so far, in order ("... INFO t: one" gives "one").
  std::vector<std::string> messages() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(": ") + 2));
    return out;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// While batching is on, INFO lines wait (for the writer, a WARN line, batching turned off or the
// sink going away), and every line still comes out once, in the order it was logged.
TEST(Log, ConsoleBatchesLinesBelowWarnAndKeepsTheirOrder) {
  using Lines = std::vector<std::string>;
  CapturedStderr out;
  auto sink = std::make_shared<telemetry::BatchingConsoleSink>(telemetry::ConsoleSink::Stream::Stderr);
  telemetry::clear_sinks();
  telemetry::add_sink(sink);
  telemetry::set_max_level(telemetry::Level::Info);

  telemetry::set_console_batching(true);
  telemetry::info("t", "one");
  telemetry::info("t", "two");
  telemetry::warn("t", "three");  // written at once, after what waits
  EXPECT_EQ(out.messages(), (Lines{"one", "two", "three"}));

  telemetry::info("t", "four");  // the writer writes it out on its own
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.messages().size() < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(telemetry::kConsoleBatchInterval);
  EXPECT_EQ(out.messages(), (Lines{"one", "two", "three", "four"}));

  telemetry::info("t", "five");
  telemetry::set_console_batching(false);  // writes out what waits
  telemetry::info("t", "six");             // then each line as it comes
  EXPECT_EQ(out.messages(), (Lines{"one", "two", "three", "four", "five", "six"}));

  telemetry::set_console_batching(true);
  telemetry::info("t", "seven");
  telemetry::clear_sinks();
  sink.reset();  // a sink that goes writes out what waits
  telemetry::set_console_batching(false);
  EXPECT_EQ(out.messages(), (Lines{"one", "two", "three", "four", "five", "six", "seven"}));
}

// A batched line reads as the same event's line written at once: texts, numbers, flags and an
// empty text among its fields, a long text past any reserved room.
TEST(Log, ABatchedLineIsTheConsoleLineOfItsEvent) {
  CapturedStderr out;
  auto sink = std::make_shared<telemetry::BatchingConsoleSink>(telemetry::ConsoleSink::Stream::Stderr);
  telemetry::clear_sinks();
  telemetry::add_sink(sink);
  telemetry::set_max_level(telemetry::Level::Info);
  const std::string long_text(300, 'x');
  const std::vector<telemetry::Field> fields{{"app_id", "org:proj:app:1.0.0"}, {"empty", ""},     {"n", -3},
                                             {"ok", true},                     {"long", long_text}, {"u", 7u}};
  const auto time = std::chrono::system_clock::now();
  const telemetry::Event event{.level = telemetry::Level::Info, .target = "t", .message = "m", .fields = fields,
                               .time = time};
  const std::string expected = telemetry::ConsoleSink::format(event, false) + "\n";
  telemetry::set_console_batching(true);
  sink->write(event);
  sink->write(event);
  telemetry::set_console_batching(false);
  std::ifstream in(out.path());
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, expected + expected);
  EXPECT_NE(expected.find(" empty= n=-3 ok=true long=" + long_text + " u=7\n"), std::string::npos) << expected;
  telemetry::clear_sinks();
}

}  // namespace
