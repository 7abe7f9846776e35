// Import and export listings of core modules and components.
#include <gtest/gtest.h>

#include "kelv-module-host/listing.h"
#include "test_support.h"

namespace {

using namespace kelv::module_host;

// Loads the bytes into a ModuleInfo with just the artefact set. It uses EXPECT because ASSERT
// cannot be used in a function that returns a value; after a failed load the caller gets a default
// artefact and the test is already marked as failed.
ModuleInfo load(const EngineHandle& e, const std::vector<std::uint8_t>& bytes) {
  auto m = load_module_bytes(e, bytes);
  EXPECT_TRUE(m) << (m ? "" : m.error().full_display());
  ModuleInfo info;
  if (m) info.artefact = *m;
  return info;
}

TEST(Listing, CoreModuleImportsAndExportsInDeclarationOrder) {
  auto e = create_engine_handle().value();
  auto bytes = mh_test::wat(R"((module
    (import "wasi_snapshot_preview1" "fd_write" (func (param i32 i32 i32 i32) (result i32)))
    (import "env" "mem" (memory 1))
    (global (export "g") i32 (i32.const 0))
    (func (export "_start"))
    (export "memory" (memory 0))))");
  ASSERT_FALSE(bytes.empty());
  ModuleInfo m = load(e, bytes);
  // Created after the load, so that nothing logged while loading is captured.
  mh_test::LogCapture logs;
  EXPECT_EQ(list_module_imports(m, e), (std::vector<std::string>{"Module: wasi_snapshot_preview1, Import Name: fd_write",
                                                                 "Module: env, Import Name: mem"}));
  EXPECT_EQ(list_module_exports(m, e),
            (std::vector<std::string>{"Export Name: g", "Export Name: _start", "Export Name: memory"}));
  EXPECT_EQ(module_export_names(m, e), (std::vector<std::string>{"g", "_start", "memory"}));
  auto events = logs.sink->with_target(kListingTarget);
  // Two imports and three exports give five events, in the order of the calls: 0 and 1 are the
  // imports, 2 to 4 are g, _start and memory. That is why index 3 below is _start.
  // module_export_names adds none.
  ASSERT_EQ(events.size(), 5u) << "one event per listed item, none for the bare names";
  EXPECT_EQ(events[0].level, telemetry::Level::Debug);
  EXPECT_TRUE(events[0].message.starts_with("fd_write :=> ")) << events[0].message;
  EXPECT_NE(events[0].message.find("wasi_snapshot_preview1"), std::string::npos);
  EXPECT_NE(events[0].message.find("params: [I32, I32, I32, I32]"), std::string::npos) << events[0].message;
  EXPECT_NE(events[0].message.find('\n'), std::string::npos) << "multi-line description";
  EXPECT_TRUE(events[3].message.starts_with("_start :=> ")) << events[3].message;
  // The same module listed again gives the same lists.
  EXPECT_EQ(list_module_exports(m, e), list_module_exports(m, e));
}

TEST(Listing, EmptyModuleAndComponentGiveEmptyListsAndNoEvents) {
  auto e = create_engine_handle().value();
  for (const auto& bytes : {mh_test::wat("(module)"), mh_test::empty_component()}) {
    ModuleInfo m = load(e, bytes);
    // A new capture for each of the two modules, so the check at the end of the loop sees the
    // events of this one alone.
    mh_test::LogCapture logs;
    EXPECT_TRUE(list_module_imports(m, e).empty());
    EXPECT_TRUE(list_module_exports(m, e).empty());
    EXPECT_TRUE(module_export_names(m, e).empty());
    EXPECT_TRUE(logs.sink->with_target(kListingTarget).empty());
  }
}

TEST(Listing, ComponentListsTopLevelNamesWithVersions) {
  auto wasm = mh_test::c_command();
  ASSERT_FALSE(wasm.empty()) << "clang-19 and jco (scripts/setup) build the fixture";
  auto e = create_engine_handle().value();
  ModuleInfo m = load(e, wasm);
  ASSERT_TRUE(m.artefact.is_component());
  auto names = module_export_names(m, e);
  ASSERT_EQ(names.size(), 1u);
  // Only the start of the version is fixed, as the patch number depends on the installed tools
  // that build the fixture.
  EXPECT_TRUE(names[0].starts_with("wasi:cli/run@0.2.")) << names[0];
  EXPECT_EQ(list_module_exports(m, e), (std::vector<std::string>{"Export Name: " + names[0]}));
  auto imports = list_module_imports(m, e);
  ASSERT_FALSE(imports.empty());
  for (const auto& line : imports) {
    EXPECT_TRUE(line.starts_with("Import Name: wasi:")) << line;
    EXPECT_NE(line.find('@'), std::string::npos) << "full interface names with versions: " << line;
    // A component's listing stops at the imported interface: a line names the whole instance, with
    // its version, and not the functions in it.
    EXPECT_EQ(line.find('#'), std::string::npos) << "no functions inside instances: " << line;
  }
  // With DEBUG off the lists stay the same and nothing is logged.
  auto capture = std::make_shared<mh_test::CaptureSink>();
  // LogCapture would set the level to Debug, so the sink is installed by hand with Info as the
  // limit. The events are looked up after a listing that must still return the same lines as
  // before.
  telemetry::clear_sinks();
  telemetry::add_sink(capture);
  telemetry::set_max_level(telemetry::Level::Info);
  EXPECT_EQ(list_module_imports(m, e), imports);
  EXPECT_TRUE(capture->with_target(kListingTarget).empty());
  telemetry::clear_sinks();
}

}  // namespace
