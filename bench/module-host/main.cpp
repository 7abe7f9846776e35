// Module host benchmark: the time to get a module from the memory and file-system layers (hits),
// to create a store, and to instantiate and run the minimal handler through the module host, each
// as a ratio to a bare engine instantiate + run of the same module in the same run.
// The bare engine builds its WASI linker once, as the module host does per loaded module.
// Target: instantiate + run through the module host adds at most 10% to the bare engine.
//
// The machine may be loaded and its load may change within a run, so times are the thread's CPU
// time, the two are measured in alternating batches and the ratio is the median of the batches'
// ratios. Each line also shows
// the allocations one operation makes (counted by this program's operator new).
//
// Where the build has bench/component's minimal HTTP handler component, the same comparison for
// a fresh instance of it handling one request.
//
//   bench_module_host [--profile bare|hosted]   (--profile: only that loop, for a profiler)
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "kelv-module-host/cache.h"
#include "kelv-module-host/store.h"
#include "wasm/component/http.h"
#include "wasm/component/wasi.h"
#include "wasm/linker.h"
#include "wasm/wasi_p1.h"

namespace {
long g_allocations = 0;  // the benchmark runs on one thread
}  // namespace

void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, so free is its pair (GCC cannot see that).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace kelv::module_host;

// (module (memory (export "memory") 1) (func (export "_start")))
const std::vector<std::uint8_t> kMinimal = {
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01,
    0x00, 0x05, 0x03, 0x01, 0x00, 0x01, 0x07, 0x13, 0x02, 0x06, 'm',  'e',  'm',  'o',  'r',  'y',  0x02,
    0x00, 0x06, '_',  's',  't',  'a',  'r',  't',  0x00, 0x00, 0x0a, 0x04, 0x01, 0x02, 0x00, 0x0b};

// Microseconds of this thread's CPU time: on a loaded machine the wall clock also counts the
// time the thread waited for a CPU.
double cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Microseconds per operation of one batch of `n`.
template <class F>
double batch(int n, F&& f) {
  const double t = cpu_us();
  for (int i = 0; i < n; ++i) f();
  return (cpu_us() - t) / n;
}

// Best of five batches, in microseconds per operation.
template <class F>
double per_op(int n, F&& f) {
  double best = 1e30;
  for (int r = 0; r < 5; ++r) best = std::min(best, batch(n, f));
  return best;
}

template <class F>
long allocations(F&& f) {
  const long before = g_allocations;
  f();
  return g_allocations - before;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

// The bare engine and the module host in alternating batches (both see the same load): the best
// batch of each and the median of the batches' ratios.
struct Compared {
  double bare = 0, hosted = 0, ratio = 0;
  std::vector<double> ratios;
};

template <class Bare, class Hosted>
Compared compare(int n, Bare&& bare_op, Hosted&& hosted_op) {
  Compared c;
  c.bare = c.hosted = 1e30;
  for (int r = 0; r < 15; ++r) {
    const double b = batch(n, bare_op), h = batch(n, hosted_op);
    c.bare = std::min(c.bare, b);
    c.hosted = std::min(c.hosted, h);
    c.ratios.push_back(h / b);
  }
  c.ratio = median(c.ratios);
  return c;
}

std::vector<std::uint8_t> read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string profile = argc == 3 && std::string(argv[1]) == "--profile" ? argv[2] : "";
  auto engine = create_engine_handle().value();
  auto compiled = wasm::compile_module(kMinimal).value();
  const int n = 2000;

  wasm::Linker linker;
  wasm::add_wasi_p1(linker, std::make_shared<wasm::WasiP1Config>());
  const auto bare_op = [&] {
    wasm::Store store;
    auto inst = linker.instantiate(store, compiled).value();
    wasm::call(store, inst->export_func("_start"), {});
  };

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
  const auto store_op = [&] {
    create_store(engine, app, {}, {}, nullptr, std::nullopt, settings, std::nullopt, std::nullopt).value();
  };
  const auto hosted_op = [&] {
    auto store = create_store(engine, app, {}, {}, nullptr, std::nullopt, settings, std::nullopt, std::nullopt).value();
    auto inst = instantiate(*store, *module).value();
    run_command(*store, *inst);
  };
  if (!profile.empty()) {
    for (int i = 0; i < 3'000'000; ++i) profile == "bare" ? bare_op() : hosted_op();
    std::filesystem::remove_all(dir);
    return 0;
  }
  const double bare_store = per_op(n, [] { wasm::Store store; });
  const double store_only = per_op(n, store_op);
  const Compared core = compare(n, bare_op, hosted_op);
  const double bare = core.bare, hosted = core.hosted, ratio = core.ratio;
  auto& ratios = core.ratios;

#ifdef KELV_BENCH_COMPONENT
  // The minimal HTTP handler component (bench/component), one request each way: the bare engine
  // with WASI and wasi:http contexts of its own, and the module host's store and component binding.
  const auto component_bytes = read_bytes(KELV_BENCH_COMPONENT);
  kelv::file::KelvApplication component_package;
  component_package.name = "hello";
  component_package.compiled_application = precompile_artefact(engine, component_bytes).value();
  auto component_key =
      module_cache_key("hello", "h", "org", "proj", "1.0", "x86_64-unknown-linux-gnu", "wasm32-wasip2-wasm");
  run(io, memory_only.store_module(component_key, "hello", component_package, Layer::Memory)).value();
  auto component = run(io, memory_only.get_module(component_key, "hello")).value().module;
  const auto request = [] {
    wasm::component::HttpRequest r;
    r.authority = "127.0.0.1";
    r.path_with_query = "/";
    return r;
  };
  const auto answered = [](const wasm::component::HttpOutcome& out) {
    if (out.kind != wasm::component::HttpOutcome::Kind::Response || out.response.status != 200) std::abort();
  };
  const auto bare_component_op = [&] {
    wasm::Store store;
    auto data = wasm::component::wasi_host_data({});
    data.merge(wasm::component::http_host_data({}));
    auto inst = component->component_pre->instantiate(store, std::move(data)).value();
    answered(wasm::component::handle_http(*inst, request()));
  };
  const auto hosted_component_op = [&] {
    auto store = create_store(engine, app, {}, {}, nullptr, std::nullopt, settings, std::nullopt, std::nullopt).value();
    auto inst = instantiate_component(*store, *component).value();
    answered(wasm::component::handle_http(*inst, request()));
  };
  const Compared components = compare(n / 4, bare_component_op, hosted_component_op);
#endif
  std::filesystem::remove_all(dir);

  std::printf("                                    best     /bare  allocations\n");
  std::printf("bare engine instantiate + run   %8.2f us   1.00   %ld\n", bare, allocations(bare_op));
  std::printf("bare engine store               %8.2f us   %.2f   %ld\n", bare_store, bare_store / bare,
              allocations([] { wasm::Store store; }));
  std::printf("memory layer hit                %8.2f us   %.2f\n", memory_hit, memory_hit / bare);
  std::printf("file-system layer hit           %8.2f us   %.2f\n", file_hit, file_hit / bare);
  std::printf("create_store                    %8.2f us   %.2f   %ld\n", store_only, store_only / bare,
              allocations(store_op));
  std::printf("module host instantiate + run   %8.2f us   %.2f   %ld\n", hosted, hosted / bare, allocations(hosted_op));
  std::printf("through the host / bare: median %.3f of %zu alternating batches (range %.3f-%.3f; target <= 1.10) %s\n",
              ratio, ratios.size(), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), ratio <= 1.10 ? "met" : "NOT met");
#ifdef KELV_BENCH_COMPONENT
  std::printf("component, bare engine instantiate + request   %8.2f us   %ld\n", components.bare,
              allocations(bare_component_op));
  std::printf("component, module host instantiate + request   %8.2f us   %ld\n", components.hosted,
              allocations(hosted_component_op));
  std::printf("component through the host / bare: median %.3f (range %.3f-%.3f)\n", components.ratio,
              *std::min_element(components.ratios.begin(), components.ratios.end()),
              *std::max_element(components.ratios.begin(), components.ratios.end()));
#endif
  return 0;
}
