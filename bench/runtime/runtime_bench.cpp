// Requests per second and p99 latency of the kelv-runtime program against two baselines measured
// in the same run: nginx answering a fixed hello, and a bare platform/net handler answering the
// same hello and running the same components as the runtime (a fresh instance per request).
//
//   bench_runtime [--threads N] [--seconds S] [--rounds R] [--connections C] [--nice N]
//   bench_runtime --serve [--threads N]   (the runtime and the bare handler only, until killed: for perf)
//   bench_runtime --memory [--threads N]  (the runtime's memory after 1 k, 100 k and 1 M minimal
//                                          requests and after their drain)
//
// Routes: the runtime's own /kelv/health, and two applications installed through KELV_HOME (as
// a deploy leaves them): the minimal WAT handler and the JavaScript hello of bench/component.
// As in bench/http, every server gets the same N CPUs (this process, the runtime it starts and
// nginx are pinned to CPUs [0, N); the runtime sizes its pools by the CPUs it may use), the load
// generator (wrk, HTTP/1.1 keep-alive, --latency) runs on other CPUs, and all run at the same
// raised priority. Each round measures every pair back to back, alternating which goes first;
// the medians of the per-round ratios are printed with their range.
// Needs nginx and wrk on PATH (scripts/setup installs them).
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "../common/local_tools.h"

#include "kelv-config/kelv_json.h"
#include "kelv-file/content_hash.h"
#include "net/cancel.h"
#include "net/client.h"
#include "net/pool.h"
#include "net/server.h"
#include "wasm/component/http.h"
#include "wasm/component/wasi.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace wc = wasm::component;

namespace {

using bench::free_port;
using bench::run;
using bench::wait_for_port;

constexpr std::string_view kHello = "Hello, world!\n";

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Figures {
  double rps = 0;
  double p99_ms = 0;
  long non_2xx = 0;
  double cpu_us = 0;  // CPU time of all the server's threads (and processes) per request
};

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

std::string g_load_cpus;
int g_load_threads = 1;
int g_connections = 64;

Figures wrk(unsigned short port, const std::string& path, int seconds) {
  auto out = run(fmt::format("taskset -c {} wrk -t{} -c{} -d{}s --latency http://127.0.0.1:{}{} 2>&1", g_load_cpus,
                             g_load_threads, g_connections, seconds, port, path));
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = to_ms(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) f.non_2xx = std::stol(m[1]);
  return f;
}

// The bare handler: the hello at every path but the two component routes, which get a fresh
// store and instance per request, as the runtime gives them.
class Bare final : public net::http::Handler {
 public:
  Bare(std::shared_ptr<const wc::InstancePre> minimal, std::shared_ptr<const wc::InstancePre> js)
      : minimal_(std::move(minimal)), js_(std::move(js)) {}
  asio::awaitable<net::http::Response> handle(net::http::Request& req) override {
    const auto path = req.path();
    if (path == "/minimal") co_return run_component(*minimal_, req);
    if (path == "/js") co_return run_component(*js_, req);
    co_return net::http::Response::text(200, std::string(kHello));
  }

 private:
  static net::http::Response run_component(const wc::InstancePre& pre, net::http::Request& req) {
    wc::HttpRequest r;
    r.method = std::move(req.method);
    r.authority = std::move(req.host);
    r.path_with_query = std::move(req.target);
    for (const auto& f : req.headers) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    wasm::Store store;
    auto data = wc::wasi_host_data({});
    data.merge(wc::http_host_data({}));
    auto inst = pre.instantiate(store, std::move(data));
    if (!inst) return net::http::Response::text(500, inst.error().full_display());
    auto out = wc::handle_http(**inst, std::move(r));
    if (out.kind != wc::HttpOutcome::Kind::Response) return net::http::Response::text(500, out.error);
    net::http::Response resp;
    resp.status = out.response.status;
    for (auto& [k, v] : out.response.headers) resp.headers.insert(k, v);
    resp.body.assign(out.response.body.begin(), out.response.body.end());
    return resp;
  }

  std::shared_ptr<const wc::InstancePre> minimal_, js_;
};

// An application as a deploy leaves it in KELV_HOME: its package and its line in kelv.json.
bool install(const fs::path& home, kelv::config::KelvJson& manifest, const std::string& name, std::vector<std::uint8_t> bytes,
             const std::string& path) {
  kelv::file::KelvApplication p;
  p.correlation_id = fmt::format("0195f3a4-1111-7222-8333-{:012}", manifest.wasm.size());
  p.name = name;
  p.application_version = "1.0.0";
  p.triggers = {kelv::file::Http{path, "GET", std::nullopt}};
  p.compiled_application = std::move(bytes);
  if (!p.write_file(home / "wasm" / (name + ".kelvapplication"))) return false;
  manifest.wasm[name].hash = kelv::file::application_content_hash(p);
  return static_cast<bool>(kelv::config::write_kelv_json(home, manifest));
}

// GET path answered 200 with the hello, within `seconds` (the first call compiles the component).
bool answers(unsigned short port, const std::string& path, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    net::http::ClientRequest r;
    r.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    auto got = net::http::fetch(std::move(r));
    if (got && got->status == 200 && (path == "/kelv/health" || got->body == kHello)) return true;
    ::usleep(100 * 1000);
  }
  return false;
}

// The CPU time (user and system clock ticks) process `pid` has used so far.
long cpu_ticks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt: fields 3 to 13
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

// The CPU ticks of `pid` and of its child processes (nginx's workers).
long cpu_ticks_with_children(pid_t pid) {
  long ticks = cpu_ticks(pid);
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
  for (long child; in >> child;) ticks += cpu_ticks(static_cast<pid_t>(child));
  return ticks;
}

// Waits (at most a minute) until the runtime has been idle for six seconds: its pools store the
// logs and counters of the requests just measured after they were answered, on the CPUs every
// server here shares, and the next server measured must not pay for that. The wait outlasts the
// log exporter's longest back-off (5 s), during which the runtime is idle with records still
// queued.
void settle(pid_t runtime) {
  for (int i = 0, quiet = 0; i < 600 && quiet < 60; ++i) {
    const long before = cpu_ticks(runtime);
    ::usleep(100 * 1000);
    quiet = cpu_ticks(runtime) - before <= 1 ? quiet + 1 : 0;
  }
}

// The runtime's resident and anonymous memory (kB), from /proc/<pid>/status.
struct Memory {
  long rss_kb = 0, anon_kb = 0;
};
Memory memory_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  Memory m;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::stol(line.substr(6));
    if (line.rfind("RssAnon:", 0) == 0) m.anon_kb = std::stol(line.substr(8));
  }
  return m;
}

// Sends `count` GET requests with h2load (HTTP/1.1 keep-alive) from the load CPUs; the requests
// that got a 2xx answer.
long send_requests(unsigned short port, const std::string& path, long count) {
  auto out = run(fmt::format("taskset -c {} h2load --h1 -n {} -c {} -t {} http://127.0.0.1:{}{} 2>&1", g_load_cpus,
                             count, std::min<long>(g_connections, count), g_load_threads, port, path));
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(requests: [0-9]+ total, [0-9]+ started, [0-9]+ done, ([0-9]+) succeeded)")))
    return std::stol(m[1]);
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& output,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::freopen(output.c_str(), "w", stdout);
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1, seconds = 3, rounds = 3, nice = -10;
  bool serve = false, memory = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") serve = true;
    if (a == "--memory") memory = true;
    if (i + 1 >= argc) continue;
    if (a == "--threads") threads = std::max(1, std::stoi(argv[++i]));
    else if (a == "--seconds") seconds = std::stoi(argv[++i]);
    else if (a == "--rounds") rounds = std::max(1, std::stoi(argv[++i]));
    else if (a == "--connections") g_connections = std::stoi(argv[++i]);
    else if (a == "--nice") nice = std::stoi(argv[++i]);
  }
  std::string priority = "normal priority";
  if (nice != 0) {
    if (::setpriority(PRIO_PROCESS, 0, nice) == 0) priority = fmt::format("nice {}", nice);
    else priority = fmt::format("normal priority (nice {} not allowed)", nice);
  }
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  g_load_threads = std::max(1, std::min(cpus - threads, std::max(2, cpus / 4)));
  const std::string server_cpus = fmt::format("0-{}", threads - 1);
  g_load_cpus = cpus > threads ? fmt::format("{}-{}", threads, std::min(cpus - 1, threads + g_load_threads - 1))
                               : server_cpus;
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < threads && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    ::sched_setaffinity(0, sizeof set, &set);  // threads and children inherit it
  }

  const auto dir = fs::temp_directory_path() / fmt::format("kelv-bench-runtime-{}", ::getpid());
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "kelv-home" / "wasm");
  fs::create_directories(dir / "nginx");
  const std::string components = KELV_BENCH_COMPONENT_DIR;
  auto minimal_bytes = read_file(components + "/minimal.wasm");
  auto js_bytes = read_file(components + "/hello.wasm");
  if (minimal_bytes.empty() || js_bytes.empty()) {
    fmt::print(stderr, "the components of bench/component are missing in {}\n", components);
    return 1;
  }

  // The bare handler: N request workers and one acceptor, as in bench/http.
  wc::Linker linker;
  wc::add_wasi(linker);
  wc::add_wasi_http(linker);
  auto minimal_pre = wc::InstancePre::create(linker, minimal_bytes);
  auto js_pre = wc::InstancePre::create(linker, js_bytes);
  if (!minimal_pre || !js_pre) {
    fmt::print(stderr, "cannot prepare the components\n");
    return 1;
  }
  auto pool = std::move(net::WorkerPool::create("request-pool", threads).value());
  auto acceptor = std::move(net::WorkerPool::create("kelv-runtime", 1).value());
  auto bare_server = net::http::Server::create(*pool, std::make_shared<Bare>(*minimal_pre, *js_pre));
  auto bound = bare_server->bind(acceptor->executor(), {asio::ip::make_address("127.0.0.1"), 0});
  if (!bound) {
    fmt::print(stderr, "cannot bind: {}\n", bound.error().display());
    return 1;
  }
  const unsigned short bare = bound->port();
  net::CancelToken token;
  asio::co_spawn(acceptor->executor(), bare_server->run(token), asio::detached);

  // The runtime, its applications installed through KELV_HOME.
  kelv::config::KelvJson manifest;
  if (!install(dir / "kelv-home", manifest, "minimal", minimal_bytes, "/minimal") ||
      !install(dir / "kelv-home", manifest, "hello", js_bytes, "/js")) {
    fmt::print(stderr, "cannot install the applications\n");
    return 1;
  }
  const unsigned short runtime_port = free_port();
  const fs::path runtime_log = dir / "runtime.log";
  // Every signal goes to the runtime's own collector (on the traces endpoint), as with the
  // default endpoints: the logs and metrics defaults would reach whatever listens on the default
  // port of this machine (another runtime's collector), or nothing, leaving the exporter retrying.
  const std::string collector = fmt::format("http://127.0.0.1:{}", free_port());
  // KELV_BENCH_RUNTIME names another build of the runtime (another branch's, measured against
  // this one in alternated runs with the same bare handler and load).
  const char* other_runtime = std::getenv("KELV_BENCH_RUNTIME");
  const std::string runtime_binary = other_runtime && *other_runtime ? other_runtime : KELV_RUNTIME_BINARY;
  pid_t runtime = spawn({runtime_binary, "--port", std::to_string(runtime_port), "--traces-endpoint", collector,
                         "--logs-endpoint", collector, "--metrics-endpoint", collector},
                        runtime_log,
                        {{"HOME", (dir / "home").string()},
                         {"XDG_DATA_HOME", (dir / "home" / "data").string()},
                         {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
                         {"XDG_CACHE_HOME", (dir / "home" / "cache").string()},
                         {"KELV_HOME", (dir / "kelv-home").string()}});

  if (serve) {
    if (!answers(runtime_port, "/minimal", 300)) return 1;
    fmt::print("runtime pid {} on 127.0.0.1:{} (/kelv/health, /minimal, /js); bare handler on 127.0.0.1:{}; CPUs {}\n",
               runtime, runtime_port, bare, server_cpus);
    std::fflush(stdout);
    // Until SIGINT or SIGTERM; the runtime goes with us.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    int received = 0;
    sigwait(&stop_signals, &received);
    stop(runtime, SIGTERM);
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::_Exit(0);
  }

  if (memory) {
    // Memory is measured at steps of the minimal route's load: a server that keeps something per
    // request grows with every step, and one that queues work it cannot keep up with grows while
    // it drains afterwards.
    if (!answers(runtime_port, "/minimal", 300)) return 1;
    fmt::print("Runtime memory: /minimal under h2load --h1 -c{} on CPUs {}, the runtime on CPUs {}\n", g_connections,
               g_load_cpus, server_cpus);
    long sent = 0;
    Memory first;
    bool ok = true;
    for (long upto : {1'000L, 100'000L, 1'000'000L}) {
      const long wanted = upto - sent;
      const bool all = send_requests(runtime_port, "/minimal", wanted) == wanted;
      ok = ok && all;
      sent = upto;
      const Memory m = memory_of(runtime);
      if (upto == 1'000) first = m;
      fmt::print("  after {:>9} requests: RSS {:>8.1f} MB, anonymous {:>8.1f} MB{}\n", upto, m.rss_kb / 1024.0,
                 m.anon_kb / 1024.0, all ? "" : " (some not answered)");
      std::fflush(stdout);
    }
    settle(runtime);
    const Memory drained = memory_of(runtime);
    fmt::print("  after the drain:          RSS {:>8.1f} MB, anonymous {:>8.1f} MB\n", drained.rss_kb / 1024.0,
               drained.anon_kb / 1024.0);
    const double growth = first.anon_kb > 0 ? static_cast<double>(drained.anon_kb) / first.anon_kb - 1 : 1;
    fmt::print("anonymous memory after 1 M requests and the drain {:+.1f}% of that after 1 k (target within 10%) {}\n",
               growth * 100, ok && growth <= 0.10 ? "met" : "NOT met");
    std::fflush(stdout);
    stop(runtime, SIGTERM);
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::_Exit(0);
  }

  // nginx: the same hello, N worker processes.
  const unsigned short nginx_port = free_port();
  {
    std::ofstream conf(dir / "nginx" / "nginx.conf");
    conf << fmt::format(R"(daemon off;
worker_processes {0};
pid {1}/nginx.pid;
error_log {1}/error.log crit;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path {1};
  proxy_temp_path {1};
  fastcgi_temp_path {1};
  uwsgi_temp_path {1};
  scgi_temp_path {1};
  server {{
    listen 127.0.0.1:{2};
    location / {{ default_type text/plain; return 200 "Hello, world!\n"; }}
  }}
}}
)",
                        threads, (dir / "nginx").string(), nginx_port);
  }
  pid_t nginx = spawn({"nginx", "-c", (dir / "nginx" / "nginx.conf").string(), "-p", (dir / "nginx").string()},
                      dir / "nginx" / "out.log");

  bool ready = wait_for_port(nginx_port) && answers(bare, "/minimal", 10) && answers(bare, "/js", 30);
  for (const char* path : {"/kelv/health", "/minimal", "/js"})
    ready = ready && answers(runtime_port, path, 300);
  if (!ready) {
    std::ifstream in(runtime_log);
    fmt::print(stderr, "a server did not answer; the runtime's output:\n{}\n",
               std::string(std::istreambuf_iterator<char>(in), {}));
    stop(runtime, SIGTERM);
    stop(nginx, SIGQUIT);
    return 1;
  }

  fmt::print("Runtime benchmark: {} server thread(s) each (runtime: pools sized by its {} CPU(s); bare handler: {} "
             "request-pool worker(s) + 1 acceptor; nginx: {} worker process(es)), all pinned to CPUs {}; wrk -t{} "
             "-c{} on CPUs {}; all at {}; {} rounds of {} s\n",
             threads, threads, threads, threads, server_cpus, g_load_threads, g_connections, g_load_cpus, priority,
             rounds, seconds);
  // Warm-up, not measured.
  for (auto [port, path] : std::vector<std::pair<unsigned short, std::string>>{
           {nginx_port, "/"}, {bare, "/"}, {runtime_port, "/kelv/health"}, {bare, "/minimal"},
           {runtime_port, "/minimal"}, {bare, "/js"}, {runtime_port, "/js"}})
    wrk(port, path, 1);

  // The pairs compared: what is measured, against what, and the target of ours / theirs.
  struct Pair {
    const char* name;
    unsigned short port;
    std::string path;
    const char* baseline;
    unsigned short base_port;
    std::string base_path;
    double target;
    std::vector<double> rps, p99, base_rps, base_p99, ratio, cpu, base_cpu;
  };
  std::vector<Pair> pairs = {
      {"runtime /kelv/health", runtime_port, "/kelv/health", "nginx hello", nginx_port, "/", 0.9},
      {"runtime minimal (WAT)", runtime_port, "/minimal", "bare minimal", bare, "/minimal", 0.8},
      {"runtime JavaScript hello", runtime_port, "/js", "bare JavaScript", bare, "/js", 0.9},
      {"runtime minimal (WAT)", runtime_port, "/minimal", "nginx hello", nginx_port, "/", 0.2},
      {"bare hello (reference)", bare, "/", "nginx hello", nginx_port, "/", 0},
  };
  // Figures measured once per round and shared by the pairs that name them.
  for (int r = 0; r < rounds; ++r) {
    std::map<std::pair<unsigned short, std::string>, Figures> measured;
    auto measure = [&](unsigned short port, const std::string& path) {
      auto key = std::make_pair(port, path);
      if (!measured.contains(key)) {
        settle(runtime);
        // Every thread of the server that answers: the runtime's pools, this process's workers,
        // nginx's worker processes.
        const pid_t server = port == runtime_port ? runtime : port == nginx_port ? nginx : ::getpid();
        const long before = cpu_ticks_with_children(server);
        Figures f = wrk(port, path, seconds);
        const long used = cpu_ticks_with_children(server) - before;
        if (f.rps > 0) f.cpu_us = used * 1e6 / ::sysconf(_SC_CLK_TCK) / (f.rps * seconds);
        measured[key] = f;
      }
      return measured[key];
    };
    std::vector<std::size_t> order(pairs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (r % 2) std::reverse(order.begin(), order.end());
    for (std::size_t i : order) {
      auto& p = pairs[i];
      Figures ours, theirs;
      if (r % 2) theirs = measure(p.base_port, p.base_path), ours = measure(p.port, p.path);
      else ours = measure(p.port, p.path), theirs = measure(p.base_port, p.base_path);
      if (ours.non_2xx + theirs.non_2xx > 0)
        fmt::print("  round {}: {} non-2xx answers ({} / {})\n", r + 1, p.name, ours.non_2xx, theirs.non_2xx);
      p.rps.push_back(ours.rps), p.p99.push_back(ours.p99_ms);
      p.base_rps.push_back(theirs.rps), p.base_p99.push_back(theirs.p99_ms);
      p.ratio.push_back(theirs.rps > 0 ? ours.rps / theirs.rps : 0.0);
      p.cpu.push_back(ours.cpu_us), p.base_cpu.push_back(theirs.cpu_us);
    }
    fmt::print("  round {} done\n", r + 1);
    std::fflush(stdout);
  }

  fmt::print("medians over {} rounds (ratio = ours / baseline requests/s, median of the rounds' ratios, range):\n",
             rounds);
  bool all_met = true;
  for (const auto& p : pairs) {
    auto [lo, hi] = std::minmax_element(p.ratio.begin(), p.ratio.end());
    const double ratio = median(p.ratio);
    const bool met = ratio >= p.target;
    if (p.target > 0) all_met = all_met && met;
    fmt::print("  {:<26} {:>9.0f} req/s p99 {:>7.2f} ms | {:<16} {:>9.0f} req/s p99 {:>7.2f} ms | ratio {:.2f} "
               "({:.2f}-{:.2f}){}\n",
               p.name, median(p.rps), median(p.p99), p.baseline, median(p.base_rps), median(p.base_p99), ratio, *lo,
               *hi, p.target > 0 ? fmt::format("  target >= {:.1f} {}", p.target, met ? "met" : "NOT met") : "");
  }
  fmt::print("CPU time of all the server's threads per request (median of the rounds):\n");
  for (const auto& p : pairs)
    fmt::print("  {:<26} {:>8.1f} us | {:<16} {:>8.1f} us\n", p.name, median(p.cpu), p.baseline, median(p.base_cpu));
  {
    const auto& minimal = pairs[1];
    const double ours = median(minimal.cpu), theirs = median(minimal.base_cpu);
    const bool met = theirs > 0 && ours <= 1.25 * theirs;
    all_met = all_met && met;
    fmt::print("  minimal request: {:.1f} us against the bare handler's {:.1f} us, {:.2f} times, target <= 1.25 {}\n",
               ours, theirs, theirs > 0 ? ours / theirs : 0.0, met ? "met" : "NOT met");
  }
  fmt::print("{}\n", all_met ? "all targets met" : "some targets not met");

  stop(runtime, SIGTERM);
  stop(nginx, SIGQUIT);
  token.cancel();
  bare_server->close_listener();
  pool->shutdown();
  acceptor->shutdown();
  pool->join();
  acceptor->join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
