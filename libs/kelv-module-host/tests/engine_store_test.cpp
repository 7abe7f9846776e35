/*
 * Tests the module host from raw bytes to a finished guest run. Bytes become a record through an
 * engine, linking turns the record into a prepared module, and a store made for an app
 * instantiates that module and runs its "_start". Each step needs the one before it, so a test
 * walks as much of this chain as it checks. Results are read from return values and store state,
 * or from captured log events, because guest output is emitted as log events. The yield tests also
 * depend on state outside the store: a waiting-work probe and process-wide counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "kelv-module-host/engine.h"
#include "kelv-module-host/store.h"
#include "test_support.h"

namespace {

using namespace kelv::module_host;
using kelv::runtime_conf::AppId;

EngineHandle engine() {
  return create_engine_handle().value();
}

TEST(Artefacts, LoadPrecompileAndRefuse) {
  auto e = engine();
  // A core module and a component go through the same load call, and the kind is read from the
  // bytes, so the caller never states which it passes.
  auto wasm = mh_test::minimal_module();
  ASSERT_FALSE(wasm.empty());
  auto module = load_artefact(e, wasm);
  ASSERT_TRUE(module) << module.error().full_display();
  EXPECT_EQ(module->kind(), ArtefactKind::Module);

  auto component = load_artefact(e, mh_test::empty_component());
  ASSERT_TRUE(component) << component.error().full_display();
  EXPECT_EQ(component->kind(), ArtefactKind::Component);
  auto pre_component = precompile_artefact(e, mh_test::empty_component());
  ASSERT_TRUE(pre_component);
  auto again = precompile_artefact(e, *pre_component);  // precompiled input comes back re-serialised
  ASSERT_TRUE(again);
  EXPECT_EQ(load_artefact(e, *again)->kind(), ArtefactKind::Component);

  // These three bytes are the start of the four-byte WebAssembly magic, so the input ends inside
  // the header and must give an error instead of a read past its end.
  auto short_bytes = load_artefact(e, std::vector<std::uint8_t>{0, 0x61, 0x73});
  ASSERT_FALSE(short_bytes);
  EXPECT_EQ(short_bytes.error().code(), ModuleHostErrorCode::UnknownError);

  // A damaged artefact (one payload byte flipped) is refused, not loaded.
  auto pre = precompile_artefact(e, wasm);
  ASSERT_TRUE(pre);
  auto damaged = *pre;
  // Exclusive-or with a non-zero value changes the byte whatever it held, so the artefact is sure
  // to differ from the good one while keeping its length.
  damaged.back() ^= 0x5a;
  auto refused = load_artefact(e, damaged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ModuleHostErrorCode::UnknownError);
}

TEST(Artefacts, MaxMemoryTexts) {
  // The accepted form is plain decimal digits with at most one leading plus. A unit, a space, a
  // minus sign or a lone plus gives no value, as do empty and absent text. 18446744073709551615 is
  // 2^64-1 and still fits; one more must give no value instead of wrapping to 0.
  struct {
    std::optional<std::string> text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {{std::nullopt, std::nullopt},
               {"65536", 65536},
               {"+42", 42},
               {"", std::nullopt},
               {"64MB", std::nullopt},
               {" 1", std::nullopt},
               {"-1", std::nullopt},
               {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", std::nullopt},
               {"++1", std::nullopt},
               {"+", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_max_memory(c.text), c.bytes) << c.text.value_or("<absent>");
}

TEST(Records, LimitsComeFromThePackageAndOddLimitsAreWarned) {
  // The capture has to exist before any record is made, since the warnings checked below are
  // raised while a package is being loaded.
  mh_test::LogCapture logs;
  auto e = engine();
  auto package = mh_test::package_of(mh_test::minimal_module(), "shop");
  auto plain = LoadedModuleRecord::from_package(e, "shop", package);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->max_cpu);
  EXPECT_FALSE(plain->max_memory);
  EXPECT_FALSE(plain->allowed_outgoing_urls);

  package.scaling = kelv::file::V1Scaling{.max_memory = "64MB", .max_cpu = -5};
  package.capabilities = kelv::file::V1Capabilities{{"https://a.org/*"}};
  // Going through bytes also proves that the limits and the URL list survive being written to a
  // package and read back.
  auto bytes = package.to_bytes();
  ASSERT_TRUE(bytes);
  auto record = LoadedModuleRecord::from_package_bytes(e, "shop", *bytes);
  ASSERT_TRUE(record) << record.error().full_display();
  // An unreadable memory text does not fail the load: the record simply carries no memory limit.
  // The negative CPU limit is treated differently and stays in the record as -5.
  EXPECT_FALSE(record->max_memory);
  EXPECT_EQ(record->max_cpu, -5);
  EXPECT_EQ(record->allowed_outgoing_urls, (std::vector<std::string>{"https://a.org/*"}));
  auto warns = logs.sink->with_target("kelv_module_host::wasm_module");
  // The capture spans both loads above, so the total of two matches the two odd limits and leaves
  // no room for a warning from the package without limits.
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& w : warns) {
    EXPECT_EQ(w.level, telemetry::Level::Warn);
    EXPECT_NE(w.message.find("shop"), std::string::npos) << w.message;
  }

  // Bytes that are no package at all fail with the package file's error code, unlike bad artefact
  // bytes, which give UnknownError in the artefact test.
  auto not_a_package = LoadedModuleRecord::from_package_bytes(e, "shop", std::vector<std::uint8_t>{9, 9, 9});
  ASSERT_FALSE(not_a_package);
  EXPECT_EQ(not_a_package.error().code(), ModuleHostErrorCode::KelvFileError);
}

TEST(Linking, KindsAndOrder) {
  auto e = engine();
  auto module = LoadedModuleRecord::from_parts(e, "m", mh_test::minimal_module(), {}, {}, {}, {});
  auto component = LoadedModuleRecord::from_parts(e, "c", mh_test::empty_component(), {}, {}, {}, {});
  ASSERT_TRUE(module && component);
  // This linker has the right kind for the module but link_host_interfaces was not called on it,
  // so preparation must stop with the ordering error and not with an unresolved import.
  ModuleLinker unlinked(e, LinkerKind::Module);
  EXPECT_EQ(prepare_module(unlinked, *module).error().code(), ModuleHostErrorCode::LinkingHasNotBeenMade);
  // One linked linker serves several preparations here: a success, a kind mismatch and an
  // unresolved import. A failed preparation must therefore not spoil the linker for the next one.
  ModuleLinker core(e, LinkerKind::Module);
  ASSERT_TRUE(link_host_interfaces(core));
  EXPECT_TRUE(prepare_module(core, *module));
  // Each mismatch has its own code, named after the artefact first and the linker second, so both
  // directions are checked separately.
  EXPECT_EQ(prepare_module(core, *component).error().code(), ModuleHostErrorCode::LinkingComponentWithModuleLinker);
  ModuleLinker comp(e, LinkerKind::Component);
  ASSERT_TRUE(link_host_interfaces(comp));
  auto prepared = prepare_module(comp, *component);
  ASSERT_TRUE(prepared);
  // The component is empty and exports nothing, so neither entry point may be reported.
  EXPECT_FALSE((*prepared)->has_command_runner);
  EXPECT_FALSE((*prepared)->has_http_handler);
  EXPECT_EQ(prepare_module(comp, *module).error().code(), ModuleHostErrorCode::LinkingModuleWithComponentLinker);

  // An import no host interface offers fails the preparation.
  auto needs =
      LoadedModuleRecord::from_parts(e, "x", mh_test::wat(R"((module (import "env" "f" (func))))"), {}, {}, {}, {});
  ASSERT_TRUE(needs);
  // The module has the right kind and the linker is linked, which leaves the unknown import "env"
  // "f" as the reason for the failure. It shows up at preparation, before any store exists.
  auto unresolved = prepare_module(core, *needs);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().code(), ModuleHostErrorCode::UnknownError);
}

// Builds a valid id first, sets the deployment number, then appends the extra part straight to the
// text with no separator of its own. The unchecked constructor takes the joined text as it is. An
// empty part gives an app whose target is P2, while "wasm32-wasip1-wasm" gives P1, as the target
// test below shows.
AppId app_id(std::string part9 = "", std::int64_t deployment = 0) {
  auto id = AppId::create("eu", "org", "proj", "shop", "pipe", "1.2.3", "hash").value();
  auto with = id.with_deployment_number(deployment).value();
  return AppId::unchecked(with.text() + part9);
}

// Cuts guest output at its NUL bytes and drops empty pieces, so two NULs in a row add nothing.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs one step past the last character so that a final piece without a closing NUL is
  // kept. For "A=1", NUL, "hello" the size is 9: i=3 yields "A=1" and sets start to 4, then i=9
  // yields the five characters from 4 on.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\0') {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST(Stores, EnvironmentOrderRequestNumbersAndCapturedOutput) {
  mh_test::LogCapture logs;
  auto e = engine();
  auto record = LoadedModuleRecord::from_parts(e, "shop", mh_test::env_printer(), {}, {}, {}, {});
  ASSERT_TRUE(record) << record.error().full_display();
  auto module = link_and_prepare(e, *record);
  ASSERT_TRUE(module) << module.error().full_display();
  // A negative deployment number must reach the guest with its sign, as the expected
  // KELV_APP_DEPLOYMENT_NUMBER=-3 shows.
  const AppId app = app_id("", -3);
  StoreSettings settings{.region = "eu-west"};
  for (std::uint64_t expected_id = 0; expected_id < 2; ++expected_id) {
    // The arguments are positional and easy to mix up. As used in these tests they are engine,
    // app, environment, allowed URLs, a null pointer, guest arguments, settings, fuel budget and
    // memory limit in bytes.
    auto store = create_store(e, app, {{"KELV_REGION", "mine"}, {"A", "1"}}, {}, nullptr, std::nullopt, settings,
                              std::nullopt, std::nullopt);
    ASSERT_TRUE(store) << store.error().full_display();
    // Request numbers start at 0 and rise by one for each store, and the guest sees the same
    // number as KELV_REQUEST_ID.
    EXPECT_EQ((*store)->request_id(), expected_id);
    // With no fuel budget the store holds the largest 64-bit value. Fuel is still counted, which
    // is why the amount left must be lower after the run.
    EXPECT_EQ(remaining_fuel(**store).value(), ~std::uint64_t{0});
    auto inst = instantiate(**store, **module);
    ASSERT_TRUE(inst) << inst.error().full_display();
    auto result = run_command(**store, **inst);
    EXPECT_TRUE(result.ok()) << result.trap.message;
    EXPECT_LT(remaining_fuel(**store).value(), ~std::uint64_t{0});
    // One WebAssembly page is 65536 bytes, so the guest holds exactly one page after its run.
    EXPECT_EQ((*store)->memory_used(), 65536u);
  }
  // Preview-1 writes have no flush of their own: a run's output is one event at its end.
  auto events = logs.sink->with_target("application_log");
  // Two runs with two streams each: standard output comes first at Info level, then standard error
  // at Error level. Events 0 and 1 belong to the first run, 2 and 3 to the second.
  ASSERT_EQ(events.size(), 4u);
  // The five host variables come first and the caller's pairs follow in the order given. A
  // caller's name that clashes with a host name is neither dropped nor merged, so KELV_REGION
  // appears twice with the host's value first.
  EXPECT_EQ(split_nul(events[0].message),
            (std::vector<std::string>{"KELV_APP_NAME=shop", "KELV_APP_VERSION=1.2.3", "KELV_APP_DEPLOYMENT_NUMBER=-3",
                                      "KELV_REQUEST_ID=0", "KELV_REGION=eu-west", "KELV_REGION=mine", "A=1", "hello"}));
  EXPECT_EQ(events[0].level, telemetry::Level::Info);
  EXPECT_EQ(events[1].message, "oops");
  EXPECT_EQ(events[1].level, telemetry::Level::Error);
  EXPECT_EQ(events[1].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"message", "oops"}, {"app_id", app.text()}, {"req_id", "0"}}));
  EXPECT_NE(events[2].message.find("KELV_REQUEST_ID=1"), std::string::npos);
}

// A module's environment pairs are made once, when it is prepared, and every store of that
// module shares them; each module's stores still see that module's own values (a module put
// together by hand, with no pairs made, gets them from its table).
TEST(Stores, ModuleStoresShareTheirModulesEnvironment) {
  mh_test::LogCapture logs;
  auto e = engine();
  const auto table = [](std::vector<std::pair<std::string, kelv::file::ApplicationEnvValue>> values) {
    kelv::file::ApplicationEnvTable t;
    for (auto& [name, value] : values) t.env.emplace(name, std::move(value));
    return t;
  };
  const auto prepared = [&](kelv::file::ApplicationEnvTable env) {
    return link_and_prepare(
               e, LoadedModuleRecord::from_parts(e, "shop", mh_test::env_printer(), {}, {}, {}, std::move(env)).value())
        .value();
  };
  // PORT is given before NAME, yet the guest is expected to see NAME first. The pairs follow the
  // table's order, not the order written here, and the number 8080 becomes the text "8080".
  auto first = prepared(table({{"PORT", kelv::file::ApplicationEnvValue::u16(8080)},
                               {"NAME", kelv::file::ApplicationEnvValue::string("first")}}));
  auto second = prepared(table({{"NAME", kelv::file::ApplicationEnvValue::string("second")}}));
  // An empty table gives a null pointer and not an empty list, so code that reads the pairs has to
  // allow for null.
  auto bare = prepared({});
  ASSERT_NE(first->environment_pairs, nullptr);
  EXPECT_EQ(bare->environment_pairs, nullptr);
  // This copies the prepared module, so the changes below leave the second module as it was.
  auto by_hand = std::make_shared<LoadedModule>(*second);
  by_hand->environment = table({{"FLAG", kelv::file::ApplicationEnvValue::boolean(true)}});
  // The copy still carries the pairs made for the second module. Unless they are cleared, its
  // stores would show NAME=second and ignore the new table.
  by_hand->environment_pairs = nullptr;

  const AppId app = app_id();
  StoreSettings settings{.region = "eu-west"};
  // Skips the five KELV_ variables that lead the environment, leaving the module's own pairs. It
  // relies on at least five entries being there.
  const auto tail = [](const AppStore& store) {
    auto env = store.state().guest_environment();
    return std::vector<std::pair<std::string, std::string>>(env.begin() + 5, env.end());
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct {
    const LoadedModule& module;
    Pairs expected;
  } cases[] = {{*first, {{"NAME", "first"}, {"PORT", "8080"}}},
               {*second, {{"NAME", "second"}}},
               {*bare, {}},
               {*by_hand, {{"FLAG", "true"}}}};
  for (const auto& c : cases) {
    // The second round shows that making a store does not use up or alter the pairs the module
    // holds.
    for (int round = 0; round < 2; ++round) {
      auto store = create_module_store(e, app, c.module, nullptr, std::nullopt, settings);
      ASSERT_TRUE(store) << store.error().full_display();
      EXPECT_EQ(tail(**store), c.expected);
      // The empty module and the hand-made one have no pairs to share, so the identity check
      // applies to the other two only.
      if (c.module.environment_pairs) {
        EXPECT_EQ((*store)->state().caller_environment, c.module.environment_pairs);  // shared, not copied
      }
    }
  }
  // The guest reads them after the KELV_ variables.
  auto store = create_module_store(e, app, *first, nullptr, std::nullopt, settings).value();
  auto inst = instantiate(*store, *first).value();
  ASSERT_TRUE(run_command(*store, *inst).ok());
  auto events = logs.sink->with_target("application_log");
  ASSERT_FALSE(events.empty());
  auto printed = split_nul(events[0].message);
  // The range below reads entries 5 and 6, so the size must be settled first.
  ASSERT_GE(printed.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(printed.begin() + 5, printed.begin() + 7),
            (std::vector<std::string>{"NAME=first", "PORT=8080"}));
}

// A store made where a dropped one lay (stores' blocks are kept per thread for the next ones)
// starts afresh, whichever thread dropped the earlier store: its own environment, limiter and
// output.
TEST(Stores, StoresMadeAfterDroppedOnesStartAfresh) {
  mh_test::LogCapture logs;
  auto e = engine();
  auto module =
      link_and_prepare(e, LoadedModuleRecord::from_parts(e, "shop", mh_test::env_printer(), {}, {}, {}, {}).value())
          .value();
  const AppId app = app_id();
  // The number goes into the environment as N, which lets each run's output be matched to its
  // store afterwards.
  const auto make = [&](int n) {
    return create_store(e, app, {{"N", std::to_string(n)}}, {}, nullptr, std::nullopt, {}, std::nullopt, std::nullopt)
        .value();
  };
  // A failed ASSERT_TRUE returns from this lambda only, not from the test, so the caller goes on
  // to its next store.
  const auto run = [&](AppStore& store) {
    // These checks come before instantiation, when a fresh store has no memory and no open stream.
    // Anything carried over from an earlier store in the same place would show here.
    EXPECT_EQ(store.memory_used(), 0u);
    EXPECT_FALSE(store.state().stdout_stream.started());
    auto inst = instantiate(store, *module);
    ASSERT_TRUE(inst) << inst.error().full_display();
    EXPECT_TRUE(run_command(store, **inst).ok());
    EXPECT_EQ(store.memory_used(), 65536u);
  };
  // Holding the first six stores here keeps them alive together, so they occupy six separate
  // places and are all dropped in one go on the other thread.
  std::vector<std::unique_ptr<AppStore>> made;
  std::vector<std::uint64_t> ids;
  for (int n = 0; n < 6; ++n) {
    made.push_back(make(n));
    ids.push_back(made.back()->request_id());
    run(*made.back());
  }
  // The thread is joined at once, so only one thread at a time touches the stores, the ids and the
  // log, and none of them needs a lock. The join also keeps the runs in numeric order.
  std::thread([&] {
    made.clear();  // dropped on this thread
    for (int n = 6; n < 12; ++n) {
      // This store ends with its loop pass, so each later pass can reuse the place just given up
      // on this same thread.
      auto store = make(n);
      ids.push_back(store->request_id());
      run(*store);
    }
  }).join();
  for (int n = 12; n < 14; ++n) {
    auto store = make(n);
    ids.push_back(store->request_id());
    run(*store);
  }
  auto events = logs.sink->with_target("application_log");
  // Fourteen runs give 28 events. Output is emitted at the end of each run and not when the store
  // is dropped, so the long life of the first six stores does not disturb the order: run 7 has
  // events 14 and 15.
  ASSERT_EQ(events.size(), 28u);  // each run: its standard output, then "oops" on its standard error
  for (int n = 0; n < 14; ++n) {
    const auto out = split_nul(events[2 * n].message);  // five KELV_ variables, its own pair, "hello"
    ASSERT_EQ(out.size(), 7u) << events[2 * n].message;
    // Index 3 is the request number, fourth of the host variables. It is compared with the id
    // noted when the store was made, so nothing is assumed about where the numbers begin.
    EXPECT_EQ(out[3], "KELV_REQUEST_ID=" + std::to_string(ids[n]));
    EXPECT_EQ(out[5], "N=" + std::to_string(n));
    EXPECT_EQ(events[2 * n + 1].message, "oops");
  }
}

// A request's store never waits for machine code; a process run's, which may stay in one call
// for its whole life, runs machine code from its first calls.
TEST(Stores, RequestsLeaveMachineCodeToTheBackgroundAndProcessRunsDoNot) {
  auto e = engine();
  boost::asio::io_context io;
  StoreSettings process_run;
  // Setting this executor is the one difference between the two cases, so it is what marks a store
  // as belonging to a process run. The context is never run here; it only supplies the executor.
  process_run.flusher_executor = io.get_executor();
  const struct {
    const char* kind;
    StoreSettings settings;
    bool background;
  } cases[] = {{"request", {}, true}, {"process run", process_run, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto store = create_store(e, app_id(), {}, {}, nullptr, std::nullopt, c.settings, std::nullopt, std::nullopt);
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ((*store)->store().config().background_code_generation, c.background);
  }
}

// A store's output streams exist only once the guest writes to them; what a guest wrote is
// emitted when the store is dropped even without the run's flush.
TEST(Stores, OutputStreamsStartOnTheFirstWrite) {
  mh_test::LogCapture logs;
  auto e = engine();
  auto silent = link_and_prepare(e, LoadedModuleRecord::from_parts(e, "s", mh_test::minimal_module(), {}, {}, {}, {})
                                        .value())
                    .value();
  // The guest builds one write descriptor at address 64, holding pointer 32 and length 4, and
  // passes it to fd_write for descriptor 2, standard error. That writes "late"; the count of bytes
  // written goes to address 72.
  auto complainer = link_and_prepare(e, LoadedModuleRecord::from_parts(e, "c", mh_test::wat(R"((module
    (import "wasi_snapshot_preview1" "fd_write" (func $w (param i32 i32 i32 i32) (result i32)))
    (memory (export "memory") 1)
    (data (i32.const 32) "late")
    (func (export "_start")
      (i32.store (i32.const 64) (i32.const 32)) (i32.store (i32.const 68) (i32.const 4))
      (drop (call $w (i32.const 2) (i32.const 64) (i32.const 1) (i32.const 72))))))"),
                                                                       {}, {}, {}, {})
                                            .value())
                        .value();
  const AppId app = app_id();
  {
    // The inner block fixes the moment the store is dropped, so the log can be checked both before
    // and after it.
    auto store = create_store(e, app, {}, {}, nullptr, std::nullopt, {}, std::nullopt, std::nullopt).value();
    auto inst = instantiate(*store, *silent).value();
    EXPECT_TRUE(run_command(*store, *inst).ok());
    EXPECT_FALSE(store->state().stdout_stream.started());
    EXPECT_FALSE(store->state().stderr_stream.started());
  }
  EXPECT_TRUE(logs.sink->with_target("application_log").empty());
  {
    auto store = create_store(e, app, {}, {}, nullptr, std::nullopt, {}, std::nullopt, std::nullopt).value();
    auto inst = instantiate(*store, *complainer).value();
    // Calls the export directly because run_command would emit the output at its end. This way the
    // text stays in the stream until the store goes.
    EXPECT_TRUE(wasm::call(store->store(), inst->export_func("_start"), {}).ok());
    EXPECT_FALSE(store->state().stdout_stream.started());
    EXPECT_TRUE(store->state().stderr_stream.started());
    // The stream has started but the store still lives, so nothing may have been logged yet.
    EXPECT_TRUE(logs.sink->with_target("application_log").empty());
  }
  auto events = logs.sink->with_target("application_log");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "late");
  EXPECT_EQ(events[0].level, telemetry::Level::Error);
}

TEST(Stores, ArgumentsTargetsAndConcurrentNumbers) {
  auto e = engine();
  // Despite its name this only makes a store; no guest is run in this test.
  auto run_store = [&](AppId app, std::optional<std::vector<std::string>> args) {
    return create_store(e, app, {}, {}, nullptr, std::move(args), {}, std::nullopt, std::nullopt).value();
  };
  // Absent arguments and an empty list mean different things. Absent leaves the guest with none at
  // all, while an empty list still yields the program name, "shop.wasm", built from the app's
  // name. Given arguments follow that name.
  auto request = run_store(app_id(), std::nullopt);
  EXPECT_TRUE(request->state().wasi.args.empty());
  EXPECT_EQ(request->state().target(), WasiTarget::P2);
  auto process = run_store(app_id(), std::vector<std::string>{});
  EXPECT_EQ(process->state().wasi.args, std::vector<std::string>{"shop.wasm"});
  auto p1 = run_store(app_id("wasm32-wasip1-wasm"), std::vector<std::string>{"a"});
  EXPECT_EQ(p1->state().target(), WasiTarget::P1);
  EXPECT_EQ(p1->state().wasi.args, (std::vector<std::string>{"shop.wasm", "a"}));

  // The list has its full size before the threads start, and thread t writes only slots t*16 to
  // t*16+15, so the threads share no element and need no lock.
  std::vector<std::uint64_t> ids(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 16; ++i) ids[t * 16 + i] = run_store(app_id(), std::nullopt)->request_id();
    });
  }
  for (auto& t : threads) t.join();
  // Sorting puts equal numbers side by side, so one pass over neighbours finds any request number
  // handed out twice.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

  std::string huge = "https://example.com/";
  for (int i = 0; i < 200000; ++i) huge += "a*";
  // The first pattern is fine and the second, about 400,000 characters long with 200,000
  // wildcards, is not. One bad entry fails the whole store, so the list is never applied in part.
  auto bad =
      create_store(e, app_id(), {}, {"https://ok.org/*", huge}, nullptr, std::nullopt, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ModuleHostErrorCode::RegexError);
}

TEST(Stores, FuelAndMemoryLimits) {
  auto e = engine();
  auto grower = mh_test::wat(R"((module
    (memory (export "memory") 1)
    (memory $second 1)
    (func (export "_start"))
    (func (export "grow") (result i32) (memory.grow (i32.const 1)))))");
  auto record = LoadedModuleRecord::from_parts(e, "g", grower, {}, {}, {}, {});
  ASSERT_TRUE(record) << record.error().full_display();
  auto module = link_and_prepare(e, *record).value();

  // The limit caps the sum of the store's memories: the second initial page is refused.
  auto tight = create_store(e, app_id(), {}, {}, nullptr, std::nullopt, {}, std::nullopt, 65536).value();
  auto refused = instantiate(*tight, *module);
  EXPECT_FALSE(refused);

  // Three pages leave room for the two initial ones and a single page of growth, shared between
  // both memories.
  auto roomy = create_store(e, app_id(), {}, {}, nullptr, std::nullopt, {}, std::nullopt, 3 * 65536).value();
  auto inst = instantiate(*roomy, *module);
  ASSERT_TRUE(inst) << inst.error().full_display();
  EXPECT_EQ(roomy->memory_used(), 131072u);
  auto grow = [&] { return wasm::call(roomy->store(), (*inst)->export_func("grow"), {}); };
  // memory.grow returns the old size in pages of the memory it grew, here the first one, so the
  // answer is 1 although the store holds two pages in total. A refused grow returns -1 and the
  // guest carries on.
  EXPECT_EQ(static_cast<std::int32_t>(grow().values.at(0).as_i32()), 1);
  EXPECT_EQ(static_cast<std::int32_t>(grow().values.at(0).as_i32()), -1);  // a fourth page would pass the sum
  EXPECT_EQ(roomy->memory_used(), 3u * 65536u);

  // Fuel 0: the guest stops at its first fuel check.
  auto spinner = mh_test::wat(R"((module (func (export "_start") (loop $l (br $l)))))");
  auto spin = link_and_prepare(e, LoadedModuleRecord::from_parts(e, "s", spinner, {}, {}, {}, {}).value()).value();
  // Zero is a real budget and differs from an absent one, which gives the largest value.
  // Instantiation still succeeds, because "_start" is an ordinary export and no guest code runs
  // until run_command.
  auto empty = create_store(e, app_id(), {}, {}, nullptr, std::nullopt, {}, 0, std::nullopt).value();
  EXPECT_EQ(remaining_fuel(*empty).value(), 0u);
  auto spin_inst = instantiate(*empty, *spin).value();
  EXPECT_EQ(run_command(*empty, *spin_inst).kind, wasm::OutcomeKind::OutOfFuel);
  // A budget far above the yield interval runs out too, after many yields.
  auto some = create_store(e, app_id(), {}, {}, nullptr, std::nullopt, {}, 1'000'000, std::nullopt).value();
  auto some_inst = instantiate(*some, *spin).value();
  EXPECT_EQ(run_command(*some, *some_inst).kind, wasm::OutcomeKind::OutOfFuel);
}

// `run_command` calls the function the module's "_start" names, however it is made: a function
// of the module, an import passed on, none at all; the outcome is the one a call through the
// export gives, also for a second instance in the same store.
TEST(Stores, RunCommandCallsTheStartExportInEveryShape) {
  auto e = engine();
  // The expected kind and number of results are stated per shape. A "_start" that returns an i32
  // counts as a normal finish with one value, so run_command does not insist on an empty
  // signature.
  struct Case {
    const char* name;
    const char* text;
    wasm::OutcomeKind kind;
    std::size_t values;
  } cases[] = {
      {"defined", R"((module (memory (export "memory") 1) (func (export "_start"))))", wasm::OutcomeKind::Value, 0},
      {"traps", R"((module (func $helper unreachable) (func (export "_start") (call $helper))))",
       wasm::OutcomeKind::Trap, 0},
      {"import passed on",
       R"((module (import "wasi_snapshot_preview1" "sched_yield" (func $y (result i32))) (export "_start" (func $y))))",
       wasm::OutcomeKind::Value, 1},
      {"given out before the run",  // the instance holds a function instance of its own for it
       R"((module (table $t 1 funcref) (elem (i32.const 0) $s)
           (func $s (export "_start") (result i32) (ref.is_null (table.get $t (i32.const 0))))))",
       wasm::OutcomeKind::Value, 1},
      {"no _start", R"((module (func (export "start"))))", wasm::OutcomeKind::Trap, 0},
      {"_start is no function", R"((module (memory (export "_start") 1)))", wasm::OutcomeKind::Trap, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = LoadedModuleRecord::from_parts(e, c.name, mh_test::wat(c.text), {}, {}, {}, {});
    ASSERT_TRUE(record) << record.error().full_display();
    auto module = link_and_prepare(e, *record).value();
    auto store = create_store(e, app_id(), {}, {}, nullptr, std::nullopt, {}, std::nullopt, std::nullopt).value();
    auto first = instantiate(*store, *module).value();
    auto second = instantiate(*store, *module).value();
    // Running second, first, second covers an instance that is not the newest in the store and one
    // that has run before, including after a trap.
    for (wasm::Instance* inst : {second, first, second}) {
      const auto result = run_command(*store, *inst);
      EXPECT_EQ(result.kind, c.kind) << result.trap.message;
      EXPECT_EQ(result.values.size(), c.values);
      // A module without the export and one that exports a memory under that name both have no
      // function to call, and run_command must answer with its own trap message instead of a call.
      if (auto* start = inst->export_func("_start")) {
        const auto direct = wasm::call(store->store(), start, {});
        EXPECT_EQ(result.trap.message, direct.trap.message);
        // The sizes must match before the loop, which indexes both backtraces by the length of
        // one.
        ASSERT_EQ(result.trap.backtrace.size(), direct.trap.backtrace.size());
        for (std::size_t i = 0; i < direct.trap.backtrace.size(); ++i)
          EXPECT_EQ(result.trap.backtrace[i].function_index, direct.trap.backtrace[i].function_index);
      } else {
        EXPECT_EQ(result.trap.message, "the module exports no _start");
      }
    }
  }
}

// A module's allow-list is compiled once, when it is prepared, and its stores share it; a list
// that does not compile still fails each store of it, and a store made without a module compiles
// its own.
TEST(Stores, AModulesAllowListIsCompiledOnceAndSharedByItsStores) {
  auto e = engine();
  const auto prepared = [&](std::optional<std::vector<std::string>> urls) {
    return link_and_prepare(
               e, LoadedModuleRecord::from_parts(e, "shop", mh_test::minimal_module(), {}, {}, std::move(urls), {})
                      .value())
        .value();
  };
  auto listed = prepared(std::vector<std::string>{"https://a.org/*", "https://b.org/x"});
  // Compilation happens during preparation, so the patterns are there before any store has been
  // made.
  ASSERT_NE(listed->compiled_allowed_urls, nullptr);
  EXPECT_EQ(listed->compiled_allowed_urls->size(), 2u);
  for (int round = 0; round < 2; ++round) {
    auto store = create_module_store(e, app_id(), *listed, nullptr, std::nullopt, {});
    ASSERT_TRUE(store) << store.error().full_display();
    // This compares pointers, so a store that compiled an equal list of its own would fail the
    // check.
    EXPECT_EQ((*store)->state().allowed_urls, listed->compiled_allowed_urls);
  }
  // An absent list and an empty one are handled alike: neither yields a compiled list, and the
  // stores made from them hold a null pointer too.
  for (const auto& none : {prepared(std::nullopt), prepared(std::vector<std::string>{})}) {
    EXPECT_EQ(none->compiled_allowed_urls, nullptr);
    EXPECT_EQ(create_module_store(e, app_id(), *none, nullptr, std::nullopt, {}).value()->state().allowed_urls, nullptr);
  }
  std::string huge = "https://example.com/";
  for (int i = 0; i < 200000; ++i) huge += "a*";
  // Preparation succeeds even though the list cannot be compiled, and the only trace is the null
  // pointer. The error comes out when a store is made, and it must do so each time, hence the two
  // rounds.
  auto bad = prepared(std::vector<std::string>{"https://ok.org/*", huge});
  EXPECT_EQ(bad->compiled_allowed_urls, nullptr);
  for (int round = 0; round < 2; ++round) {
    auto refused = create_module_store(e, app_id(), *bad, nullptr, std::nullopt, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ModuleHostErrorCode::RegexError);
  }
  auto own = create_store(e, app_id(), {}, {"https://a.org/*"}, nullptr, std::nullopt, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(own) << own.error().full_display();
  ASSERT_NE((*own)->state().allowed_urls, nullptr);
  EXPECT_EQ((*own)->state().allowed_urls->size(), 1u);
}

// A guest parks once it has run its time slice (so its worker can serve what else waits), in
// every store whatever came before it on the thread; a guest that ends within its slice never
// parks; running out of fuel still ends a guest; and a guest interrupted while parked stops.
TEST(Stores, GuestsYieldOnTheirTimeSliceInEachStore) {
  auto e = engine();
  auto spinner = mh_test::wat(R"((module (func (export "_start") (loop $l (br $l)))))");
  auto spin = link_and_prepare(e, LoadedModuleRecord::from_parts(e, "s", spinner, {}, {}, {}, {}).value()).value();
  // The rounds share a thread, and each one leaves a guest that was stopped midway. Slice timing
  // left over from it would make a later round's first resume end too early.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto store = create_store(e, app_id(), {}, {}, nullptr, std::nullopt, {}, std::nullopt, std::nullopt).value();
    auto inst = instantiate(*store, *spin).value();
    auto execution = wasm::Execution::start(store->store(), inst->export_func("_start"), {}).value();
    for (int slice = 0; slice < 5; ++slice) {
      const auto began = std::chrono::steady_clock::now();
      // resume returns false when the guest has parked and true once it has ended. The spinner
      // never ends by itself, so each of these calls must come back at a yield after at least one
      // slice.
      ASSERT_FALSE(execution->resume());
      const auto ran = std::chrono::steady_clock::now() - began;
      EXPECT_GE(ran, kGuestTimeSlice);
      EXPECT_LT(ran, std::chrono::milliseconds(500));  // a check point comes every few microseconds
    }
    store->store().interrupt();  // parked at a yield
    // The interrupt only marks the store; the guest meets it on this next resume, which then
    // reports the end.
    ASSERT_TRUE(execution->resume());
    EXPECT_EQ(execution->result().kind, wasm::OutcomeKind::Interrupted);
  }
  // 50 check points' worth of fuel run in a few slices, not one park per check point.
  constexpr std::int64_t kBudget = 50 * static_cast<std::int64_t>(kFuelYieldInterval);
  auto store = create_store(e, app_id(), {}, {}, nullptr, std::nullopt, {}, kBudget, std::nullopt).value();
  auto inst = instantiate(*store, *spin).value();
  auto execution = wasm::Execution::start(store->store(), inst->export_func("_start"), {}).value();
  int parked = 0;
  while (!execution->resume()) ASSERT_LT(++parked, 1000) << "a guest out of fuel must end";
  EXPECT_EQ(execution->result().kind, wasm::OutcomeKind::OutOfFuel);
  // The budget covers 50 check points, so parking at each one would count about 50. Fewer than 25
  // shows that elapsed time, not the check point alone, decides when to park.
  EXPECT_LT(parked, 25);
  // A guest that ends within its slice is never parked (two check points' worth of fuel; a run
  // that the machine's load stretched past the slice may park, so most runs, not all, are seen).
  auto counter = mh_test::wat(R"((module (func (export "_start") (local $i i32)
      (loop $l (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (i32.const 5000)))))))");
  auto count = link_and_prepare(e, LoadedModuleRecord::from_parts(e, "c", counter, {}, {}, {}, {}).value()).value();
  int unparked = 0;
  for (int run = 0; run < 20; ++run) {
    auto short_store = create_store(e, app_id(), {}, {}, nullptr, std::nullopt, {}, std::nullopt, std::nullopt).value();
    auto short_inst = instantiate(*short_store, *count).value();
    auto short_run = wasm::Execution::start(short_store->store(), short_inst->export_func("_start"), {}).value();
    bool first = short_run->resume();
    // Adds 1 when the first resume already finished the guest and 0 when it parked. A parked run
    // is then resumed to its end, so its result is checked either way.
    unparked += first;
    while (!first) first = short_run->resume();
    EXPECT_EQ(short_run->result().kind, wasm::OutcomeKind::Value);
  }
  EXPECT_GE(unparked, 10);
}

// At the end of its slice a guest yields only when the thread's probe says other work waits;
// otherwise it goes on (the slice counted, no yield) until the sockets are due a look. Counted by
// the process-wide yield counts.
TEST(Stores, AGuestYieldsAtItsSliceOnlyWhenOtherWorkWaits) {
  auto e = engine();
  auto spinner = mh_test::wat(R"((module (func (export "_start") (loop $l (br $l)))))");
  auto spin = link_and_prepare(e, LoadedModuleRecord::from_parts(e, "s", spinner, {}, {}, {}, {}).value()).value();
  struct Case {
    // Without a probe the guest behaves as if work were waiting and yields at each slice. When the
    // probe says nothing waits, a resume lasts at least kGuestPollEvery, which takes in several
    // slices.
    const char* name;
    WaitingWorkProbe probe;
    std::chrono::microseconds least_run;  // what each resume runs at least
    bool every_slice_yields;
  };
  const Case cases[] = {
      {"no probe", nullptr, kGuestTimeSlice, true},
      {"other work waits", [] () noexcept { return true; }, kGuestTimeSlice, true},
      {"nothing waits", [] () noexcept { return false; }, kGuestPollEvery, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_waiting_work_probe(c.probe);
    auto store = create_store(e, app_id(), {}, {}, nullptr, std::nullopt, {}, std::nullopt, std::nullopt).value();
    auto inst = instantiate(*store, *spin).value();
    auto execution = wasm::Execution::start(store->store(), inst->export_func("_start"), {}).value();
    constexpr int kResumes = 4;
    // The counters cover the whole process and are not reset, so only the difference across these
    // resumes has meaning, and no other guest may run meanwhile.
    const YieldCounts before = yield_counts();
    for (int k = 0; k < kResumes; ++k) {
      const auto began = std::chrono::steady_clock::now();
      ASSERT_FALSE(execution->resume());
      EXPECT_GE(std::chrono::steady_clock::now() - began, c.least_run);
    }
    const YieldCounts after = yield_counts();
    // Each resume returns at exactly one yield, so four resumes add four. The slice count equals
    // that when every slice yields, and is higher when the guest passed through slices without
    // yielding.
    EXPECT_EQ(after.yields - before.yields, std::uint64_t{kResumes});
    if (c.every_slice_yields) EXPECT_EQ(after.slices - before.slices, std::uint64_t{kResumes});
    else EXPECT_GT(after.slices - before.slices, std::uint64_t{kResumes});
    // The spinner would never end by itself, so it is interrupted and resumed once more to finish
    // before its store is dropped.
    store->store().interrupt();
    ASSERT_TRUE(execution->resume());
  }
  // The probe outlives the store and the test, so it is cleared to give later guests on this
  // thread the default behaviour.
  set_waiting_work_probe(nullptr);
}

TEST(Stores, BacktraceDetailsFollowTheEngineSettings) {
  // On by default; an engine built without them gives stores whose traps name functions only.
  auto on = engine();
  EXPECT_TRUE(engine_config().backtrace_details);
  auto store = create_store(on, app_id(), {}, {}, nullptr, std::nullopt, {}, std::nullopt, std::nullopt).value();
  EXPECT_TRUE(store->store().config().backtrace_details);
  // Works on a copy, so the default settings used by other engines stay unchanged. The store takes
  // the flag from the engine it is made with, not from the defaults.
  EngineConfig config = engine_config();
  config.backtrace_details = false;
  auto off = create_engine_handle(config).value();
  auto plain = create_store(off, app_id(), {}, {}, nullptr, std::nullopt, {}, std::nullopt, std::nullopt).value();
  EXPECT_FALSE(plain->store().config().backtrace_details);
}

}  // namespace

#include "kelv-module-host/loaders.h"

namespace {

TEST(Loaders, WasmFilesAndPackages) {
  auto e = engine();
  auto wasm = load_wasm_module(e, "m", mh_test::minimal_module());
  ASSERT_TRUE(wasm) << wasm.error().full_display();
  EXPECT_EQ(wasm->kind(), ArtefactKind::Module);
  // Loading a bare WebAssembly file still fills in the metadata, although there is no package to
  // take it from.
  EXPECT_TRUE(wasm->metadata);
  auto bytes = mh_test::package_of(mh_test::empty_component(), "shop").to_bytes().value();
  auto package = load_package_module(e, "shop", bytes);
  ASSERT_TRUE(package) << package.error().full_display();
  EXPECT_EQ(package->kind(), ArtefactKind::Component);
  EXPECT_EQ(package->package->name, "shop");
  EXPECT_EQ(load_application_package(e, std::vector<std::uint8_t>{7}).error().code(),
            ModuleHostErrorCode::KelvFileError);
  // The serialised form is accepted by the general byte loader and keeps its kind, so callers need
  // not say whether their bytes are already compiled.
  auto serialised = compile_and_serialize(e, mh_test::minimal_module());
  ASSERT_TRUE(serialised);
  EXPECT_EQ(load_module_bytes(e, *serialised)->kind(), ArtefactKind::Module);
  // Text is compiled like the binary it stands for, whichever loader gets it.
  const std::string text = "(module (func (export \"_start\")))";
  // The span only points into the string, which therefore has to outlive the load call and the
  // comparison below.
  const std::span<const std::uint8_t> text_bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto from_text = load_wasm_module(e, "t", text_bytes);
  ASSERT_TRUE(from_text) << from_text.error().full_display();
  EXPECT_EQ(from_text->kind(), ArtefactKind::Module);
  // The module keeps the bytes exactly as passed in, here the text, while the artefact holds the
  // binary. A binary header alone is 8 bytes, so a larger size shows that real content follows.
  EXPECT_EQ(from_text->bytes, std::vector<std::uint8_t>(text_bytes.begin(), text_bytes.end()));
  EXPECT_GT(from_text->artefact.original().size(), 8u);  // the binary made from the text
  // Input that opens like module text but does not parse must be refused as well.
  EXPECT_FALSE(load_wasm_module(e, "t", std::vector<std::uint8_t>{'(', 'm'}));
}

}  // namespace
