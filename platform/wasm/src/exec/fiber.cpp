#include "wasm/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#if defined(KELV_SANITIZE)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace wasm {

namespace ctx = boost::context::detail;

namespace {

// The fiber running on this thread. Read through a non-inlined accessor: a fiber may come back
// on another thread, and the compiler must not reuse a thread-local address it computed before
// the switch.
thread_local Fiber* t_current = nullptr;

[[gnu::noinline]] Fiber*& current_slot() noexcept {
  asm volatile("" ::: "memory");
  return t_current;
}

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Finished fibers give their stacks back here, so that a burst of short executions (one per
// request) does not pay for mmap/mprotect/munmap each time. Bounded; stacks keep their guard.
class StackPool {
 public:
  void* take(std::size_t total) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count_; ++i) {
      if (stacks_[i].size == total) {
        void* p = stacks_[i].base;
        stacks_[i] = stacks_[--count_];
        return p;
      }
    }
    return nullptr;
  }
  bool give(void* base, std::size_t total) {
    std::lock_guard lock(mutex_);
    if (count_ == kMax) return false;
    stacks_[count_++] = {base, total};
    return true;
  }

 private:
  static constexpr std::size_t kMax = 64;
  struct Entry {
    void* base;
    std::size_t size;
  };
  std::mutex mutex_;
  Entry stacks_[kMax] = {};
  std::size_t count_ = 0;
};

StackPool& stack_pool() {
  static StackPool* pool = new StackPool();  // never destroyed: fibers may end during exit
  return *pool;
}

}  // namespace

Fiber* Fiber::current() noexcept { return current_slot(); }

struct FiberEntry {
  static void run(ctx::transfer_t transfer) {
    auto* self = static_cast<Fiber*>(transfer.data);
    self->caller_ = transfer.fctx;
#if defined(KELV_SANITIZE)
    __sanitizer_finish_switch_fiber(nullptr, &self->caller_stack_bottom_, &self->caller_stack_size_);
#endif
    try {
      self->body_();
    } catch (...) {
      self->exception_ = std::current_exception();
    }
    self->finished_ = true;
#if defined(KELV_SANITIZE)
    // nullptr: this fiber's fake stack is gone for good.
    __sanitizer_start_switch_fiber(nullptr, self->caller_stack_bottom_, self->caller_stack_size_);
#endif
    ctx::jump_fcontext(self->caller_, nullptr);
    __builtin_unreachable();
  }
};

std::string_view debug_name(ExecErrorCode code) noexcept {
  switch (code) {
    case ExecErrorCode::ResourceExhausted: return "ResourceExhausted";
    case ExecErrorCode::LinkError: return "LinkError";
    case ExecErrorCode::InstantiationTrap: return "InstantiationTrap";
    case ExecErrorCode::InvalidArgument: return "InvalidArgument";
    case ExecErrorCode::ArtefactError: return "ArtefactError";
    case ExecErrorCode::Unsupported: return "Unsupported";
    case ExecErrorCode::InvalidModule: return "InvalidModule";
  }
  return "Unknown";
}

std::expected<std::unique_ptr<Fiber>, ExecError> Fiber::create_impl(std::move_only_function<void()> body, std::size_t stack_size) {
  const std::size_t page = page_size();
  if (stack_size < 4 * page) stack_size = 4 * page;
  stack_size = (stack_size + page - 1) / page * page;
  const std::size_t total = stack_size + page;
  if (void* reused = stack_pool().take(total)) {
    std::unique_ptr<Fiber> fiber(new Fiber());
    fiber->body_ = std::move(body);
    fiber->mapping_ = reused;
    fiber->mapping_size_ = total;
    fiber->stack_low_ = static_cast<char*>(reused) + page;
    fiber->stack_size_ = stack_size;
    fiber->context_ = ctx::make_fcontext(fiber->stack_low_ + stack_size, stack_size, &FiberEntry::run);
    return fiber;
  }
  void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    return std::unexpected(ExecError(ExecErrorCode::ResourceExhausted,
                                     "cannot map a fiber stack of " + std::to_string(total) +
                                         " bytes: " + std::strerror(errno)));
  }
  // The guard page sits below the stack, which grows downwards: an overflow faults instead of
  // silently writing into a neighbour's memory.
  if (::mprotect(mapping, page, PROT_NONE) != 0) {
    const int err = errno;
    ::munmap(mapping, total);
    return std::unexpected(ExecError(ExecErrorCode::ResourceExhausted,
                                     std::string("cannot protect a fiber guard page: ") + std::strerror(err)));
  }
  std::unique_ptr<Fiber> fiber(new Fiber());
  fiber->body_ = std::move(body);
  fiber->mapping_ = mapping;
  fiber->mapping_size_ = total;
  fiber->stack_low_ = static_cast<char*>(mapping) + page;
  fiber->stack_size_ = stack_size;
  fiber->context_ = ctx::make_fcontext(fiber->stack_low_ + stack_size, stack_size, &FiberEntry::run);
  return fiber;
}

Fiber::~Fiber() {
  // A fiber destroyed while suspended never unwinds its stack: the owner must only drop fibers
  // that finished or whose frames hold nothing needing destruction (the engine finishes them).
  if (mapping_ == nullptr) return;
#if defined(KELV_SANITIZE)
  // Frames left on the stack keep their redzones poisoned in the shadow memory; a later mapping
  // at the same address (a guest memory, another stack) would inherit them.
  __asan_unpoison_memory_region(stack_low_, stack_size_);
#endif
  // Only finished (or never started) fibers hold no live frames; their stacks can be reused.
  if ((finished_ || !started_) && stack_pool().give(mapping_, mapping_size_)) return;
  ::munmap(mapping_, mapping_size_);
}

bool Fiber::resume() {
  if (finished_ || running_) return finished_;
  running_ = true;
  Fiber*& slot = current_slot();
  previous_ = slot;
  slot = this;
  void* first_arg = started_ ? nullptr : this;
  started_ = true;
#if defined(KELV_SANITIZE)
  __sanitizer_start_switch_fiber(&caller_fake_stack_, stack_low_, stack_size_);
#endif
  ctx::transfer_t back = ctx::jump_fcontext(context_, first_arg);
#if defined(KELV_SANITIZE)
  __sanitizer_finish_switch_fiber(caller_fake_stack_, nullptr, nullptr);
#endif
  // We are back on the resumer's stack (possibly a different thread than the one the fiber
  // left); `back.fctx` is where the fiber stopped.
  context_ = back.fctx;
  running_ = false;
  current_slot() = previous_;
  return finished_;
}

void Fiber::suspend() {
#if defined(KELV_SANITIZE)
  __sanitizer_start_switch_fiber(&fiber_fake_stack_, caller_stack_bottom_, caller_stack_size_);
#endif
  ctx::transfer_t back = ctx::jump_fcontext(caller_, nullptr);
  // Resumed, maybe by another thread: remember the new resumer.
  caller_ = back.fctx;
#if defined(KELV_SANITIZE)
  __sanitizer_finish_switch_fiber(fiber_fake_stack_, &caller_stack_bottom_, &caller_stack_size_);
#endif
}

}  // namespace wasm
