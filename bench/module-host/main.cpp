// Module host benchmark: the time to get a module from the memory and file-system layers (hits),
// to create a store, and to instantiate and run the minimal handler through the module host, each
// as a ratio to a bare engine instantiate + run of the same module in the same run.
// The bare engine builds its WASI linker once, as the module host does per loaded module.
// Target: instantiate + run through the module host adds at most 10% to the bare engine.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "kelv-module-host/cache.h"
#include "kelv-module-host/store.h"
#include "wasm/linker.h"
#include "wasm/wasi_p1.h"

namespace {

using namespace kelv::module_host;
using Clock = std::chrono::steady_clock;

// (module (memory (export "memory") 1) (func (export "_start")))
const std::vector<std::uint8_t> kMinimal = {
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01,
    0x00, 0x05, 0x03, 0x01, 0x00, 0x01, 0x07, 0x13, 0x02, 0x06, 'm',  'e',  'm',  'o',  'r',  'y',  0x02,
    0x00, 0x06, '_',  's',  't',  'a',  'r',  't',  0x00, 0x00, 0x0a, 0x04, 0x01, 0x02, 0x00, 0x0b};

template <class F>
double per_op(int n, F&& f) {
  // Best of five batches, in microseconds per operation.
  double best = 1e30;
  for (int r = 0; r < 5; ++r) {
    auto t = Clock::now();
    for (int i = 0; i < n; ++i) f();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t).count() / n);
  }
  return best;
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

}  // namespace

int main() {
  auto engine = create_engine_handle().value();
  auto compiled = wasm::compile_module(kMinimal).value();
  const int n = 2000;

  wasm::Linker linker;
  wasm::add_wasi_p1(linker, std::make_shared<wasm::WasiP1Config>());
  const double bare = per_op(n, [&] {
    wasm::Store store;
    auto inst = linker.instantiate(store, compiled).value();
    wasm::call(store, inst->export_func("_start"), {});
  });

  char tmpl[] = "/tmp/kelv-bench-mh-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  boost::asio::io_context io;
  auto key = module_cache_key("app", "h", "org", "proj", "1.0", "x86_64-unknown-linux-gnu", "wasm32-wasip2-wasm");
  kelv::file::KelvApplication package;
  package.name = "app";
  package.compiled_application = precompile_artefact(engine, kMinimal).value();

  LayeredCache memory_only(engine);
  memory_only.add_layer(std::make_unique<MemoryCacheLayer>(engine, MemoryCacheSettings{}), Layer::Memory);
  run(io, memory_only.store_module(key, "app", package, Layer::Memory)).value();
  const double memory_hit = per_op(n, [&] { run(io, memory_only.get_module(key, "app")).value(); });

  FileCacheLayer files(dir, engine);
  run(io, files.cache_module_bytes(key, "app", package, Layer::FileSystem)).value();
  const double file_hit = per_op(n / 10, [&] { run(io, files.get_module(key, "app")).value(); });

  auto module = run(io, memory_only.get_module(key, "app")).value().module;
  const auto app = kelv::runtime_conf::AppId::create("eu", "org", "proj", "app", "p", "1.0.0", "h").value();
  StoreSettings settings{.region = "eu"};
  const double store_only = per_op(n, [&] {
    create_store(engine, app, {}, {}, nullptr, std::nullopt, settings, std::nullopt, std::nullopt).value();
  });
  const double hosted = per_op(n, [&] {
    auto store = create_store(engine, app, {}, {}, nullptr, std::nullopt, settings, std::nullopt, std::nullopt).value();
    auto inst = instantiate(*store, *module).value();
    run_command(*store, *inst);
  });
  std::filesystem::remove_all(dir);

  std::printf("bare engine instantiate + run   %8.2f us   1.00\n", bare);
  std::printf("memory layer hit                %8.2f us   %.2f\n", memory_hit, memory_hit / bare);
  std::printf("file-system layer hit           %8.2f us   %.2f\n", file_hit, file_hit / bare);
  std::printf("create_store                    %8.2f us   %.2f\n", store_only, store_only / bare);
  std::printf("module host instantiate + run   %8.2f us   %.2f  (target <= 1.10) %s\n", hosted, hosted / bare,
              hosted / bare <= 1.10 ? "met" : "NOT met");
  return 0;
}
