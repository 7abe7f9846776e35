#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/cancel.h"
#include "net/channel.h"
#include "net/pool.h"
#include "net/signals.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(WorkerPool, ThreadsCarryPoolNameAndStackSize) {
  auto pool = net::WorkerPool::create("server_background-pool", 2);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->size(), 2u);
  auto info = asio::post((*pool)->executor(), asio::use_future([] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return std::make_tuple(std::string(name), std::string(net::WorkerPool::current_name()), stack);
  }));
  auto [thread_name, pool_name, stack] = info.get();
  EXPECT_EQ(thread_name, "server_backgrou");  // the kernel keeps 15 characters
  EXPECT_EQ(pool_name, "server_background-pool");
  EXPECT_GE(stack, net::kDefaultStackBytes);
  EXPECT_EQ(net::WorkerPool::current_name(), "");
}

// A process held to some CPUs (taskset, a cpuset) sizes its pools by those, not by the machine.
TEST(WorkerPool, ProcessorCountIsTheCpusTheProcessMayUse) {
  std::size_t all = net::processor_count(), pinned = 0;
  EXPECT_GE(all, 1u);
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    pinned = net::processor_count();
  }).join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(net::processor_count(), all);
}

TEST(WorkerPool, ShutdownDoesNotWaitForPendingTasks) {
  auto pool = std::move(net::WorkerPool::create("request-pool", 4).value());
  std::atomic<bool> finished{false};
  auto token = net::CancelToken();
  asio::co_spawn(pool->executor(), [&]() -> asio::awaitable<void> {
    co_await net::sleep_for(1h, token);
    finished = true;
  }, asio::detached);
  auto start = std::chrono::steady_clock::now();
  pool->shutdown();
  pool->join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(finished);
  EXPECT_TRUE(pool->stopped());
}

// Threads of this process whose name is `name`.
int threads_named(std::string_view name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) ++n;
  }
  return n;
}

TEST(WorkerPool, DestructionLeavesAStuckWorkerRunningAfterABoundedWait) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto pool = std::move(net::WorkerPool::create("process-pool", 2).value());
  // One worker blocks in a long call (a stuck execution); the other is idle.
  asio::post(pool->executor(), [released, ended] {
    released.wait();
    *ended = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(threads_named("process-pool"), 2);
  const auto started = std::chrono::steady_clock::now();
  pool.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, net::kExitWait - 50ms);
  EXPECT_LT(took, net::kExitWait + 1s);
  EXPECT_FALSE(*ended);
  EXPECT_EQ(threads_named("process-pool"), 1);  // the idle worker ended, the stuck one runs on
  // Once its call returns, the left worker ends by itself, touching nothing of the gone pool.
  release.set_value();
  for (int i = 0; i < 200 && threads_named("process-pool") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(threads_named("process-pool"), 0);
  // A pool whose workers are all idle is destroyed at once.
  auto idle = std::move(net::WorkerPool::create("utility-pool", 3).value());
  const auto idle_started = std::chrono::steady_clock::now();
  idle.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - idle_started, 500ms);
}

TEST(CancelToken, WakesWaitersOnEveryExecutorAndRunsCallbacksOnce) {
  auto a = std::move(net::WorkerPool::create("a", 1).value());
  auto b = std::move(net::WorkerPool::create("b", 2).value());
  net::CancelToken token;
  std::atomic<int> woke{0}, callbacks{0};
  auto reg = token.on_cancel([&] { ++callbacks; });
  {
    auto dropped = token.on_cancel([&] { callbacks += 100; });
  }
  for (auto* pool : {a.get(), b.get(), b.get()}) {
    asio::co_spawn(pool->executor(), [&, token]() -> asio::awaitable<void> {
      co_await token.wait();
      ++woke;
    }, asio::detached);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(woke, 0);
  token.cancel();
  token.cancel();
  for (int i = 0; i < 200 && woke < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke, 3);
  EXPECT_EQ(callbacks, 1);
  // Registering after the fact runs at once.
  auto late = token.on_cancel([&] { ++callbacks; });
  EXPECT_EQ(callbacks, 2);
}

// A registration removed while its callback runs on the cancelling thread waits for it to end:
// the callback may use what the owner frees right after (the wait of a coroutine posts to its
// executor, which was torn down under a late callback before), while a callback that removes
// its own registration does not wait for itself.
TEST(CancelToken, RemovingARunningCallbackWaitsForIt) {
  net::CancelToken token;
  std::atomic<bool> started{false}, ended{false};
  auto reg = token.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    ended = true;
  });
  std::thread canceller([&] { token.cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(ended) << "the registration went away while its callback ran";
  canceller.join();

  net::CancelToken own;
  net::CancelToken::Registration self;
  self = own.on_cancel([&] { self.reset(); });
  own.cancel();  // returns: no wait on itself
  SUCCEED();
}

TEST(CancelToken, SleepEndsEarlyOnCancel) {
  auto pool = std::move(net::WorkerPool::create("utility-pool", 1).value());
  net::CancelToken token;
  auto f = asio::co_spawn(pool->executor(), net::sleep_for(1h, token), asio::use_future);
  std::this_thread::sleep_for(20ms);
  token.cancel();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  auto g = asio::co_spawn(pool->executor(), net::sleep_for(1ms, net::CancelToken()), asio::use_future);
  EXPECT_TRUE(g.get());
}

TEST(Channel, OneShotDeliversOnceOrReportsClosed) {
  auto pool = std::move(net::WorkerPool::create("process-pool", 1).value());
  auto [tx, rx] = net::OneShot<int>::make(pool->executor());
  EXPECT_TRUE(tx.send(7));
  EXPECT_FALSE(tx.send(8));
  auto got = asio::co_spawn(pool->executor(), rx.receive(), asio::use_future).get();
  EXPECT_EQ(got, 7);
  std::optional<net::OneShot<int>::Receiver> rx2;
  {
    auto [tx2, r] = net::OneShot<int>::make(pool->executor());
    rx2.emplace(std::move(r));
  }
  auto closed = asio::co_spawn(pool->executor(), rx2->receive(), asio::use_future).get();
  EXPECT_FALSE(closed.has_value());
}

// The handlers are in place once cancel_on_termination_signal returns, whether or not the pool's
// thread has run anything yet (here it is held up until after the signal): a SIGTERM right after
// start-up is a request to stop, not the end of the process.
TEST(Signals, FirstSignalCancelsTokenAndLaterOnesAreSwallowed) {
  auto pool = std::move(net::WorkerPool::create("shutdown-pool", 1).value());
  std::promise<void> release;
  asio::post(pool->executor(), [held = release.get_future().share()] { held.wait(); });
  net::CancelToken token;
  std::promise<int> seen;
  net::cancel_on_termination_signal(pool->executor(), token, [&](int sig) { seen.set_value(sig); });
  ::kill(::getpid(), SIGTERM);
  release.set_value();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), SIGTERM);
  for (int i = 0; i < 100 && !token.cancelled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(token.cancelled());
  ::kill(::getpid(), SIGINT);  // would end the test process if nothing caught it
  std::this_thread::sleep_for(50ms);
  SUCCEED();
}
