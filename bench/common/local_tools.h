// What the benchmarks that drive outside programs (wrk, h2load, nginx, node) share: running a
// command for its output, a free loopback port, and waiting until a started server listens.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bench {

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

inline unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// True once something accepts connections on the loopback port, false after `tries` × 50 ms.
inline bool wait_for_port(unsigned short port, int tries = 400) {
  for (int i = 0; i < tries; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    ::usleep(50 * 1000);
  }
  return false;
}

}  // namespace bench
