#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "telemetry/log.h"

namespace {

struct Captured {
  telemetry::Level level;
  std::string target, message, fields;
};

class MemorySink : public telemetry::Sink {
 public:
  void write(const telemetry::Event& e) override {
    std::string fields;
    for (const auto& f : e.fields) fields += std::string(f.name) + "=" + telemetry::field_text(f.value) + ";";
    std::lock_guard lock(mutex);
    events.push_back({e.level, std::string(e.target), std::string(e.message), fields});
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

TEST(Log, ConsoleFormat) {
  telemetry::Field fields[] = {{"region", "kelv-localhost"}};
  telemetry::Event e{telemetry::Level::Warn, "kelv_runtime", "hello", fields, {}};
  std::string line = telemetry::ConsoleSink::format(e, false);
  EXPECT_EQ(line, "1970-01-01T00:00:00.000Z  WARN kelv_runtime: hello region=kelv-localhost");
}

}  // namespace
