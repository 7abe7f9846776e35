#include "net/pool.h"

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "telemetry/log.h"

namespace net {

namespace {
thread_local const std::string* t_pool_name = nullptr;
}

std::size_t processor_count() noexcept {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

WorkerPool::WorkerPool(std::string name, std::size_t threads) : name_(std::move(name)) {
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    workers_.back()->pool = this;
  }
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::create(std::string name, std::size_t threads,
                                                       std::size_t stack_bytes) {
  if (threads == 0) threads = 1;
  std::unique_ptr<WorkerPool> pool(new WorkerPool(std::move(name), threads));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return std::unexpected(Error(ErrorCode::Thread, fmt::format("cannot set a stack of {} bytes for {}: {}",
                                                                stack_bytes, pool->name_, std::strerror(rc))));
  }
  for (std::size_t i = 0; i < threads; ++i) {
    pthread_t thread;
    rc = pthread_create(&thread, &attr, &WorkerPool::thread_main, pool->workers_[i].get());
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(
          Error(ErrorCode::Thread, fmt::format("cannot start a worker of {}: {}", pool->name_, std::strerror(rc))));
    }
    // The kernel keeps at most 15 characters of a thread name.
    std::string short_name = pool->name_.substr(0, 15);
    pthread_setname_np(thread, short_name.c_str());
    pool->workers_[i]->thread = thread;
    pool->started_ = i + 1;
  }
  pthread_attr_destroy(&attr);
  return pool;
}

void* WorkerPool::thread_main(void* self) {
  auto* worker = static_cast<Worker*>(self);
  auto* pool = worker->pool;
  t_pool_name = &pool->name_;
  for (;;) {
    try {
      worker->context.run();
      break;
    } catch (const std::exception& e) {
      // A handler that throws must not take the worker down with it.
      KELV_LOG_ERROR("net::pool", "worker task failed", {{"pool", pool->name_}, {"error", e.what()}});
    }
  }
  return nullptr;
}

asio::any_io_executor WorkerPool::executor() noexcept {
  std::size_t i = workers_.size() == 1 ? 0 : next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->context.get_executor();
}

bool WorkerPool::stopped() const noexcept {
  for (const auto& w : workers_)
    if (!w->context.stopped()) return false;
  return true;
}

void WorkerPool::shutdown() noexcept {
  for (auto& w : workers_) {
    w->work.reset();
    w->context.stop();
  }
}

void WorkerPool::join() noexcept {
  if (joined_.exchange(true)) return;
  for (std::size_t i = 0; i < started_; ++i) pthread_join(workers_[i]->thread, nullptr);
}

WorkerPool::~WorkerPool() {
  shutdown();
  join();
  // Tasks left on one worker may own I/O objects of another (a connection holding the server
  // whose listener lives elsewhere). Destroy every queued task first, while all services exist.
  for (auto& w : workers_) w->context.shutdown();
}

std::string_view WorkerPool::current_name() noexcept {
  return t_pool_name ? std::string_view(*t_pool_name) : std::string_view();
}

}  // namespace net
