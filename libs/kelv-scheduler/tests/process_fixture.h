// Test helpers of the scheduler: clang-built WASI commands (core modules and a jco-built
// component) in a memory cache, a recorder that keeps what runs report, and seeded trigger rows.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kelv-db/db.h"
#include "kelv-module-host/cache.h"
#include "kelv-module-host/engine.h"
#include "kelv-module-host/keys.h"
#include "kelv-routes/testing/log_capture.h"
#include "kelv-scheduler/run_command.h"
#include "support/testing/fixture_build.h"
#include "telemetry/log.h"

namespace sched_test {

namespace pr = kelv::runtime::process_runtime;
namespace mh = kelv::module_host;

// The mkdir result is ignored, so a directory left by an earlier run is simply reused. It creates
// just the last path level, so KELV_BINARY_DIR must already exist.
inline std::string fixture_dir() {
  const std::string dir = std::string(KELV_BINARY_DIR) + "/scheduler_fixtures";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

// Takes the source tree's own jco when that file can be opened and otherwise derives a path from
// git. The derived path is not checked here; a wrong one shows up as a failed component build in
// c_program.
inline std::string jco_path() {
  const std::string own = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
  if (std::ifstream(own).good()) return own;
  // A linked work tree uses its main checkout's tools.
  std::string common;
  if (FILE* p = ::popen(("git -C '" + std::string(KELV_SOURCE_DIR) + "' rev-parse --git-common-dir").c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) common += buf;
    ::pclose(p);
  }
  while (!common.empty() && (common.back() == '\n' || common.back() == '\r')) common.pop_back();
  // In a linked work tree git prints the main checkout's .git directory, so "/.." steps up to that
  // checkout's root: /src/main/.git becomes /src/main/.git/../tests/tools/node_modules/.bin/jco.
  return common + "/../tests/tools/node_modules/.bin/jco";
}

// A C program built with clang for wasm32-wasi: a core module (a reactor without _start when
// `reactor`), or a command component made from it by jco.
inline std::vector<std::uint8_t> c_program(const std::string& name, const std::string& source, bool reactor = false,
                                           bool component = false) {
  const std::string dir = fixture_dir();
  const std::string c = dir + "/" + name + ".c", core = dir + "/" + name + ".core.wasm";
  const std::string out = dir + "/" + name + (component ? ".component.wasm" : ".wasm");
  // The suffixes make the text handed over differ between a plain, a reactor and a component build
  // of the same C source.
  auto bytes = support::testing::build_fixture(out, source + (reactor ? "#reactor" : "") + (component ? "#comp" : ""),
                                               [&](const std::string& tmp) {
                                                 // The unnamed stream is destroyed at the end of this
                                                 // statement, which closes the file before clang
                                                 // reads it.
                                                 std::ofstream(c) << source;
                                                 std::string cmd = "clang-19 --target=wasm32-wasi --sysroot=/usr -O1 ";
                                                 if (reactor) cmd += "-mexec-model=reactor ";
                                                 // A component takes two steps: clang writes the core
                                                 // module, then jco turns it into tmp. Without jco
                                                 // clang writes tmp directly. The && below skips jco
                                                 // when clang fails.
                                                 cmd += "-o '" + (component ? core : tmp) + "' '" + c + "'";
                                                 if (component)
                                                   cmd += " && '" + jco_path() + "' new '" + core +
                                                          "' --wasi-command -o '" + tmp + "'";
                                                 cmd += " >/dev/null 2>&1";
                                                 return std::system(cmd.c_str()) == 0;
                                               });
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // caller that must stop on a failed build checks for empty bytes itself.
  EXPECT_FALSE(bytes.empty()) << "building " << name << " with clang-19" << (component ? " and jco" : "")
                              << " failed (scripts/setup installs both)";
  return bytes;
}

// Runs recorded by a RunRecorder.
struct Recorded {
  std::string what;  // "execution", "stats", "result", "metrics"
  std::string app_id;
  // Carries a meaning for "stats" and "result"; the other two kinds store false here whatever the
  // run did.
  bool success = false;
  // The application type's text; empty for "stats", and "layer/type" for "metrics".
  std::string type;
};

// Stands in for the real recorder and turns each callback into one Recorded entry, in order of
// arrival. Runs may report from other threads while a test reads, so the list is touched only
// under the mutex.
class TestRecorder final : public pr::RunRecorder {
 public:
  kelv::db::Result<void> send_application_execution(const pr::AppId& app_id, const pr::ApplicationType& type) override {
    // Pushed before fail_sends is looked at, so a send that reports failure is still counted.
    push({"execution", app_id.text(), false, std::string(type.text())});
    if (fail_sends) return std::unexpected(kelv::db::Error::text(kelv::db::ErrorCode::FailedToExecuteDbPoolCommand, "channel closed"));
    return {};
  }
  kelv::db::Result<void> send_execution_stats(const pr::AppId& app_id, bool success, docdb::Datetime, pr::u128,
                                              pr::u128) override {
    push({"stats", app_id.text(), success, ""});
    if (fail_sends) return std::unexpected(kelv::db::Error::text(kelv::db::ErrorCode::FailedToExecuteDbPoolCommand, "channel closed"));
    return {};
  }
  void record_execution_result(const pr::AppId& app_id, std::string_view, bool success,
                               const pr::ApplicationType& type) override {
    push({"result", app_id.text(), success, std::string(type.text())});
  }
  void record_execution_metrics(const pr::AppId& app_id, std::string_view, std::string_view layer,
                                const pr::ExecutionMetrics&, const pr::ApplicationType& type) override {
    push({"metrics", app_id.text(), false, std::string(layer) + "/" + std::string(type.text())});
  }
  // Returns a copy made under the lock, so a test can iterate over it while runs go on reporting.
  std::vector<Recorded> all() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::size_t count(std::string_view what) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // The comparison adds 1 for an exact match of the tag and 0 otherwise.
    for (const auto& r : records_) n += r.what == what;
    return n;
  }
  // Makes both send_ methods return an error. It is read without the lock, so set it before a run
  // starts.
  bool fail_sends = false;

 private:
  void push(Recorded r) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(r));
  }
  // Mutable so that the const readers all() and count() can lock it.
  mutable std::mutex mutex_;
  std::vector<Recorded> records_;
};

// This and kTriple are parts of the module's cache key. add() and services() must use the same
// values, or a run would look under another key than the one its module was stored under.
inline constexpr std::string_view kRuntimeVersion = "1.3.2";
inline constexpr std::string_view kTriple = "x86_64-unknown-linux-gnu";

// A memory cache holding applications by identifier.
struct Apps {
  Apps() : engine(*mh::create_engine_handle()) {
    auto layer = std::make_unique<mh::MemoryCacheLayer>(engine, mh::MemoryCacheSettings{});
    // The plain pointer is taken before the layer is moved into the cache, which owns it from then
    // on; add() needs it to insert modules directly.
    memory = layer.get();
    auto c = std::make_shared<mh::LayeredCache>(engine);
    c->add_layer(std::move(layer), kelv::runtime_conf::Layer::Memory);
    cache = c;
  }
  // A failed ASSERT in here returns from add() alone: the test is marked as failed but its body
  // goes on, without the module in the cache.
  void add(const pr::AppId& id, const std::vector<std::uint8_t>& bytes, std::optional<std::int64_t> fuel = std::nullopt) {
    auto record = mh::LoadedModuleRecord::from_parts(engine, std::string(id.name()), bytes, fuel, std::nullopt,
                                                     std::nullopt, {});
    ASSERT_TRUE(record.has_value()) << record.error().display();
    auto prepared = mh::link_and_prepare(engine, *record);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
    // The key is built from several parts of the identifier, so the run must be given an
    // identifier with the same parts.
    auto key = mh::module_cache_key(id.name(), id.file_hash(), id.organization_id(), id.project_id(), kRuntimeVersion,
                                    kTriple, id.target_wasi_version());
    memory->insert(*key, mh::FoundModule{*prepared, kelv::runtime_conf::Layer::Memory});
  }
  // Each call returns a fresh value that a test may adjust, such as by setting flusher_executor.
  // The cache behind it is shared, so modules added later are visible too.
  pr::ProcessServices services(std::shared_ptr<pr::RunRecorder> recorder) const {
    pr::ProcessServices s;
    s.cache = cache;
    s.region = "kelv-localhost";
    s.runtime_version = std::string(kRuntimeVersion);
    s.target_triple = std::string(kTriple);
    s.recorder = std::move(recorder);
    return s;
  }
  mh::EngineHandle engine;
  // Not owned; valid as long as the cache lives.
  mh::MemoryCacheLayer* memory = nullptr;
  std::shared_ptr<const mh::LayeredCache> cache;
};

// The application identifier of a test application named `name`.
inline pr::AppId app_id(std::string_view name, std::string_view org = "o") {
  // For "quick" this gives "o:p:quick:1.0.0:kelv-localhost:p:1:h::", whose ninth part, the WASI
  // target, is empty. A colon in the name would shift the parts after it.
  return *pr::AppId::from_text(fmt::format("{}:p:{}:1.0.0:kelv-localhost:p:1:h::", org, name));
}

// Keeps every event written while it lives.
using LogCapture = kelv::runtime::testing::CaptureSink;

}  // namespace sched_test
