/*
 * Checks the module cache from the layered front, which asks its layers in order, down to the
 * memory and file layers by themselves. Scripted layers append each request to a shared list, so a
 * test can prove which layers were asked and in what order. The memory layer runs on a clock the
 * test moves by hand, and the file layer works in a temporary directory whose files are inspected
 * directly. Cache operations are coroutines, and mh_test::run drives each one to its result before
 * the next step. The last test puts the real layers together under several threads.
 */
#include "kelv-module-host/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "test_support.h"

namespace {

using namespace kelv::module_host;
namespace fs = std::filesystem;

EngineHandle engine() {
  return create_engine_handle().value();
}

// Takes the same two steps as a real load, building the record and then linking it, with the
// optional parts left empty. A failure in either step throws from value() and ends the test there.
LoadedModulePtr prepared(const EngineHandle& e) {
  auto record = LoadedModuleRecord::from_parts(e, "app", mh_test::minimal_module(), {}, {}, {}, {});
  return link_and_prepare(e, record.value()).value();
}

// A layer that answers from a script and records what it was asked.
class FakeLayer final : public CacheLayer {
 public:
  // Miss and Fail both come back as errors, but LayeredCache goes on to the next layer only after
  // a miss. A failure ends the lookup with its own error.
  enum class Mode { Miss, Hit, Fail };
  // The call list is borrowed, not owned, and must outlive the layer. The tests declare it before
  // the cache, so it is destroyed after it.
  FakeLayer(Mode mode, LoadedModulePtr module, Layer kind, std::vector<std::string>* calls, std::string tag)
      : mode_(mode), module_(std::move(module)), kind_(kind), calls_(calls), tag_(std::move(tag)) {}
  // The request is recorded before the mode is looked at, so misses and failures show up in the
  // list too. A hit reports the kind given to the constructor, which lets a test follow that kind
  // through the cache.
  Task<Result<FoundModule>> get_module(SharedText key, std::string) override {
    calls_->push_back(tag_ + ":get");
    if (mode_ == Mode::Hit) co_return FoundModule{module_, kind_};
    if (mode_ == Mode::Fail) co_return std::unexpected(unknown_error("layer down"));
    co_return std::unexpected(cache_miss(*key));
  }
  // Each store method records a different word, because the tests need to tell which of them a
  // LayeredCache call ends up in.
  Task<Result<void>> cache_module(SharedText, std::shared_ptr<const LoadedModuleRecord>,
                                  std::optional<Layer>) override {
    calls_->push_back(tag_ + ":cache_module");
    co_return Result<void>{};
  }
  Task<Result<void>> cache_module_bytes(SharedText, std::string, kelv::file::KelvApplication,
                                        std::optional<Layer>) override {
    calls_->push_back(tag_ + ":cache_module_bytes");
    co_return Result<void>{};
  }
  Task<Result<void>> cache_package_bytes(SharedText, std::string, kelv::file::KelvApplication,
                                         std::optional<Layer>) override {
    calls_->push_back(tag_ + ":cache_package_bytes");
    co_return Result<void>{};
  }
  Task<Result<void>> store_file(std::string, std::vector<std::uint8_t>, bool) override { co_return Result<void>{}; }
  Task<Result<std::vector<std::uint8_t>>> get_file(std::string) override { co_return std::vector<std::uint8_t>{}; }
  // In Fail mode the delete is recorded and then fails, which shows whether the cache still goes
  // on to the layers behind it.
  Task<Result<void>> delete_module(SharedText, std::string) override {
    calls_->push_back(tag_ + ":delete");
    if (mode_ == Mode::Fail) co_return std::unexpected(unknown_error("layer down"));
    co_return Result<void>{};
  }

 private:
  Mode mode_;
  LoadedModulePtr module_;
  Layer kind_;
  std::vector<std::string>* calls_;
  std::string tag_;
};

// A real memory layer stands in front of two scripted ones, so the copy made after the hit can be
// looked up in the layer itself.
TEST(LayeredCache, HitInALaterLayerIsCopiedIntoMemoryWithItsKind) {
  mh_test::LogCapture logs;
  auto e = engine();
  auto module = prepared(e);
  std::vector<std::string> calls;
  LayeredCache cache(e);
  auto memory = std::make_unique<MemoryCacheLayer>(e, MemoryCacheSettings{});
  // Taken before the move, since the cache owns the layer afterwards. The pointer stays usable as
  // long as the cache lives.
  auto* mem = memory.get();
  cache.add_layer(std::move(memory), Layer::Memory)
      .add_layer(std::make_unique<FakeLayer>(FakeLayer::Mode::Miss, module, Layer::FileSystem, &calls, "fs"),
                 Layer::FileSystem)
      .add_layer(std::make_unique<FakeLayer>(FakeLayer::Mode::Hit, module, Layer::S3, &calls, "s3"), Layer::S3);
  auto key = module_cache_key("app", "h", "o", "p", "v", "t", "");
  auto found = mh_test::run(cache.get_module(key, "app"));
  ASSERT_TRUE(found) << found.error().full_display();
  EXPECT_EQ(found->layer, Layer::S3);
  EXPECT_EQ(found->module, module);
  // The memory layer does not write to this list, so only the two scripted layers appear, in the
  // order they were added.
  EXPECT_EQ(calls, (std::vector<std::string>{"fs:get", "s3:get"}));
  std::vector<std::string> debug;
  for (const auto& ev : logs.sink->with_target("kelv_module_host::layers::layered_cache")) debug.push_back(ev.message);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Layered-Cache => Missed a layer counter 2 get_module"), debug.end());
  // Layers are counted from zero in this message: memory is 0, the file system 1 and S3 2.
  EXPECT_NE(
      std::find(debug.begin(), debug.end(), "Layered-Cache => Founder in layer 2 moving to memory layer get_module"),
      debug.end());

  // The S3 layer would answer again if asked, so the unchanged call count is what proves that
  // memory gave this answer.
  auto again = mh_test::run(cache.get_module(key, "app"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->layer, Layer::S3);  // the memory layer keeps the producing kind
  EXPECT_EQ(calls.size(), 2u);         // answered by memory alone
  EXPECT_TRUE(mem->lookup(*key));
}

// The three scripted layers miss, fail and hit in that order, so one cache shows how each outcome
// affects the layers after it.
TEST(LayeredCache, MissesFailuresStoresAndDeletes) {
  auto e = engine();
  auto module = prepared(e);
  std::vector<std::string> calls;
  LayeredCache cache(e);
  cache.add_layer(std::make_unique<FakeLayer>(FakeLayer::Mode::Miss, module, Layer::Memory, &calls, "m"), Layer::Memory)
      .add_layer(std::make_unique<FakeLayer>(FakeLayer::Mode::Fail, module, Layer::FileSystem, &calls, "fs"),
                 Layer::FileSystem)
      .add_layer(std::make_unique<FakeLayer>(FakeLayer::Mode::Hit, module, Layer::S3, &calls, "s3"), Layer::S3);
  auto key = module_cache_key("app", "h", "o", "p", "v", "t", "");
  auto failed = mh_test::run(cache.get_module(key, "app"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "layer down");
  EXPECT_EQ(calls, (std::vector<std::string>{"m:get", "fs:get"}));  // S3 never asked

  // With a single layer that misses, the lookup runs out of layers and the error names the full
  // key. This cache writes to the same call list, which is why the list is cleared before the next
  // checks.
  LayeredCache misses(e);
  misses.add_layer(std::make_unique<FakeLayer>(FakeLayer::Mode::Miss, module, Layer::Memory, &calls, "m"),
                   Layer::Memory);
  auto miss = mh_test::run(misses.get_module(key, "app"));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().display(), *key + " does not exists in cache");

  calls.clear();
  // A store is addressed to one kind of layer. No Azure layer was added, so the call fails instead
  // of falling back to another layer.
  auto missing = mh_test::run(cache.store_module(key, "app", mh_test::package_of({}), Layer::Azure));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ModuleHostErrorCode::CacheLayerIsMissing);
  EXPECT_TRUE(mh_test::run(cache.store_module(key, "app", mh_test::package_of({}), Layer::S3)));
  EXPECT_TRUE(mh_test::run(cache.store_module_bytes(key, "app", mh_test::package_of({}), Layer::FileSystem)));
  // Only the named layer is called each time. store_module ends in cache_module_bytes, whereas
  // store_module_bytes ends in cache_package_bytes, which keeps the package as it is.
  EXPECT_EQ(calls, (std::vector<std::string>{"s3:cache_module_bytes", "fs:cache_package_bytes"}));
  calls.clear();
  mh_test::run(cache.delete_module(key, "app"));
  // A delete goes to every layer even though the file system layer fails in the middle. Stopping
  // there would leave the module in S3, from where a later lookup could bring it back.
  EXPECT_EQ(calls, (std::vector<std::string>{"m:delete", "fs:delete", "s3:delete"}));
}

TEST(MemoryLayer, IdleExpiryCapacityPackageKeysAndFiles) {
  auto e = engine();
  auto module = prepared(e);
  MemoryCacheLayer layer(e, MemoryCacheSettings{.capacity = 3, .time_to_idle = std::chrono::minutes(5)});
  auto t = MemoryCacheLayer::Clock::now();
  // The clock reads t by reference, so adding to t below moves time for the layer without any
  // waiting.
  layer.set_clock([&] { return t; });
  layer.insert("a", {module, Layer::Memory});
  for (int i = 0; i < 4; ++i) {
    t += std::chrono::minutes(1);
    EXPECT_TRUE(layer.lookup("a")) << i;  // read every minute: stays
  }
  // The last read was at minute 4 and the clock now stands at minute 9. An idle time of exactly
  // five minutes already counts as expired.
  t += std::chrono::minutes(5);
  EXPECT_FALSE(layer.lookup("a"));  // idle for five minutes: gone
  // Ten inserts into a capacity of three leave three entries as soon as the loop ends. The newest
  // key is still there and the oldest has been evicted.
  for (int i = 0; i < 10; ++i) layer.insert("k" + std::to_string(i), {module, Layer::Memory});
  EXPECT_EQ(layer.size(), 3u);
  EXPECT_TRUE(layer.lookup("k9"));
  EXPECT_FALSE(layer.lookup("k0"));

  auto key = module_cache_key("app", "h", "o", "p", "v", "t", "9");
  ASSERT_TRUE(mh_test::run(
      layer.cache_package_bytes(key, "app", mh_test::package_of(mh_test::minimal_module()), Layer::Memory)));
  // Package bytes are kept under package_key, apart from the module key, so a module lookup does
  // not find them. The delete below takes the plain key and still has to clear the package entry.
  EXPECT_FALSE(mh_test::run(layer.get_module(key, "app")));
  EXPECT_TRUE(layer.lookup(package_key(*key)));
  ASSERT_TRUE(mh_test::run(layer.delete_module(key, "app")));
  EXPECT_FALSE(layer.lookup(package_key(*key)));
  EXPECT_TRUE(mh_test::run(layer.delete_module(key, "app")));  // nothing there: still fine
  auto file = mh_test::run(layer.get_file("x.bin"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "No support for using the memory cache for non wasm files. filename: x.bin");
}

TEST(MemoryLayer, LimitsComeFromThePackageNotFromTheModule) {
  auto e = engine();
  MemoryCacheLayer layer(e, {});
  // The wasm itself is the minimal module, so the limits and the URL list found later can only
  // have come from the package fields. The memory limit is text in the package and becomes a
  // number on the module.
  auto package = mh_test::package_of(mh_test::minimal_module());
  package.scaling = kelv::file::V1Scaling{.max_memory = "131072", .max_cpu = 500};
  package.capabilities = kelv::file::V1Capabilities{{"https://a.org/*"}};
  auto key = module_cache_key("app", "h", "o", "p", "v", "t", "9");
  // Unlike cache_package_bytes, this call makes a loaded module available under the module key, so
  // the lookup that follows hits.
  ASSERT_TRUE(mh_test::run(layer.cache_module_bytes(key, "app", package, Layer::Memory)));
  auto found = mh_test::run(layer.get_module(key, "app"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->layer, Layer::Memory);
  EXPECT_EQ(found->module->max_memory, 131072u);
  EXPECT_EQ(found->module->max_cpu, 500);
  EXPECT_EQ(found->module->allowed_outgoing_urls, (std::vector<std::string>{"https://a.org/*"}));
}

// Gives each test a new directory and removes it afterwards. mkdtemp replaces the X characters in
// the array itself, so the template cannot be a constant string.
class FileLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelv-mh-files-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(FileLayerTest, PackageIsCompiledOnceThenServedFromTheModuleFile) {
  auto e = engine();
  FileCacheLayer layer(dir, e);
  auto key = module_cache_key("app", "h", "org", "proj", "1.0", "x86_64-unknown-linux-gnu", "");
  // An empty directory is a plain miss, which LayeredCache may pass on to the next layer, and not
  // an I/O error.
  EXPECT_EQ(mh_test::run(layer.get_module(key, "app")).error().code(), ModuleHostErrorCode::CacheMiss);
  ASSERT_TRUE(mh_test::run(
      layer.cache_package_bytes(key, "app", mh_test::package_of(mh_test::minimal_module()), Layer::FileSystem)));
  EXPECT_TRUE(fs::exists(dir + "/org/proj/app/h.kelvapplication"));
  auto found = mh_test::run(layer.get_module(key, "app"));
  ASSERT_TRUE(found) << found.error().full_display();
  EXPECT_EQ(found->layer, Layer::FileSystem);
  // The compiled form depends on version and target, so its path puts 1.0 and the target triple in
  // front of org/proj/app. The package path has neither.
  const std::string module_file = dir + "/1.0/x86_64-unknown-linux-gnu/org/proj/app/h.kelvapplication";
  auto compiled = kelv::file::KelvApplication::from_file(module_file);
  ASSERT_TRUE(compiled);
  EXPECT_TRUE(wasm::is_artefact(compiled->compiled_application));
  EXPECT_EQ(compiled->target_triple, kelv::file::TargetTriple::host());
  // An equal write time after another lookup shows that the module file was read and not written
  // anew.
  const auto stamp = fs::last_write_time(module_file);
  ASSERT_TRUE(mh_test::run(layer.get_module(key, "app")));
  EXPECT_EQ(fs::last_write_time(module_file), stamp);  // not compiled again

  // A damaged module file is refused and rebuilt from the package, not served.
  {
    // Opening for both reading and writing keeps the existing content, so a single byte near the
    // end changes and the length stays the same. The damage can then only be noticed by checking
    // the content.
    std::fstream f(module_file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-3, std::ios::end);
    f.put('\x55');
  }
  auto rebuilt = mh_test::run(layer.get_module(key, "app"));
  ASSERT_TRUE(rebuilt) << rebuilt.error().full_display();
  // The file must be readable again as well. Serving a rebuilt module without replacing the
  // damaged file would mean compiling on every lookup.
  EXPECT_TRUE(kelv::file::KelvApplication::from_file(module_file));

  // Delete removes both files and the directories they leave empty, never the cache directory.
  ASSERT_TRUE(mh_test::run(layer.delete_module(key, "app")));
  EXPECT_FALSE(fs::exists(dir + "/org"));
  // On the module side the clean-up stops at the version and target directories, which stay even
  // when empty.
  EXPECT_TRUE(fs::exists(dir + "/1.0/x86_64-unknown-linux-gnu"));
  EXPECT_TRUE(mh_test::run(layer.delete_module(key, "app")));
}

TEST_F(FileLayerTest, BadFilesTraversalAndPlainFiles) {
  auto e = engine();
  FileCacheLayer layer(dir, e);
  // The last key part is 9 here, and the package is looked for below a directory of that name. In
  // the test above that part is empty and the package path starts at org.
  auto key = module_cache_key("app", "h", "o", "p", "v", "t", "9");
  fs::create_directories(dir + "/9/o/p/app");
  std::ofstream(dir + "/9/o/p/app/h.kelvapplication") << "not a package";
  auto bad = mh_test::run(layer.get_module(key, "app"));
  ASSERT_FALSE(bad);
  // A package that exists but cannot be read is reported as UnableToAdd. Reporting a miss would
  // hide the damaged file.
  EXPECT_EQ(bad.error().code(), ModuleHostErrorCode::UnableToAdd);
  EXPECT_FALSE(fs::exists(dir + "/v"));  // nothing written

  // The key is written by hand to contain parent steps. Below the cache directory, v/t followed by
  // three of them ends one level above it, so the path would leave the cache and must be refused.
  auto evil = std::make_shared<const std::string>("v/t/../../../etc/x.kelvapplication");
  auto refused = mh_test::run(layer.get_module(evil, "app"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ModuleHostErrorCode::IoError);
  EXPECT_FALSE(mh_test::run(layer.store_file("../escape", {1}, false)));

  // The folder a does not exist yet, so storing has to create the parent directories of a nested
  // name.
  ASSERT_TRUE(mh_test::run(layer.store_file("a/b.bin", {1, 2, 3}, false)));
  EXPECT_EQ(mh_test::run(layer.get_file("a/b.bin")).value(), (std::vector<std::uint8_t>{1, 2, 3}));
  // A missing plain file is an I/O error, in contrast to the CacheMiss that a missing module
  // gives.
  EXPECT_EQ(mh_test::run(layer.get_file("missing")).error().code(), ModuleHostErrorCode::IoError);
}

// Deploys store and remove modules while requests look them up, with no lock around the cache:
// every operation must complete on its own, and a stored module must be found afterwards.
TEST_F(FileLayerTest, ConcurrentStoresLookupsAndRemovals) {
  auto e = engine();
  LayeredCache cache(e);
  cache.add_layer(std::make_unique<MemoryCacheLayer>(e, MemoryCacheSettings{}), Layer::Memory)
      .add_layer(std::make_unique<FileCacheLayer>(dir, e), Layer::FileSystem);
  // Compiled once before the threads start, so the loops store an artefact that is ready and spend
  // their time in the cache.
  auto compiled = mh_test::package_of(precompile_artefact(e, mh_test::minimal_module()).value());
  auto shared = module_cache_key("app", "shared", "org", "proj", "1.0", "t", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run. The
    // rest is captured by reference, which holds because all threads are joined before these
    // variables go away.
    threads.emplace_back([&, t] {
      // No other thread uses this key, app0 to app3 with one for each thread, so a lookup right
      // after the store has to succeed whatever the others do.
      auto own = module_cache_key("app" + std::to_string(t), "h", "org", "proj", "1.0", "t", "");
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(mh_test::run(cache.store_module(own, "app", compiled, Layer::FileSystem)));
        auto found = mh_test::run(cache.get_module(own, "app"));
        EXPECT_TRUE(found) << found.error().full_display();
        // The shared key is written and removed by every thread at once; each call just ends.
        (void)mh_test::run(cache.store_module(shared, "app", compiled, Layer::FileSystem));
        (void)mh_test::run(cache.get_module(shared, "app"));
        mh_test::run(cache.delete_module(own, "app"));
        mh_test::run(cache.delete_module(shared, "app"));
      }
    });
  }
  for (auto& th : threads) th.join();
  // With the threads gone nothing can remove the shared key any more. Storing and finding it now
  // shows that the races left no state behind that blocks the key.
  ASSERT_TRUE(mh_test::run(cache.store_module(shared, "app", compiled, Layer::FileSystem)));
  EXPECT_TRUE(mh_test::run(cache.get_module(shared, "app")));
}

}  // namespace
