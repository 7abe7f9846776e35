// Helpers of the pipeline tests: a logger that records, a job runner, contexts and small
// hand-assembled binaries.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kelv-pipeline/jobs.h"
#include "support/testing/fixture_build.h"
#include "wasm/text/reader.h"

namespace pipeline_test {

using namespace kelv::pipeline;
namespace cfg = kelv::config;
namespace file = kelv::file;

// One logged call. The defaulted comparison lets a test check level, caller, region and text at
// once.
struct Line {
  std::string level;
  std::string caller;
  std::optional<std::string> region;
  std::string message;
  bool operator==(const Line&) const = default;
};

// Keeps each log call in order, so tests can check what a job reported as well as what it
// returned. The views are copied into strings because they may not outlive the call.
class RecordingLogger final : public PipelineLogger {
 public:
  void log_pipeline_info(std::string_view c, std::optional<std::string_view> r, std::string m) override {
    add("info", c, r, std::move(m));
  }
  void log_pipeline_warn(std::string_view c, std::optional<std::string_view> r, std::string m) override {
    add("warn", c, r, std::move(m));
  }
  void log_pipeline_error(std::string_view c, std::optional<std::string_view> r, std::string m) override {
    add("error", c, r, std::move(m));
  }
  std::vector<Line> lines;
  // Only the texts, for tests to which level, caller and region do not matter.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.message);
    return out;
  }

 private:
  void add(std::string level, std::string_view c, std::optional<std::string_view> r, std::string m) {
    lines.push_back({std::move(level), std::string(c),
                     r ? std::optional<std::string>(std::string(*r)) : std::nullopt, std::move(m)});
  }
};

// Runs one job to its end on an event loop of its own.
inline PipelineResult<> run_job(const PipelineJob& job, DeployContext& context, PipelineLogger& logger) {
  boost::asio::io_context io;
  std::optional<PipelineResult<>> result;
  JobProgress progress;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result = co_await job.run(context, logger, progress); },
      [](std::exception_ptr e) {
        // Thrown out of io.run() and so into the test. Without this the exception would be lost
        // and the result below would be read while empty.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*result);
}

inline cfg::Trigger http_trigger(std::string path = "/hello") {
  return cfg::Trigger{cfg::Http{std::move(path), "GET", std::nullopt}};
}

// A context with one http trigger and the export that trigger needs, so it passes the export check
// as it stands. The tests then change only the fields they are about. It has no region states;
// with_regions in the job tests adds those.
inline DeployContext basic_context() {
  DeployContext c;
  c.pipeline_id = Uuid::new_v7();
  c.organization_id = "org-1";
  c.project_id = "proj-1";
  c.app_definition.name = "hello";
  c.app_definition.component_target = "hello:1.0.0";
  c.app_definition.triggers = {http_trigger()};
  c.component_metadata.exports = {"wasi:http/incoming-handler@0.2.0"};
  c.allowed_regions = {"kelv-localhost"};
  return c;
}

// Unsigned LEB128, the low seven bits first and the high bit set on all bytes but the last: 300
// becomes 0xAC 0x02.
inline std::vector<std::uint8_t> leb(std::size_t v) {
  std::vector<std::uint8_t> out;
  // The test comes after the first byte, so that 0 still yields one byte, 0x00.
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
  return out;
}

// Appends an id byte, the payload's length as LEB128 and the payload. The length counts neither
// the id nor itself.
inline void section(std::vector<std::uint8_t>& out, std::uint8_t id, const std::vector<std::uint8_t>& payload) {
  out.push_back(id);
  auto size = leb(payload.size());
  out.insert(out.end(), size.begin(), size.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

// The payload of a custom section: the name with its length in front, then the data, which needs
// no length because it runs to the section's end. It still has to go through section() with id 0.
inline std::vector<std::uint8_t> custom(std::string_view name, std::string_view data) {
  std::vector<std::uint8_t> p = leb(name.size());
  p.insert(p.end(), name.begin(), name.end());
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

inline std::vector<std::uint8_t> wat(std::string_view text) {
  auto bytes = wasm::text::read_module(text);
  // EXPECT and not ASSERT, as ASSERT cannot be used in a function that returns a value. Bad text
  // fails the test, and the caller goes on with an empty vector.
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().display());
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

inline const std::vector<std::uint8_t> kComponentHeader = {0x00, 0x61, 0x73, 0x6D, 0x0D, 0x00, 0x01, 0x00};

// A component: a custom section, the given core modules (each in its own section), another
// custom section.
inline std::vector<std::uint8_t> component_of(const std::vector<std::vector<std::uint8_t>>& modules) {
  std::vector<std::uint8_t> out = kComponentHeader;
  section(out, 0, custom("kelv-note", "before"));
  // Each module is embedded whole, its own header included, as the payload of a section with id 1.
  for (const auto& m : modules) section(out, 1, m);
  section(out, 0, custom("kelv-note", "after"));
  return out;
}

// A file that cannot be opened gives an empty vector and no failure here, so a missing fixture
// shows up only in the test's later checks.
inline std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(std::string(KELV_PIPELINE_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace pipeline_test
