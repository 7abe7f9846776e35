// Requests per second of HTTP components with a fresh instance per request: a JavaScript hello
// component (componentize-js) and a minimal WAT handler, handled by our component runtime and by
// the same components transpiled by jco and served on Node with preview2-shim's HTTP server.
//
//   bench_component [--seconds S] [--connections C]
//
// Three measurements per component:
//   - in-process: one thread creates a store, instantiates the component and drives its
//     incoming-handler, request after request (no network); also the time of instantiation
//     alone (store + instance);
//   - over HTTP: our server (platform/net) with ONE worker thread running the component on each
//     request, and Node (one JavaScript thread) running jco's output, each loaded by the same
//     wrk command (HTTP/1.1 keep-alive, same threads and connections). The ratio ours/jco compares
//     these two, one executing thread each;
//   - for reference, jco with one instance shared by all requests (what `jco serve` does);
//   - in-process against V8: Node calling jco's output of the same component without HTTP, a
//     fresh instance per request and one shared instance, beside our fresh instance + request.
//   - the JavaScript hello's first two requests in a fresh process (ours, and Node's through jco,
//     each after loading the component as its server does before it serves).
// Needs node and wrk on PATH.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "../common/local_tools.h"

#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"
#include "wasm/component/http.h"
#include "wasm/component/wasi.h"
#include "wasm/instance.h"

namespace asio = boost::asio;
namespace wc = wasm::component;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  // One read of the file's size: a character iterator over 11 MB took ~10 ms of a fresh process's
  // load.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max<std::streamoff>(f.tellg(), 0)));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

using bench::free_port;
using bench::run;
using bench::wait_for_port;

struct Load {
  double rps = 0;
  long non_2xx = 0;
  long errors = 0;
};

Load wrk(unsigned short port, int seconds, int connections) {
  auto out = run(fmt::format("wrk -t2 -c{} -d{}s http://127.0.0.1:{}/ 2>&1", connections, seconds, port));
  Load l;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) l.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) l.non_2xx = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Socket errors:.*timeout ([0-9]+))"))) l.errors = std::stol(m[1]);
  return l;
}

// One request on a fresh store and instance.
bool serve_once(const wc::InstancePre& pre, wc::HttpRequest request, std::string* body = nullptr,
                const wasm::StoreConfig& config = {}) {
  wasm::Store store(config);
  auto data = wc::wasi_host_data({});
  data.merge(wc::http_host_data({}));
  auto inst = pre.instantiate(store, std::move(data));
  if (!inst) return false;
  auto out = wc::handle_http(**inst, std::move(request));
  if (out.kind != wc::HttpOutcome::Kind::Response || out.response.status != 200) return false;
  if (body) body->assign(out.response.body.begin(), out.response.body.end());
  return true;
}

wc::HttpRequest hello_request() {
  wc::HttpRequest r;
  r.authority = "127.0.0.1";
  r.path_with_query = "/";
  r.headers = {{"user-agent", "bench"}, {"accept", "*/*"}};
  return r;
}

struct InProcess {
  double instantiate_us = 0;  // store + instance
  double request_us = 0;      // store + instance + handle
  double rps = 0;
  double instantiate_faults = 0;  // minor page faults per instantiation
  double request_faults = 0;      // and per request
  double concurrent_us = 0;       // per request, 16 instances live at once
  double concurrent_faults = 0;
  // Where a whole request's time goes: store + instance, the handler's call, and the teardown
  // of the store and instance (memory slots given back) after the answer is in hand.
  double phase_instance_us = 0, phase_handle_us = 0, phase_teardown_us = 0;
  // One instance handling request after request: the floor a fresh instance's request stands on.
  double shared_request_us = 0;
  double warm_up_us = 0;  // per request, the warm-up's requests (template code, tier-up on the way)
};

long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Requests before the in-process loops measure: the optimising tier takes a function once its
// counters (entries and loop heads) find it hot, on the thread that found it, so a function
// entered once per request gets its code after 2,000 requests; until then the requests run
// template code and pay for the generation. Measured after that, as a route served steadily
// runs (and as V8 is measured, after a warm-up); a fresh process's first requests are measured
// apart.
constexpr int kWarmUpRequests = 3000;

InProcess in_process(const wc::InstancePre& pre, double seconds) {
  InProcess r;
  const auto warm_up = Clock::now();
  for (int i = 0; i < kWarmUpRequests; ++i) {
    if (!serve_once(pre, hello_request())) return r;
  }
  r.warm_up_us = std::chrono::duration<double, std::micro>(Clock::now() - warm_up).count() / kWarmUpRequests;
  // Instantiation alone.
  long n = 0;
  long faults = minor_faults();
  auto start = Clock::now();
  const auto stop_at = start + std::chrono::duration<double>(seconds / 2);
  while (Clock::now() < stop_at) {
    for (int i = 0; i < 16; ++i) {
      wasm::Store store;
      auto data = wc::wasi_host_data({});
      data.merge(wc::http_host_data({}));
      auto inst = pre.instantiate(store, std::move(data));
      if (!inst) return r;
      ++n;
    }
  }
  r.instantiate_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(n);
  r.instantiate_faults = static_cast<double>(minor_faults() - faults) / static_cast<double>(n);
  // Whole requests.
  n = 0;
  faults = minor_faults();
  start = Clock::now();
  const auto stop2 = start + std::chrono::duration<double>(seconds / 2);
  while (Clock::now() < stop2) {
    for (int i = 0; i < 16; ++i) {
      if (!serve_once(pre, hello_request())) return r;
      ++n;
    }
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  r.request_us = us / static_cast<double>(n);
  r.rps = static_cast<double>(n) / (us / 1e6);
  r.request_faults = static_cast<double>(minor_faults() - faults) / static_cast<double>(n);
  // The same requests again, each phase timed on its own.
  n = 0;
  Clock::duration instance{}, handle{}, teardown{};
  const auto stop_phases = Clock::now() + std::chrono::duration<double>(seconds / 2);
  while (Clock::now() < stop_phases) {
    for (int i = 0; i < 16; ++i) {
      const auto t0 = Clock::now();
      auto store = std::make_unique<wasm::Store>();
      auto data = wc::wasi_host_data({});
      data.merge(wc::http_host_data({}));
      auto inst = pre.instantiate(*store, std::move(data));
      if (!inst) return r;
      const auto t1 = Clock::now();
      auto out = wc::handle_http(**inst, hello_request());
      if (out.kind != wc::HttpOutcome::Kind::Response || out.response.status != 200) return r;
      const auto t2 = Clock::now();
      inst->reset();
      store.reset();
      const auto t3 = Clock::now();
      instance += t1 - t0;
      handle += t2 - t1;
      teardown += t3 - t2;
      ++n;
    }
  }
  const auto per = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(n);
  };
  r.phase_instance_us = per(instance);
  r.phase_handle_us = per(handle);
  r.phase_teardown_us = per(teardown);
  {
    wasm::Store store;
    auto data = wc::wasi_host_data({});
    data.merge(wc::http_host_data({}));
    auto inst = pre.instantiate(store, std::move(data));
    if (!inst) return r;
    n = 0;
    start = Clock::now();
    const auto stop_shared = start + std::chrono::duration<double>(seconds / 4);
    while (Clock::now() < stop_shared) {
      for (int i = 0; i < 16; ++i) {
        auto out = wc::handle_http(**inst, hello_request());
        if (out.kind != wc::HttpOutcome::Kind::Response || out.response.status != 200) return r;
        ++n;
      }
    }
    r.shared_request_us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(n);
  }
  // 16 instances live at once (as many requests in flight on a server), each handling one
  // request, then all torn down: the module's memory slots must serve as many at once.
  n = 0;
  faults = minor_faults();
  start = Clock::now();
  const auto stop3 = start + std::chrono::duration<double>(seconds / 2);
  while (Clock::now() < stop3) {
    struct Live {
      wasm::Store store;
      std::unique_ptr<wc::ComponentInstance> inst;
    };
    std::array<Live, 16> live;
    for (auto& l : live) {
      auto data = wc::wasi_host_data({});
      data.merge(wc::http_host_data({}));
      auto inst = pre.instantiate(l.store, std::move(data));
      if (!inst) return r;
      l.inst = std::move(*inst);
    }
    for (auto& l : live) {
      auto out = wc::handle_http(*l.inst, hello_request());
      if (out.kind != wc::HttpOutcome::Kind::Response || out.response.status != 200) return r;
      ++n;
    }
  }
  r.concurrent_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(n);
  r.concurrent_faults = static_cast<double>(minor_faults() - faults) / static_cast<double>(n);
  return r;
}

class ComponentHandler final : public net::http::Handler {
 public:
  explicit ComponentHandler(std::shared_ptr<const wc::InstancePre> pre) : pre_(std::move(pre)) {}
  asio::awaitable<net::http::Response> handle(net::http::Request& req) override { co_return answer(req); }

 private:
  net::http::Response answer(net::http::Request& req) const {
    wc::HttpRequest r;
    r.method = std::move(req.method);
    r.authority = std::move(req.host);
    r.path_with_query = std::move(req.target);
    for (const auto& f : req.headers) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body.assign(req.body.begin(), req.body.end());
    wasm::Store store;
    auto data = wc::wasi_host_data({});
    data.merge(wc::http_host_data({}));
    auto inst = pre_->instantiate(store, std::move(data));
    if (!inst) return net::http::Response::text(500, inst.error().full_display());
    auto out = wc::handle_http(**inst, std::move(r));
    if (out.kind != wc::HttpOutcome::Kind::Response) return net::http::Response::text(500, out.error);
    net::http::Response resp;
    resp.status = out.response.status;
    for (auto& [k, v] : out.response.headers) resp.headers.insert(k, v);
    resp.body.assign(out.response.body.begin(), out.response.body.end());
    return resp;
  }

  std::shared_ptr<const wc::InstancePre> pre_;
};

// V8 running jco's transpiled component in Node's process, without HTTP (`jco_inprocess.mjs`):
// microseconds per request with a fresh instance ("fresh") or one shared instance ("shared"), or
// nothing when node did not run or a request went unanswered.
std::optional<double> jco_in_process(const std::string& name, const std::string& mode, int requests) {
  const std::string entry = fmt::format("{}/js-{}/{}.js", KELV_BENCH_COMPONENT_DIR, name, name);
  const std::string cmd = fmt::format("node {} {} {} {} {} 2>/dev/null", KELV_BENCH_JCO_IN_PROCESS,
                                      KELV_PREVIEW2_SHIM, entry, mode, requests);
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  double us = 0;
  char status[32] = {};
  const int got = std::fscanf(out, "%lf %31s", &us, status);
  ::pclose(out);
  if (got != 2 || std::string(status) != "ok" || us <= 0) return std::nullopt;
  return us;
}

// The first requests of a fresh process, as a fresh runtime meets them: the component read from
// its file and pre-instantiated (what the runtime does when it warms a route's module at
// start-up), then two requests, each on a fresh store and instance. Run in a child process
// (`--first-requests`), so that nothing of an earlier load (translations, machine code, memory
// slots, canonical types) is warm.
struct FirstRequests {
  double load_ms = 0, first_ms = 0, second_ms = 0;
};

int first_requests_child(const wc::Linker& linker, const std::string& file, bool code_on_call) {
  using Ms = std::chrono::duration<double, std::milli>;
  const auto loading = Clock::now();
  auto pre = wc::InstancePre::create(linker, read_file(file));
  if (!pre) {
    fmt::print(stderr, "{}: {}\n", file, pre.error().full_display());
    return 1;
  }
  const double load_ms = Ms(Clock::now() - loading).count();
  // The runtime's stores leave machine code to the engine's background thread (`code_on_call`:
  // the first call generates it, for comparison).
  const wasm::StoreConfig config{.background_code_generation = !code_on_call};
  double ms[2] = {};
  for (double& m : ms) {
    const auto start = Clock::now();
    if (!serve_once(**pre, hello_request(), nullptr, config)) return 1;
    m = Ms(Clock::now() - start).count();
  }
  fmt::print("{} {} {} ok\n", load_ms, ms[0], ms[1]);
  return 0;
}

// Parses what `first_requests_child` or `jco_first.mjs` printed; nothing when it failed.
std::optional<FirstRequests> parse_first_requests(const std::string& out) {
  FirstRequests r;
  char status[32] = {};
  if (std::sscanf(out.c_str(), "%lf %lf %lf %31s", &r.load_ms, &r.first_ms, &r.second_ms, status) != 4 ||
      std::string(status) != "ok")
    return std::nullopt;
  return r;
}

// Each side's first requests in `runs` fresh processes, alternating ours (as the runtime runs
// them, then with code generated by the first call) and Node's; the median of each figure (or
// nothing when a run failed).
struct FirstRequestRuns {
  std::optional<FirstRequests> ours, ours_code_on_call, node;
};
FirstRequestRuns first_requests(const std::string& self, const std::string& name, int runs) {
  const std::string file = fmt::format("{}/{}.wasm", KELV_BENCH_COMPONENT_DIR, name);
  const std::string entry = fmt::format("{}/js-{}/{}.js", KELV_BENCH_COMPONENT_DIR, name, name);
  std::vector<FirstRequests> ours, on_call, node;
  for (int i = 0; i < runs; ++i) {
    if (auto r = parse_first_requests(run(fmt::format("{} --first-requests {} 2>/dev/null", self, file))))
      ours.push_back(*r);
    if (auto r = parse_first_requests(
            run(fmt::format("{} --first-requests {} --code-on-call 1 2>/dev/null", self, file))))
      on_call.push_back(*r);
    if (auto r = parse_first_requests(
            run(fmt::format("node {} {} {} 2>/dev/null", KELV_BENCH_JCO_FIRST, KELV_PREVIEW2_SHIM, entry))))
      node.push_back(*r);
  }
  const auto median = [runs](std::vector<FirstRequests>& v) -> std::optional<FirstRequests> {
    if (v.size() != static_cast<std::size_t>(runs)) return std::nullopt;
    FirstRequests m;
    for (auto field : {&FirstRequests::load_ms, &FirstRequests::first_ms, &FirstRequests::second_ms}) {
      std::vector<double> x;
      for (const auto& r : v) x.push_back(r.*field);
      std::sort(x.begin(), x.end());
      m.*field = x[x.size() / 2];
    }
    return m;
  };
  return {median(ours), median(on_call), median(node)};
}

// Our server with one worker running the component, loaded by wrk.
Load ours_over_http(std::shared_ptr<const wc::InstancePre> pre, int seconds, int connections) {
  auto pool = std::move(net::WorkerPool::create("request-pool", 1).value());
  auto acceptor = std::move(net::WorkerPool::create("kelv-runtime", 1).value());
  auto server = net::http::Server::create(*pool, std::make_shared<ComponentHandler>(std::move(pre)));
  auto bound = server->bind(acceptor->executor(), {asio::ip::make_address("127.0.0.1"), 0});
  if (!bound) return {};
  net::CancelToken token;
  asio::co_spawn(acceptor->executor(), server->run(token), asio::detached);
  auto load = wrk(bound->port(), seconds, connections);
  token.cancel();
  server->close_listener();
  pool->shutdown();
  acceptor->shutdown();
  pool->join();
  acceptor->join();
  return load;
}

// Node serving jco's transpiled component ("fresh": an instance per request), loaded by wrk.
Load jco_over_http(const std::string& name, const std::string& mode, int seconds, int connections) {
  const unsigned short port = free_port();
  const std::string entry = fmt::format("{}/js-{}/{}.js", KELV_BENCH_COMPONENT_DIR, name, name);
  const std::string port_text = std::to_string(port);
  pid_t node = ::fork();
  if (node == 0) {
    std::freopen("/dev/null", "w", stderr);
    ::execlp("node", "node", KELV_BENCH_JCO_SERVER, KELV_PREVIEW2_SHIM, entry.c_str(), port_text.c_str(), mode.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Load load;
  if (wait_for_port(port)) load = wrk(port, seconds, connections);
  ::kill(node, SIGTERM);
  int st;
  ::waitpid(node, &st, 0);
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, connections = 16;
  std::string profile;  // --profile <component>: only the in-process loop, for a profiler
  std::string first_requests_file;  // --first-requests <file>: the child of the first-request runs
  bool code_on_call = false;         // --code-on-call 1: that child generates code on first calls
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::stoi(argv[++i]);
    else if (a == "--connections") connections = std::stoi(argv[++i]);
    else if (a == "--profile") profile = argv[++i];
    else if (a == "--first-requests") first_requests_file = argv[++i];
    else if (a == "--code-on-call") code_on_call = std::string(argv[++i]) != "0";
  }
  wc::Linker linker;
  wc::add_wasi(linker);
  wc::add_wasi_http(linker);
  if (!first_requests_file.empty()) return first_requests_child(linker, first_requests_file, code_on_call);
  if (!profile.empty()) {
    wasm::exec::set_perf_map(true);  // so that perf names the generated code
    auto pre = wc::InstancePre::create(linker, read_file(fmt::format("{}/{}.wasm", KELV_BENCH_COMPONENT_DIR, profile)));
    if (!pre) return 1;
    auto r = in_process(**pre, seconds);
    fmt::print("instantiate {:.1f} us ({:.0f} page faults), request {:.1f} us ({:.0f} page faults), 16 live at once "
               "{:.1f} us per request ({:.0f} page faults)\n",
               r.instantiate_us, r.instantiate_faults, r.request_us, r.request_faults, r.concurrent_us,
               r.concurrent_faults);
    fmt::print("request phases: instance {:.1f} us, handle {:.1f} us, teardown {:.1f} us; one shared instance, "
               "request {:.1f} us; the first {} requests {:.1f} us each\n",
               r.phase_instance_us, r.phase_handle_us, r.phase_teardown_us, r.shared_request_us, kWarmUpRequests,
               r.warm_up_us);
    return 0;
  }

  fmt::print("Component benchmark: fresh instance per request; HTTP runs: wrk -t2 -c{} -d{}s, one executing thread "
             "each side (our server: 1 worker; Node: its JavaScript thread)\n",
             connections, seconds);
  struct Row {
    const char* name;
    const char* file;
    double target;               // ours/jco, fresh instances
    double instantiate_target;  // microseconds, in-process
    double request_target;      // microseconds, fresh instance + request in-process (0: none)
    bool first_requests;        // also the first requests of a fresh process against Node's
  };
  const Row rows[] = {{"minimal (WAT)", "minimal", 3.0, 15.0, 0.0, false},
                      {"JavaScript hello", "hello", 10.0, 200.0, 170.0, true}};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  bool all_met = true;
  for (const auto& row : rows) {
    auto bytes = read_file(fmt::format("{}/{}.wasm", KELV_BENCH_COMPONENT_DIR, row.file));
    const auto t0 = Clock::now();
    auto pre = wc::InstancePre::create(linker, bytes);
    const double pre_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!pre) {
      fmt::print(stderr, "{}: {}\n", row.name, pre.error().full_display());
      return 1;
    }
    std::string body;
    if (!serve_once(**pre, hello_request(), &body) || body != "Hello, world!\n") {
      fmt::print(stderr, "{}: the component did not answer \"Hello, world!\"\n", row.name);
      return 1;
    }
    auto inproc = in_process(**pre, seconds);
    auto ours = ours_over_http(*pre, seconds, connections);
    auto fresh = jco_over_http(row.file, "fresh", seconds, connections);
    auto shared = jco_over_http(row.file, "shared", seconds, connections);
    const double ratio = fresh.rps > 0 ? ours.rps / fresh.rps : 0.0;
    const bool met = ratio >= row.target;
    all_met = all_met && met;
    fmt::print("{}: {} bytes, pre-instantiation {:.1f} ms\n", row.name, bytes.size(), pre_ms);
    fmt::print("  in-process, 1 thread   instantiate {:>9.1f} us   request {:>9.1f} us   {:>9.0f} req/s\n",
               inproc.instantiate_us, inproc.request_us, inproc.rps);
    fmt::print("                         page faults: {:.0f} per instantiation, {:.0f} per request\n",
               inproc.instantiate_faults, inproc.request_faults);
    fmt::print("                         request phases: instance {:.1f} us, handle {:.1f} us, teardown {:.1f} us\n",
               inproc.phase_instance_us, inproc.phase_handle_us, inproc.phase_teardown_us);
    fmt::print("                         one shared instance, request {:.1f} us; the first {} requests (before "
               "the hot functions are optimised) {:.1f} us each\n",
               inproc.shared_request_us, kWarmUpRequests, inproc.warm_up_us);
    fmt::print("  16 live at once        request {:>9.1f} us   ({:.0f} page faults per request)\n", inproc.concurrent_us,
               inproc.concurrent_faults);
    fmt::print("  over HTTP              ours {:>9.0f} req/s   jco fresh {:>9.0f} req/s   (jco shared instance {:.0f} "
               "req/s)\n",
               ours.rps, fresh.rps, shared.rps);
    if (ours.non_2xx + fresh.non_2xx + ours.errors + fresh.errors > 0)
      fmt::print("  (non-2xx ours {} jco {}; timeouts ours {} jco {})\n", ours.non_2xx, fresh.non_2xx, ours.errors,
                 fresh.errors);
    fmt::print("  ratio ours/jco {:.2f} (target >= {:.0f}) {}\n", ratio, row.target, met ? "met" : "NOT met");
    fmt::print("  fresh instance {:.1f} us (target <= {:.0f} us) {}\n", inproc.instantiate_us, row.instantiate_target,
               inproc.instantiate_us <= row.instantiate_target ? "met" : "NOT met");
    // In-process against V8 running jco's output of the same component in the same run.
    const auto jco_fresh_us = jco_in_process(row.file, "fresh", 200);
    const auto jco_shared_us = jco_in_process(row.file, "shared", 2000);
    if (!jco_fresh_us || !jco_shared_us) {
      fmt::print("  in-process against jco: node did not run or did not answer, skipped\n");
      continue;
    }
    fmt::print("  in-process, jco (V8)   fresh instance + request {:>9.1f} us   shared instance, request {:>9.1f} us\n",
               *jco_fresh_us, *jco_shared_us);
    if (row.request_target > 0) {
      fmt::print("  fresh instance + request {:.1f} us (target <= {:.0f} us) {}\n", inproc.request_us,
                 row.request_target, inproc.request_us <= row.request_target ? "met" : "NOT met");
    }
    const double against_shared = inproc.request_us / *jco_shared_us;
    fmt::print("  ours fresh / jco shared instance {:.2f} (target <= 1.0) {}; ours fresh / jco fresh {:.2f}\n",
               against_shared, against_shared <= 1.0 ? "met" : "NOT met", inproc.request_us / *jco_fresh_us);
    if (row.first_requests) {
      constexpr int kRuns = 3;
      const auto [ours_first, on_call, node_first] = first_requests(self, row.file, kRuns);
      if (!ours_first || !on_call || !node_first) {
        fmt::print("  first requests of a fresh process: a run did not answer, skipped\n");
        continue;
      }
      fmt::print("  fresh process (median of {}) ours: load {:.1f} ms, first request {:.1f} ms, second {:.1f} ms\n",
                 kRuns, ours_first->load_ms, ours_first->first_ms, ours_first->second_ms);
      fmt::print("                         ours, code generated by the first call: first request {:.1f} ms, "
                 "second {:.1f} ms\n",
                 on_call->first_ms, on_call->second_ms);
      fmt::print("                         jco (Node): load {:.1f} ms, first request {:.1f} ms, second {:.1f} ms\n",
                 node_first->load_ms, node_first->first_ms, node_first->second_ms);
      const double first_ratio = ours_first->first_ms / node_first->first_ms;
      fmt::print("  first request ours/jco {:.2f} (target <= 2) {}; second request {:.1f} ms (target <= 10 ms) {}\n",
                 first_ratio, first_ratio <= 2.0 ? "met" : "NOT met", ours_first->second_ms,
                 ours_first->second_ms <= 10.0 ? "met" : "NOT met");
    }
  }
  fmt::print("{}\n", all_met ? "all ratio targets met" : "some ratio targets not met");
  return 0;
}
