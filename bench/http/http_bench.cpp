// Requests per second and p99 latency of a hello handler on our server and on nginx, both on
// loopback with the same number of worker threads; prints the ratios (ours / nginx).
//
//   bench_http [--threads N] [--seconds S]
//
// Needs nginx, wrk and h2load on PATH (scripts/setup installs them).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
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

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool wait_for_port(unsigned short port) {
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    ::usleep(50 * 1000);
  }
  return false;
}

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;  // ms
}

struct Figures {
  double rps = 0;
  double p99_ms = 0;
};

Figures wrk(unsigned short port, int threads, int seconds) {
  auto out = run(fmt::format("wrk -t{} -c256 -d{}s --latency http://127.0.0.1:{}/ 2>&1", threads, seconds, port));
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = to_ms(std::stod(m[1]), m[2]);
  return f;
}

Figures h2load(unsigned short port, int threads, int seconds) {
  auto out = run(fmt::format("h2load -t{} -c64 -m16 -D{} http://127.0.0.1:{}/ 2>&1", threads, seconds, port));
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(finished in [0-9.]+\w+, ([0-9.]+) req/s)"))) f.rps = std::stod(m[1]);
  // h2load reports mean and max request times, not percentiles; use the mean + sd as a proxy.
  if (std::regex_search(out, m, std::regex(R"(time for request:\s+[0-9.]+\w+\s+([0-9.]+)(us|ms|s)\s+([0-9.]+)(us|ms|s)\s+([0-9.]+)(us|ms|s))")))
    f.p99_ms = to_ms(std::stod(m[5]), m[6]) ;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 4, seconds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--threads") threads = std::stoi(argv[++i]);
    else if (a == "--seconds") seconds = std::stoi(argv[++i]);
  }

  // Our server: the request pool runs connections, one more thread accepts.
  auto pool = std::move(net::WorkerPool::create("request-pool", threads).value());
  auto acceptor = std::move(net::WorkerPool::create("kelv-runtime", 1).value());
  auto server = net::http::Server::create(*pool, std::make_shared<Hello>());
  auto bound = server->bind(acceptor->executor(), {asio::ip::make_address("127.0.0.1"), 0});
  if (!bound) {
    fmt::print(stderr, "cannot bind: {}\n", bound.error().display());
    return 1;
  }
  net::CancelToken token;
  asio::co_spawn(acceptor->executor(), server->run(token), asio::detached);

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
    http2_max_requests 1000000;
    location / {{ default_type text/plain; return 200 "Hello, world!\n"; }}
  }}
}}
)",
                        threads, dir.string(), n1, n2);
  }
  pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-c", (dir / "nginx.conf").c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!wait_for_port(n1) || !wait_for_port(n2)) {
    fmt::print(stderr, "nginx did not start\n");
    ::kill(nginx, SIGTERM);
    return 1;
  }

  int load_threads = std::max(1u, std::thread::hardware_concurrency() / 4);
  fmt::print("HTTP benchmark: {} server threads, {} load threads, {} s per run\n", threads, load_threads, seconds);
  auto ours1 = wrk(bound->port(), load_threads, seconds);
  auto theirs1 = wrk(n1, load_threads, seconds);
  auto ours2 = h2load(bound->port(), load_threads, seconds);
  auto theirs2 = h2load(n2, load_threads, seconds);

  auto row = [](const char* name, const Figures& ours, const Figures& theirs, const char* latency) {
    fmt::print("{:<22} ours {:>10.0f} req/s {:>8.2f} ms {}  nginx {:>10.0f} req/s {:>8.2f} ms  ratio rps {:.2f}  "
               "latency {:.2f}\n",
               name, ours.rps, ours.p99_ms, latency, theirs.rps, theirs.p99_ms,
               theirs.rps > 0 ? ours.rps / theirs.rps : 0.0, ours.p99_ms > 0 ? theirs.p99_ms / ours.p99_ms : 0.0);
  };
  row("HTTP/1.1 wrk c=256", ours1, theirs1, "p99");
  row("HTTP/2 h2load c=64 m=16", ours2, theirs2, "max");
  fmt::print("(ratio rps = ours / nginx, higher is better; ratio latency = nginx / ours, higher is better; "
             "target >= 0.8)\n");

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
