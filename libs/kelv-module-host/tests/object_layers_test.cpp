/*
 * Runs the object storage cache layers against local S3 and Azure emulators, first one at a time
 * and then as part of a four-layer cache. A layer keeps two objects for a module, the compiled
 * build under the cache key and the package under the package key, and get_module falls back from
 * the first to the second. The tests follow a module through miss, store, compile, damage and
 * delete. Each test gets its own fixture, with the emulators started as members and the storages
 * connected to them in SetUp.
 */
#include <gtest/gtest.h>

#include "objstore/testing/emulator.h"

namespace emu = objstore::testing;
#include "kelv-module-host/cache.h"
#include "kelv-module-host/store.h"
#include "kelv-package/storage.h"
#include "test_support.h"

namespace {

using namespace kelv::module_host;
using kelv::package::AzureStorage;
using kelv::package::S3Storage;

std::string text_of(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

class ObjectLayers : public ::testing::Test {
 protected:
  // In both argument strings {0} is the port and {1} the data directory. The bucket is created by
  // s3rver's own option, while the Azure container has to be created by a request in SetUp.
  emu::Emulator s3rver{"s3rver", "-d {1} -a 127.0.0.1 -p {0} -s --configure-bucket kelv-bucket"};
  emu::Emulator azurite{"azurite-blob",
                        "--blobHost 127.0.0.1 --blobPort {0} --location {1} --silent --skipApiVersionCheck"};
  emu::Client c;
  EngineHandle engine = create_engine_handle().value();
  std::shared_ptr<S3Storage> s3;
  std::shared_ptr<AzureStorage> azure;

  void SetUp() override {
    // The emulators are separate processes, so requests may be sent only once their ports accept
    // connections.
    ASSERT_TRUE(emu::wait_for_port(s3rver.port));
    ASSERT_TRUE(emu::wait_for_port(azurite.port));
    s3 = std::make_shared<S3Storage>(c.http, "kelv-bucket", "us-east-1",
                                     fmt::format("http://127.0.0.1:{}", s3rver.port), "S3RVER", "S3RVER");
    objstore::AzureConfig cfg{.account = "devstoreaccount1",
                              .access_key = emu::kAzuriteKey,
                              .container = "kelv",
                              .endpoint = fmt::format("http://127.0.0.1:{}/devstoreaccount1", azurite.port)};
    // Must come before the first use of the Azure storage, since a blob cannot be stored in a
    // container that does not exist.
    ASSERT_TRUE(c.wait(objstore::AzureBlob(c.http, cfg).create_container()));
    azure = std::make_shared<AzureStorage>(c.http, cfg);
  }
};

TEST_F(ObjectLayers, PackageAloneIsCompiledStoredAndServedByEachStorage) {
  // The same steps run for both storages, with h1 and h2 as hashes to keep their keys apart.
  for (bool use_s3 : {true, false}) {
    SCOPED_TRACE(use_s3 ? "S3" : "Azure");
    ObjectCacheLayer layer = use_s3 ? ObjectCacheLayer(std::shared_ptr<const S3Storage>(s3), engine)
                                    : ObjectCacheLayer(std::shared_ptr<const AzureStorage>(azure), engine);
    const Layer kind = use_s3 ? Layer::S3 : Layer::Azure;
    auto key = module_cache_key("app", use_s3 ? "h1" : "h2", "org", "proj", "1.0", "x86_64-unknown-linux-gnu",
                                "wasm32-wasip2-wasm");

    // Neither object: a miss, so that later layers are asked.
    auto miss = c.wait(layer.get_module(key, "app"));
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().code(), ModuleHostErrorCode::CacheMiss) << miss.error().full_display();

    auto package = mh_test::package_of(mh_test::minimal_module());
    package.scaling = kelv::file::V1Scaling{.max_memory = "65536"};
    // Stores the package alone. The get_module that follows must therefore compile it, and
    // get_file on the cache key then shows that the build was stored as well.
    ASSERT_TRUE(c.wait(layer.cache_package_bytes(key, "app", package, kind)));
    auto found = c.wait(layer.get_module(key, "app"));
    ASSERT_TRUE(found) << found.error().full_display();
    EXPECT_EQ(found->layer, kind);
    // The limit is text in the package's scaling record and a number in the loaded module.
    EXPECT_EQ(found->module->max_memory, 65536u);
    auto compiled = c.wait(layer.get_file(*key));
    ASSERT_TRUE(compiled) << compiled.error().full_display();
    // The stored build is again a package, with the compiled artefact in place of the WebAssembly
    // bytes and the host as its target.
    auto compiled_package = kelv::file::KelvApplication::from_bytes(*compiled);
    ASSERT_TRUE(compiled_package);
    EXPECT_TRUE(wasm::is_artefact(compiled_package->compiled_application));
    EXPECT_EQ(compiled_package->target_triple, kelv::file::TargetTriple::host());

    // A damaged compiled package is rebuilt from the package, not served.
    auto damaged = *compiled;
    // An XOR with a nonzero value is sure to change the byte while the size stays the same, so the
    // damage cannot be noticed by length.
    damaged[damaged.size() - 2] ^= 0x33;
    ASSERT_TRUE(c.wait(layer.store_file(*key, damaged, false)));
    auto rebuilt = c.wait(layer.get_module(key, "app"));
    ASSERT_TRUE(rebuilt) << rebuilt.error().full_display();
    // The object under the cache key must have been replaced too; otherwise each later lookup
    // would have to rebuild it.
    EXPECT_NE(text_of(c.wait(layer.get_file(*key)).value()), text_of(damaged));

    // Delete removes both, and a second delete still reaches the package key.
    ASSERT_TRUE(c.wait(layer.delete_module(key, "app")));
    // A miss proves that both objects are gone: had the package been left, get_module would have
    // compiled it again.
    EXPECT_EQ(c.wait(layer.get_module(key, "app")).error().code(), ModuleHostErrorCode::CacheMiss);
    ASSERT_TRUE(c.wait(layer.cache_package_bytes(key, "app", package, kind)));
    (void)c.wait(layer.delete_module(key, "app"));  // compiled one missing: Azure reports it
    EXPECT_EQ(c.wait(layer.get_module(key, "app")).error().code(), ModuleHostErrorCode::CacheMiss);

    // A package object that is not a package: UnableToAdd, nothing stored under the key.
    ASSERT_TRUE(c.wait(layer.store_file(package_key(*key), {1, 2, 3}, false)));
    auto bad = c.wait(layer.get_module(key, "app"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), ModuleHostErrorCode::UnableToAdd);
    EXPECT_FALSE(c.wait(layer.get_file(*key)));
  }
}

TEST_F(ObjectLayers, LayeredCacheFindsEachLayerAndCopiesIntoMemory) {
  char tmpl[] = "/tmp/kelv-mh-layers-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  LayeredCache cache(engine);
  auto memory = std::make_unique<MemoryCacheLayer>(engine, MemoryCacheSettings{});
  // The raw pointer is taken before ownership moves into the cache. It stays valid as long as the
  // cache keeps the layer, and lets the test look into memory without going through the other
  // layers.
  auto* mem = memory.get();
  cache.add_layer(std::move(memory), Layer::Memory)
      .add_layer(std::make_unique<FileCacheLayer>(dir, engine), Layer::FileSystem)
      .add_layer(std::make_unique<ObjectCacheLayer>(std::shared_ptr<const S3Storage>(s3), engine), Layer::S3)
      .add_layer(std::make_unique<ObjectCacheLayer>(std::shared_ptr<const AzureStorage>(azure), engine), Layer::Azure);
  int n = 0;
  // Each round deploys to one layer and then looks the module up through the whole cache, so the
  // layers without it must miss and pass the request on.
  for (Layer deploy : {Layer::Memory, Layer::FileSystem, Layer::S3, Layer::Azure}) {
    SCOPED_TRACE(std::string(kelv::runtime_conf::display_text(deploy)));
    auto key = module_cache_key("app", "hash" + std::to_string(n++), "org", "proj", "1.0", "x86_64-unknown-linux-gnu",
                                "wasm32-wasip2-wasm");
    // Core module and command component alternate over the layers.
    auto component = mh_test::c_command();
    // n was already incremented for the key, so it is 1 for Memory (core module), 2 for FileSystem
    // (component), 3 for S3 and 4 for Azure. Without the tools for the component, all four use the
    // core module.
    const bool use_component = (n % 2 == 0) && !component.empty();
    auto package = mh_test::package_of(use_component ? component : mh_test::env_printer());
    // The deploy: the package, then the build compiled by the endpoint.
    ASSERT_TRUE(c.wait(cache.store_module_bytes(key, "app", package, deploy)));
    // The package was stored above with its plain WebAssembly bytes. Only now does the compiled
    // artefact take their place, for the second store.
    auto compiled = precompile_artefact(engine, package.compiled_application);
    ASSERT_TRUE(compiled);
    package.compiled_application = *compiled;
    ASSERT_TRUE(c.wait(cache.store_module(key, "app", package, deploy)));
    auto found = c.wait(cache.get_module(key, "app"));
    ASSERT_TRUE(found) << found.error().full_display();
    EXPECT_EQ(found->layer, deploy);
    EXPECT_EQ(found->module->is_component(), use_component);
    if (use_component) {
      auto app = kelv::runtime_conf::AppId::create("eu", "org", "proj", "app", "p", "1.0.0", "h").value();
      auto store =
          create_store(engine, app, {}, {}, nullptr, std::vector<std::string>{}, {}, std::nullopt, std::nullopt)
              .value();
      auto inst = instantiate_component(*store, *found->module);
      ASSERT_TRUE(inst) << inst.error().full_display();
      EXPECT_EQ(run_component_command(*store, **inst).kind, wasm::component::RunOutcome::Kind::Ok);
    }
    auto entry = mem->lookup(*key);
    ASSERT_TRUE(entry);
    // The copy in memory keeps the layer it came from, so a module found in S3 is still reported
    // as S3, not as Memory.
    EXPECT_EQ(entry->layer, deploy);
    c.wait(cache.delete_module(key, "app"));
    // The memory copy must be gone as well as the deployed objects, or it would still answer this
    // lookup.
    EXPECT_EQ(c.wait(cache.get_module(key, "app")).error().code(), ModuleHostErrorCode::CacheMiss);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
