// The orderly end of a run, as the runtime performs it: the shutdown token stops the accept loop,
// the server lets in-flight requests finish within its grace, background loops end on their
// tokens and are waited for, then the six pools are shut down (without waiting for what still
// runs on them) and no thread of theirs is left.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/cancel.h"
#include "net/channel.h"
#include "net/pool.h"
#include "net/server.h"
#include "test_support.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::http::Request;
using net::http::Response;

namespace {

// /slow answers after 300 ms; /stuck never answers by itself.
class Handler final : public net::http::Handler {
 public:
  asio::awaitable<Response> handle(Request& req) override {
    asio::steady_timer t(co_await asio::this_coro::executor, req.path() == "/stuck" ? 1h : 300ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Response::text(200, "done");
  }
};

// A background loop like the runtime's: works every 20 ms until its token fires.
asio::awaitable<void> background_loop(net::CancelToken token, std::shared_ptr<std::atomic<int>> rounds) {
  while (!token.cancelled()) {
    ++*rounds;
    co_await net::sleep_for(20ms, token);
  }
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", e->d_name));
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  ::closedir(d);
  return names;
}

TEST(OrderlyShutdown, StopsLoopsThenPoolsInOrderWithoutWaitingForStuckWork) {
  const char* kOrder[] = {"request-pool", "shutdown-pool", "utility-pool", "telemetry-pool", "process-pool",
                          "server_background-pool"};
  std::map<std::string, std::unique_ptr<net::WorkerPool>> pools;
  for (const char* name : kOrder)
    pools[name] = std::move(net::WorkerPool::create(name, std::string_view(name) == "request-pool" ? 2 : 1).value());
  auto main = std::move(net::WorkerPool::create("kelv-runtime", 1).value());
  {
    auto names = thread_names();
    EXPECT_EQ(names.count("request-pool"), 2u);
    EXPECT_EQ(names.count("server_backgrou"), 1u);  // the kernel keeps 15 characters
  }

  net::CancelToken shutdown_token, token2, token3, token4;
  auto server = net::http::Server::create(*pools["request-pool"], std::make_shared<Handler>());
  auto bound = server->bind(main->executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound);
  auto accept_loop = asio::co_spawn(main->executor(), server->run(shutdown_token), asio::use_future);
  // Slot tasks: live trigger synchronisation (token 2), background tasks (token 4), scheduler
  // (shutdown token), local collector (token 3).
  auto r1 = std::make_shared<std::atomic<int>>(0), r2 = std::make_shared<std::atomic<int>>(0),
       r3 = std::make_shared<std::atomic<int>>(0), r4 = std::make_shared<std::atomic<int>>(0);
  auto sync = asio::co_spawn(pools["utility-pool"]->executor(), background_loop(token2, r1), asio::use_future);
  auto background =
      asio::co_spawn(pools["server_background-pool"]->executor(), background_loop(token4, r2), asio::use_future);
  auto scheduler =
      asio::co_spawn(pools["process-pool"]->executor(), background_loop(shutdown_token, r3), asio::use_future);
  auto collector = asio::co_spawn(pools["telemetry-pool"]->executor(), background_loop(token3, r4), asio::use_future);

  const auto url = [&](std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", bound->port(), path); };
  auto slow = std::async(std::launch::async, [&] { return testing_net::run(fmt::format("curl -s {}", url("/slow"))); });
  auto stuck = std::async(std::launch::async, [&] {
    return testing_net::run(fmt::format("curl -s --max-time 20 --http2-prior-knowledge {}", url("/stuck")));
  });
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(server->connection_count(), 2u);

  // The signal task's part: cancel the shutdown token. The accept loop ends; the listener closes.
  shutdown_token.cancel();
  ASSERT_EQ(accept_loop.wait_for(2s), std::future_status::ready);
  server->close_listener();
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(testing_net::run(fmt::format("curl -s --max-time 2 {}", url("/slow"))).status, 0);
  // In-flight requests finish within the grace; what is still open after it is closed.
  auto started = std::chrono::steady_clock::now();
  auto drained = asio::co_spawn(main->executor(), server->shutdown(1s), asio::use_future);
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(drained.get());  // the stuck stream outlived the grace
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(slow.get().output, "done");
  EXPECT_NE(stuck.get().output, "done");

  // The application's final step: tokens, then each slot task waited for.
  token4.cancel();
  token2.cancel();
  for (auto* task : {&sync, &background, &scheduler}) ASSERT_EQ(task->wait_for(2s), std::future_status::ready);
  token3.cancel();
  ASSERT_EQ(collector.wait_for(2s), std::future_status::ready);
  for (const auto& r : {r1, r2, r3, r4}) EXPECT_GT(r->load(), 0);

  // Work still on the pools is not waited for: a task that blocks its worker for a while, and a
  // handler still suspended.
  asio::post(pools["process-pool"]->executor(), [] { std::this_thread::sleep_for(500ms); });
  std::this_thread::sleep_for(20ms);
  started = std::chrono::steady_clock::now();
  for (const char* name : {"process-pool", "request-pool", "shutdown-pool", "server_background-pool", "utility-pool",
                           "telemetry-pool"})
    pools[name]->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  main->shutdown();

  // Then nothing of theirs is left running.
  for (auto& [name, pool] : pools) pool->join();
  main->join();
  for (auto& [name, pool] : pools) EXPECT_TRUE(pool->stopped()) << name;
  auto names = thread_names();
  for (const char* name : {"request-pool", "shutdown-pool", "utility-pool", "telemetry-pool", "process-pool",
                           "server_backgrou", "kelv-runtime"})
    EXPECT_EQ(names.count(name), 0u) << name;
  // Tasks left on the pools (the stuck connection) are destroyed with them, before the server's
  // listener (on the main pool) goes.
  server.reset();
  for (const char* name : kOrder) pools.erase(name);
  main.reset();
}

}  // namespace
