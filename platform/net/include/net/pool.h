// Named worker pools: an Asio io_context run by a fixed number of threads that carry the pool's
// name (visible in `top -H`, debuggers and crash dumps) and a stack of a set size.
//
//   auto pool = net::WorkerPool::create("request-pool", std::thread::hardware_concurrency());
//   asio::co_spawn(pool->executor(), serve(...), asio::detached);
//   pool->shutdown();   // stops the threads without waiting for the tasks still queued
//
// Thread-safe: every member may be called from any thread, except that the destructor must not
// run on one of the pool's own threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "net/error.h"

namespace net {

namespace asio = boost::asio;

inline constexpr std::size_t kDefaultStackBytes = 3 * 1024 * 1024;

class WorkerPool {
 public:
  // Starts `threads` workers (at least one), each with a stack of `stack_bytes`.
  static Result<std::unique_ptr<WorkerPool>> create(std::string name, std::size_t threads,
                                                    std::size_t stack_bytes = kDefaultStackBytes);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  const std::string& name() const noexcept { return name_; }
  std::size_t size() const noexcept { return threads_.size(); }
  asio::io_context& context() noexcept { return context_; }
  asio::any_io_executor executor() noexcept { return context_.get_executor(); }

  // Stops the pool without waiting: queued and suspended tasks are not run further, threads end
  // after their current handler. Idempotent.
  void shutdown() noexcept;
  // Waits until every worker thread has ended (after shutdown()). Not from a pool thread.
  void join() noexcept;
  bool stopped() const noexcept { return context_.stopped(); }

  // The name of the pool whose worker runs the calling thread, or empty.
  static std::string_view current_name() noexcept;

 private:
  WorkerPool(std::string name, std::size_t threads);
  static void* thread_main(void* self);

  std::string name_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<pthread_t> threads_;
  std::atomic<bool> joined_{false};
};

// The worker count of a pool that has "one worker per processor core".
std::size_t processor_count() noexcept;

}  // namespace net
