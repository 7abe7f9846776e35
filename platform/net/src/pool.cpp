#include "net/pool.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "telemetry/log.h"

namespace net {

namespace {
thread_local const std::string* t_pool_name = nullptr;

// Workers that outlived their pool (detached while stuck in a task). Kept reachable on purpose:
// their threads may still run on them.
std::mutex g_abandoned_mutex;
std::vector<void*>* g_abandoned = nullptr;  // guarded by g_abandoned_mutex
}

// The CPUs this process may run on (taskset, a cpuset), not every CPU of the machine: more
// workers than that only take turns on the same cores.
std::size_t processor_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int allowed = CPU_COUNT(&set); allowed > 0) return static_cast<std::size_t>(allowed);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

WorkerPool::WorkerPool(std::string name, std::size_t threads) : name_(std::move(name)) {
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    workers_.back()->pool_name = name_;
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
    pool->workers_[i]->started = true;
  }
  pthread_attr_destroy(&attr);
  return pool;
}

void* WorkerPool::thread_main(void* self) {
  auto* worker = static_cast<Worker*>(self);
  t_pool_name = &worker->pool_name;
  for (;;) {
    try {
      worker->context.run();
      break;
    } catch (const std::exception& e) {
      // A handler that throws must not take the worker down with it.
      KELV_LOG_ERROR("net::pool", "worker task failed", {{"pool", worker->pool_name}, {"error", e.what()}});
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
    if (w && !w->context.stopped()) return false;
  return true;
}

void WorkerPool::shutdown() noexcept {
  for (auto& w : workers_) {
    w->work.reset();
    w->context.stop();
  }
}

void WorkerPool::join() noexcept {
  std::lock_guard lock(join_mutex_);
  for (auto& w : workers_) {
    if (!w->started || w->joined) continue;
    pthread_join(w->thread, nullptr);
    w->joined = true;
  }
}

bool WorkerPool::join_for(std::chrono::milliseconds timeout) noexcept {
  std::lock_guard lock(join_mutex_);
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  deadline.tv_nsec += static_cast<long>(ns % 1'000'000'000);
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  bool all = true;
  for (auto& w : workers_) {
    if (!w->started || w->joined) continue;
    // Past the deadline this still collects a thread that has already ended.
    int rc = pthread_timedjoin_np(w->thread, nullptr, &deadline);
    if (rc == 0) w->joined = true;
    else all = false;
  }
  return all;
}

WorkerPool::~WorkerPool() {
  shutdown();
  // A worker stuck in a long task must not hang the process's exit: after a bounded wait it is
  // detached, and what it runs on (its io_context and queued tasks) is never destroyed.
  if (!join_for(kExitWait)) {
    std::size_t left = 0;
    std::lock_guard lock(g_abandoned_mutex);
    if (!g_abandoned) g_abandoned = new std::vector<void*>;
    for (auto& w : workers_) {
      if (!w->started || w->joined) continue;
      pthread_detach(w->thread);
      g_abandoned->push_back(w.release());
      ++left;
    }
    KELV_LOG_WARN("net::pool", "workers still busy at shutdown were left running",
                  {{"pool", name_}, {"workers", std::to_string(left)}});
  }
  // Tasks left on one worker may own I/O objects of another (a connection holding the server
  // whose listener lives elsewhere). Destroy every queued task first, while all services exist.
  for (auto& w : workers_)
    if (w) w->context.shutdown();
}

std::string_view WorkerPool::current_name() noexcept {
  return t_pool_name ? std::string_view(*t_pool_name) : std::string_view();
}

}  // namespace net
