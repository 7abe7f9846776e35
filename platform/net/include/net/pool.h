// Named worker pools: a fixed number of threads that carry the pool's name (visible in `top -H`,
// debuggers and crash dumps) and a stack of a set size, each running its own Asio io_context.
// executor() hands out the workers' executors round-robin, so tasks (connections) spread over
// the workers and each runs on one thread's queue: no shared scheduler lock on the hot path.
// A task that needs to run on a particular worker keeps the executor it was given.
//
//   auto pool = net::WorkerPool::create("request-pool", std::thread::hardware_concurrency());
//   asio::co_spawn(pool->executor(), serve(...), asio::detached);
//   pool->shutdown();   // stops the threads without waiting for the tasks still queued
//
// Destroying a pool never hangs on a blocked worker: the destructor stops the pool and waits at
// most `kExitWait` for its threads; a worker still busy after that (stuck in a long call) is
// detached and left to end on its own, its event loop kept alive for it.
//
// Thread-safe: every member may be called from any thread, except that the destructor must not
// run on one of the pool's own threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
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
// How long a pool's destruction waits for a worker that is still running a task.
inline constexpr std::chrono::milliseconds kExitWait{1000};

class WorkerPool {
 public:
  // Starts `threads` workers (at least one), each with a stack of `stack_bytes`.
  static Result<std::unique_ptr<WorkerPool>> create(std::string name, std::size_t threads,
                                                    std::size_t stack_bytes = kDefaultStackBytes);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  const std::string& name() const noexcept { return name_; }
  std::size_t size() const noexcept { return workers_.size(); }
  // The next worker's executor (round-robin).
  asio::any_io_executor executor() noexcept;
  // Worker `index`'s executor (index < size()).
  asio::any_io_executor executor_at(std::size_t index) noexcept { return workers_[index]->context.get_executor(); }

  // Stops the pool without waiting: queued and suspended tasks are not run further, threads end
  // after their current handler. Idempotent.
  void shutdown() noexcept;
  // Waits until every worker thread has ended (after shutdown()). Not from a pool thread.
  void join() noexcept;
  // Waits at most `timeout` for the worker threads to end; true when all of them have.
  bool join_for(std::chrono::milliseconds timeout) noexcept;
  bool stopped() const noexcept;

  // The name of the pool whose worker runs the calling thread, or empty.
  static std::string_view current_name() noexcept;

 private:
  // An io_context whose services can be shut down ahead of its destruction (see ~WorkerPool).
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };
  // Everything a worker thread touches: a worker left running past the pool's destruction keeps
  // it (it is then never freed).
  struct Worker {
    Context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::string pool_name;
    pthread_t thread{};
    bool started = false;
    bool joined = false;
  };
  WorkerPool(std::string name, std::size_t threads);
  static void* thread_main(void* worker);

  std::string name_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  std::mutex join_mutex_;  // guards the workers' `joined`
};

// The worker count of a pool that has "one worker per processor core".
std::size_t processor_count() noexcept;

}  // namespace net
