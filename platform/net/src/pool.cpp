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

WorkerPool::WorkerPool(std::string name, std::size_t threads)
    : name_(std::move(name)), context_(static_cast<int>(threads)), work_(context_.get_executor()) {}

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
    rc = pthread_create(&thread, &attr, &WorkerPool::thread_main, pool.get());
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(
          Error(ErrorCode::Thread, fmt::format("cannot start a worker of {}: {}", pool->name_, std::strerror(rc))));
    }
    // The kernel keeps at most 15 characters of a thread name.
    std::string short_name = pool->name_.substr(0, 15);
    pthread_setname_np(thread, short_name.c_str());
    pool->threads_.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  return pool;
}

void* WorkerPool::thread_main(void* self) {
  auto* pool = static_cast<WorkerPool*>(self);
  t_pool_name = &pool->name_;
  for (;;) {
    try {
      pool->context_.run();
      break;
    } catch (const std::exception& e) {
      // A handler that throws must not take the worker down with it.
      KELV_LOG_ERROR("net::pool", "worker task failed", {{"pool", pool->name_}, {"error", e.what()}});
    }
  }
  return nullptr;
}

void WorkerPool::shutdown() noexcept {
  work_.reset();
  context_.stop();
}

void WorkerPool::join() noexcept {
  if (joined_.exchange(true)) return;
  for (pthread_t t : threads_) pthread_join(t, nullptr);
}

WorkerPool::~WorkerPool() {
  shutdown();
  join();
}

std::string_view WorkerPool::current_name() noexcept {
  return t_pool_name ? std::string_view(*t_pool_name) : std::string_view();
}

}  // namespace net
