#include "codegen_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "jit.h"

namespace wasm::exec {

namespace {

class GenerationQueue {
 public:
  static GenerationQueue& instance() {
    static GenerationQueue queue;
    return queue;
  }

  GenerationQueue() { prepare_generation(); }

  bool add(std::weak_ptr<const CompiledModule> module, const CompiledFunction& fn, bool checked) {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      jobs_.push_back({std::move(module), &fn, checked});
      ++queued_;
    }
    work_.notify_one();
    return true;
  }

  void wait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t until = queued_;
    idle_.wait(lock, [&] { return done_ >= until; });
  }

  bool pause(bool paused) {
    bool before;
    {
      std::lock_guard lock(mutex_);
      before = paused_;
      paused_ = paused;
    }
    work_.notify_one();
    return before;
  }

  ~GenerationQueue() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Job {
    // Weak: a module whose last instance and store are gone is not kept for its code. The
    // function lives as long as its module.
    std::weak_ptr<const CompiledModule> module;
    const CompiledFunction* fn = nullptr;
    bool checked = false;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || (!paused_ && !jobs_.empty()); });
      if (stop_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      // Held while generating, so the module (and the function) outlive the generation; the
      // last reference may be this one, and the module is then freed here.
      if (auto module = job.module.lock()) generate_queued(*module, *job.fn, job.checked);
      lock.lock();
      ++done_;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, idle_;
  std::deque<Job> jobs_;                       // guarded by mutex_
  std::uint64_t queued_ = 0, done_ = 0;        // guarded by mutex_: jobs added, jobs finished
  bool paused_ = false, stop_ = false;         // guarded by mutex_
  std::thread thread_;                         // started by the first add
};

}  // namespace

bool queue_generation(std::weak_ptr<const CompiledModule> module, const CompiledFunction& fn, bool checked) noexcept {
  try {
    return GenerationQueue::instance().add(std::move(module), fn, checked);
  } catch (...) {
    return false;  // no thread or no memory: the caller generates the code itself
  }
}

void wait_for_queued_generation() { GenerationQueue::instance().wait(); }

bool pause_queued_generation(bool paused) { return GenerationQueue::instance().pause(paused); }

}  // namespace wasm::exec
