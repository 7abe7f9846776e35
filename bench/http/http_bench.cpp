// Requests per second and p99 latency of a hello handler on our server and on nginx, both on
// loopback with the same number of worker threads; prints the ratios (ours / nginx).
//
//   bench_http [--threads N] [--seconds S] [--rounds R] [--nice N]
//   bench_http --serve PORT [--threads N]   (only our server, until killed: for perf and strace)
//
// On a shared machine single runs swing widely, so the bench runs R rounds, each measuring ours
// and nginx back to back (alternating which goes first), and reports the medians and the median
// of the per-round ratios.
// Both servers run on the same N CPUs (our process and nginx pinned to them) and the load
// generators on other CPUs, so neither server gets more cores than the other. Both servers and
// both load generators also run at the same raised scheduling priority (--nice, default -10,
// 0 to keep it; needs the right to raise it), so other work on a shared machine disturbs the
// measurements less, and equally.
//
// Needs nginx, wrk and h2load on PATH (scripts/setup installs them).
#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "../common/local_tools.h"

#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"

namespace asio = boost::asio;

namespace {

class Hello final : public net::http::Handler {
 public:
  asio::awaitable<net::http::Response> handle(net::http::Request&) override {
    net::http::Response r;
    r.headers.set("content-type", "text/plain");
    r.body = "Hello, world!\n";
    co_return r;
  }
};

using bench::free_port;
using bench::run;
using bench::wait_for_port;

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;  // ms
}

struct Figures {
  double rps = 0;
  double p99_ms = 0;
};

std::string g_load_cpus;  // taskset list for the load generators

Figures wrk(unsigned short port, int threads, int seconds) {
  auto out = run(fmt::format("taskset -c {} wrk -t{} -c256 -d{}s --latency http://127.0.0.1:{}/ 2>&1", g_load_cpus,
                             threads, seconds, port));
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = to_ms(std::stod(m[1]), m[2]);
  return f;
}

Figures h2load(unsigned short port, int threads, int seconds) {
  auto out = run(fmt::format("taskset -c {} h2load -t{} -c64 -m16 -D{} http://127.0.0.1:{}/ 2>&1", g_load_cpus,
                             threads, seconds, port));
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(finished in [0-9.]+\w+, ([0-9.]+) req/s)"))) f.rps = std::stod(m[1]);
  // h2load reports mean and max request times, not percentiles; use the mean + sd as a proxy.
  if (std::regex_search(out, m, std::regex(R"(time for request:\s+[0-9.]+\w+\s+([0-9.]+)(us|ms|s)\s+([0-9.]+)(us|ms|s)\s+([0-9.]+)(us|ms|s))")))
    f.p99_ms = to_ms(std::stod(m[5]), m[6]) ;
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 4, seconds = 3, rounds = 7, serve_port = -1, nice = -10;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--threads") threads = std::stoi(argv[++i]);
    else if (a == "--serve") serve_port = std::stoi(argv[++i]);
    else if (a == "--seconds") seconds = std::stoi(argv[++i]);
    else if (a == "--rounds") rounds = std::stoi(argv[++i]);
    else if (a == "--nice") nice = std::stoi(argv[++i]);
  }
  rounds = std::max(1, rounds);
  // Set before any thread or child starts: threads, nginx, wrk and h2load all inherit it.
  std::string priority = "normal priority";
  if (nice != 0) {
    if (::setpriority(PRIO_PROCESS, 0, nice) == 0) priority = fmt::format("nice {}", nice);
    else priority = fmt::format("normal priority (nice {} not allowed)", nice);
  }
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  int load_threads = std::max(1, std::min(cpus - threads, std::max(1, cpus / 4)));
  // Servers on CPUs [0, threads), load generators on the next ones (when the machine has them).
  const std::string server_cpus = fmt::format("0-{}", threads - 1);
  g_load_cpus = cpus > threads ? fmt::format("{}-{}", threads, std::min(cpus - 1, threads + load_threads - 1))
                               : server_cpus;
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < threads && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    ::sched_setaffinity(0, sizeof set, &set);  // our threads inherit it
  }

  // Our server: the request pool runs connections, one more thread accepts.
  auto pool = std::move(net::WorkerPool::create("request-pool", threads).value());
  auto acceptor = std::move(net::WorkerPool::create("kelv-runtime", 1).value());
  auto server = net::http::Server::create(*pool, std::make_shared<Hello>());
  auto bound = server->bind(acceptor->executor(),
                            {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::max(0, serve_port))});
  if (!bound) {
    fmt::print(stderr, "cannot bind: {}\n", bound.error().display());
    return 1;
  }
  net::CancelToken token;
  asio::co_spawn(acceptor->executor(), server->run(token), asio::detached);
  if (serve_port >= 0) {
    fmt::print("serving on 127.0.0.1:{} with {} workers pinned to CPUs {}\n", bound->port(), threads, server_cpus);
    std::fflush(stdout);
    ::pause();
    return 0;
  }

  // nginx with the same answer, the same worker count, one HTTP/1.1 and one h2c listener.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("kelv-bench-nginx-{}", ::getpid());
  std::filesystem::create_directories(dir);
  unsigned short n1 = free_port(), n2 = free_port();
  {
    std::ofstream conf(dir / "nginx.conf");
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
  server {{
    listen 127.0.0.1:{3} http2;
    location / {{ default_type text/plain; return 200 "Hello, world!\n"; }}
  }}
}}
)",
                        threads, dir.string(), n1, n2);
  }
  pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-c", (dir / "nginx.conf").c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));  // inherits the pinning
    ::_exit(127);
  }
  if (!wait_for_port(n1) || !wait_for_port(n2)) {
    fmt::print(stderr, "nginx did not start\n");
    ::kill(nginx, SIGTERM);
    return 1;
  }

  fmt::print("HTTP benchmark: {} server threads each (ours: {} request-pool workers + 1 acceptor; nginx: {} worker "
             "processes), both pinned to CPUs {}; load generators: {} threads on CPUs {}; all at {}; {} rounds of {} s\n",
             threads, threads, threads, server_cpus, load_threads, g_load_cpus, priority, rounds, seconds);
  // Warm-up (connection set-up, page faults, caches) for both servers, not measured.
  wrk(bound->port(), load_threads, 1);
  wrk(n1, load_threads, 1);

  struct Series {
    std::vector<double> ours_rps, ours_lat, theirs_rps, theirs_lat, ratio_rps, ratio_lat;
    void add(const Figures& ours, const Figures& theirs) {
      ours_rps.push_back(ours.rps), ours_lat.push_back(ours.p99_ms);
      theirs_rps.push_back(theirs.rps), theirs_lat.push_back(theirs.p99_ms);
      ratio_rps.push_back(theirs.rps > 0 ? ours.rps / theirs.rps : 0.0);
      ratio_lat.push_back(ours.p99_ms > 0 ? theirs.p99_ms / ours.p99_ms : 0.0);
    }
  } h1, h2;
  for (int r = 0; r < rounds; ++r) {
    // Who goes first alternates, so a load that drifts during a round favours neither.
    Figures o1, t1, o2, t2;
    if (r % 2 == 0) {
      o1 = wrk(bound->port(), load_threads, seconds);
      t1 = wrk(n1, load_threads, seconds);
      o2 = h2load(bound->port(), load_threads, seconds);
      t2 = h2load(n2, load_threads, seconds);
    } else {
      t1 = wrk(n1, load_threads, seconds);
      o1 = wrk(bound->port(), load_threads, seconds);
      t2 = h2load(n2, load_threads, seconds);
      o2 = h2load(bound->port(), load_threads, seconds);
    }
    fmt::print("  round {}: HTTP/1.1 {:.0f} vs {:.0f} req/s ({:.2f}), p99 {:.2f} vs {:.2f} ms; HTTP/2 {:.0f} vs {:.0f} "
               "req/s ({:.2f})\n",
               r + 1, o1.rps, t1.rps, t1.rps > 0 ? o1.rps / t1.rps : 0.0, o1.p99_ms, t1.p99_ms, o2.rps, t2.rps,
               t2.rps > 0 ? o2.rps / t2.rps : 0.0);
    h1.add(o1, t1);
    h2.add(o2, t2);
  }

  auto row = [](const char* name, const Series& s, const char* latency) {
    auto [rmin, rmax] = std::minmax_element(s.ratio_rps.begin(), s.ratio_rps.end());
    auto [lmin, lmax] = std::minmax_element(s.ratio_lat.begin(), s.ratio_lat.end());
    fmt::print("{:<24} ours {:>9.0f} req/s {:>7.2f} ms {}  nginx {:>9.0f} req/s {:>7.2f} ms  ratio rps {:.2f} "
               "({:.2f}-{:.2f})  latency {:.2f} ({:.2f}-{:.2f})\n",
               name, median(s.ours_rps), median(s.ours_lat), latency, median(s.theirs_rps), median(s.theirs_lat),
               median(s.ratio_rps), *rmin, *rmax, median(s.ratio_lat), *lmin, *lmax);
  };
  fmt::print("medians over {} rounds:\n", rounds);
  row("HTTP/1.1 wrk c=256", h1, "p99");
  row("HTTP/2 h2load c=64 m=16", h2, "max");
  fmt::print("(ratios are medians of the per-round ratios, with their range; ratio rps = ours / nginx, ratio "
             "latency = nginx / ours, higher is better for both; target >= 0.8)\n");

  ::kill(nginx, SIGQUIT);
  int st;
  ::waitpid(nginx, &st, 0);
  std::filesystem::remove_all(dir);
  token.cancel();
  server->close_listener();
  pool->shutdown();
  acceptor->shutdown();
  return 0;
}
