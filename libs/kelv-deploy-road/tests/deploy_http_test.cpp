// The size answers of a deploy over real HTTP (curl against the HTTP server with the body limit
// the runtime sets): the endpoint, not the server, answers every size question.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kelv-deploy-road/testing/fake_services.h"
#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"

namespace {

using namespace kelv::runtime::testing;
namespace fs = std::filesystem;

class DeployOnly final : public net::http::Handler {
 public:
  explicit DeployOnly(FakeServices& services) : services_(services) {}
  bool streams_body(const net::http::Request& head) const override {
    return head.method == "POST" && head.path() == deploy::kDeployAndCachePath;
  }
  boost::asio::awaitable<net::http::Response> handle(net::http::Request& request) override {
    net::http::Response answer = co_await deploy::deploy_and_cache_application(request, services_);
    co_return answer;
  }

 private:
  FakeServices& services_;
};

struct Curl {
  unsigned status = 0;
  std::string body;
};

Curl curl(const std::string& args) {
  const fs::path out = fs::temp_directory_path() / ("kelv-deploy-http-" + std::to_string(::getpid()));
  const std::string cmd = "curl -s -o '" + out.string() + "' -w '%{http_code}' " + args + " 2>/dev/null";
  Curl result;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char code[8] = {};
    if (std::fgets(code, sizeof code, p)) result.status = static_cast<unsigned>(std::atoi(code));
    ::pclose(p);
  }
  std::ifstream in(out);
  result.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove(out);
  return result;
}

TEST(DeployOverHttp, SizeAnswersComeFromTheEndpoint) {
  FakeServices services;  // limit 1 MiB
  auto pool = net::WorkerPool::create("deploy-http-test", 1).value();
  net::http::ServerOptions options;
  // As the runtime sets it: above the deploy limit, so that the endpoint answers first.
  options.max_body_bytes = std::max<std::uint64_t>(64ull << 20, services.settings().max_body_bytes() + (1u << 20));
  auto server = net::http::Server::create(*pool, std::make_shared<DeployOnly>(services), options);
  auto bound = server->bind(pool->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound);
  net::CancelToken stop;
  boost::asio::co_spawn(pool->executor(), server->run(stop), boost::asio::detached);
  const std::string url = "http://127.0.0.1:" + std::to_string(bound->port()) + std::string(deploy::kDeployAndCachePath);
  const std::string headers = "-H 'content-type: application/json' -H 'Kelv-Application-Name: hello' ";

  const fs::path file = fs::temp_directory_path() / ("kelv-deploy-body-" + std::to_string(::getpid()));
  const auto write_body = [&](std::size_t size) {
    std::ofstream(file, std::ios::binary) << std::string(size, ' ');
  };
  const std::string too_large = "Application is too large too deploy, max size for application and metadata is: 1mb";

  // Exactly the limit is read (and is no JSON); one byte more is refused before it is read.
  write_body(1048576);
  auto at_limit = curl("-X POST " + headers + "--data-binary @'" + file.string() + "' " + url);
  EXPECT_EQ(at_limit.status, 400u);
  EXPECT_EQ(at_limit.body, "Invalid application data is provided in the request.");
  write_body(1048577);
  auto above = curl("-X POST " + headers + "--data-binary @'" + file.string() + "' " + url);
  EXPECT_EQ(above.status, 413u);
  EXPECT_EQ(above.body, too_large);
  // Chunked, without a length: 411 before anything is read.
  write_body(10);
  auto chunked = curl("-X POST " + headers + "-H 'Transfer-Encoding: chunked' --data-binary @'" + file.string() + "' " + url);
  EXPECT_EQ(chunked.status, 411u);
  EXPECT_EQ(chunked.body, "Content-length is not provided");
  fs::remove(file);

  stop.cancel();
  server->close_listener();
  pool->shutdown();
}

// Sends `bytes` on a new connection and reads until the server closes it or `limit` passes: what
// came back, and how long the server took.
struct RawExchange {
  std::string answer;
  std::chrono::steady_clock::duration took{};
  bool closed = false;
};
RawExchange raw_exchange(unsigned short port, const std::string& bytes, std::chrono::seconds limit) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(bytes));
  timeval tv{};
  tv.tv_usec = 100'000;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  RawExchange out;
  const auto began = std::chrono::steady_clock::now();
  char buf[4096];
  while (std::chrono::steady_clock::now() - began < limit) {
    const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      out.answer.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      out.closed = true;
      break;
    }
  }
  out.took = std::chrono::steady_clock::now() - began;
  return out;
}

// A deploy request that sends a malformed head or stalls is answered or closed within the
// server's header and body time-outs, never left open.
TEST(DeployOverHttp, MalformedAndStalledRequestsAreAnsweredOrClosedInTime) {
  using namespace std::chrono_literals;
  FakeServices services;
  auto pool = net::WorkerPool::create("deploy-http-test", 1).value();
  net::http::ServerOptions options;
  options.max_body_bytes = std::max<std::uint64_t>(64ull << 20, services.settings().max_body_bytes() + (1u << 20));
  options.header_timeout = 300ms;
  options.idle_timeout = 500ms;
  auto server = net::http::Server::create(*pool, std::make_shared<DeployOnly>(services), options);
  auto bound = server->bind(pool->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound);
  net::CancelToken stop;
  boost::asio::co_spawn(pool->executor(), server->run(stop), boost::asio::detached);
  const std::string head = "POST " + std::string(deploy::kDeployAndCachePath) +
                           " HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\nKelv-Application-Name: hello\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;  // the answer's status line, or nullptr: closed without one
  };
  const Case cases[] = {
      {"a length that is no number", head + "Content-Length: ten\r\n\r\n", "HTTP/1.1 400"},
      {"a header line without a colon", head + "Content-Length 10\r\n\r\n0123456789", "HTTP/1.1 400"},
      {"a request line that is no HTTP", "POST " + std::string(deploy::kDeployAndCachePath) + " SPDY/9\r\n\r\n",
       "HTTP/1.1 400"},
      {"a head that never ends", head + "Content-Length: 10\r\n", nullptr},
      {"a body that stops half-way", head + "Content-Length: 1000\r\n\r\n{\"name\":", nullptr},
      {"a chunk size that is no number", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = raw_exchange(bound->port(), c.bytes, 10s);
    EXPECT_TRUE(got.closed) << "still open after " << std::chrono::duration<double>(got.took).count() << " s";
    // Within the longer of the two time-outs, with room for a loaded machine.
    EXPECT_LT(got.took, 3s);
    if (c.status != nullptr) EXPECT_TRUE(got.answer.starts_with(c.status)) << got.answer;
  }
  stop.cancel();
  server->close_listener();
  pool->shutdown();
}

}  // namespace
