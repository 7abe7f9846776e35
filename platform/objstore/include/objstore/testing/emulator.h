// Test helper shared by every suite that talks to object storage: the S3 and Azure emulators of
// tests/tools (s3rver, azurite), each on a free loopback port with a temporary folder, stopped
// with its process group when the object goes. Only test targets include it (it needs
// KELV_SOURCE_DIR, which the test build defines).
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <string>

#include "net/client.h"
#include "net/pool.h"

namespace objstore::testing {

inline unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline bool wait_for_port(unsigned short port) {
  for (int i = 0; i < 300; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    ::usleep(50 * 1000);
  }
  return false;
}

struct Emulator {
  pid_t pid = -1;
  std::string dir;
  unsigned short port = 0;
  Emulator(const std::string& tool, const std::string& args_fmt) {
    char tmpl[] = "/tmp/kelv-emu-XXXXXX";
    dir = ::mkdtemp(tmpl);
    port = free_port();
    std::string bin = fmt::format("{}/tests/tools/node_modules/.bin/{}", KELV_SOURCE_DIR, tool);
    std::string cmd = fmt::format("exec {} {} >/dev/null 2>&1", bin, fmt::format(fmt::runtime(args_fmt), port, dir));
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Emulator() {
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

inline constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// A client on a small worker pool, and a way to wait for a coroutine on it.
struct Client {
  std::unique_ptr<net::WorkerPool> pool = std::move(net::WorkerPool::create("test-pool", 2).value());
  std::shared_ptr<net::http::Client> http = net::http::Client::create(pool->executor()).value();
  ~Client() {
    http.reset();
    pool->shutdown();
    pool->join();
  }
  template <class T>
  T wait(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(pool->executor(), std::move(op), boost::asio::use_future).get();
  }
};

}  // namespace objstore::testing
