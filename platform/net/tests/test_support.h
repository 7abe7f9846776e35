// Helpers shared by the net tests: running commands, raw sockets, a test server.
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "net/pool.h"
#include "net/server.h"
#include "net/testing/raw_client.h"

namespace testing_net {

namespace asio = boost::asio;

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command and returns its exit status and standard output.
inline CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t c = 0;
  for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++c;
  return c;
}

}  // namespace testing_net

namespace testing_net {

// A free loopback port (bound and released; good enough for tests).
inline unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Waits until something accepts connections on the port.
inline bool wait_for_port(unsigned short port, int millis = 10000) {
  for (int waited = 0; waited < millis; waited += 50) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    ::usleep(50 * 1000);
  }
  return false;
}

// A child process started through the shell, killed (by its process group) on destruction.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::string& command) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
};

// nginx in the foreground with its configuration, pid and temporary files under `dir`, one
// worker, listening on 127.0.0.1:`port` with the `listen` options ("ssl http2", "http2", "");
// `server` is the rest of its server block (with `{0}` standing for `dir`), `http` extra lines
// of its http block. Killed when the result is destroyed; wait for the port before using it.
inline std::unique_ptr<Child> start_nginx(const std::string& dir, unsigned short port, std::string_view listen,
                                          std::string_view server, std::string_view http = "") {
  {
    std::ofstream conf(dir + "/nginx.conf");
    conf << fmt::format(R"(daemon off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log crit;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0};
  proxy_temp_path {0};
  fastcgi_temp_path {0};
  uwsgi_temp_path {0};
  scgi_temp_path {0};
  {3}
  server {{
    listen 127.0.0.1:{1} {2};
    {4}
  }}
}}
)",
                        dir, port, listen, http, fmt::format(fmt::runtime(server), dir));
  }
  return std::make_unique<Child>(fmt::format("exec nginx -c {0}/nginx.conf -p {0} 2>/dev/null", dir));
}

inline std::string temp_dir(const std::string& tag) {
  std::string tmpl = "/tmp/kelv-net-" + tag + "-XXXXXX";
  char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

}  // namespace testing_net
