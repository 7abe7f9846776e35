// A fiber: a guest execution's own native stack, switched with Boost.Context's fcontext.
//
// Every guest execution runs on a fiber so that a host function can park the guest where it is
// (an HTTP call, a database query) and let any worker thread pick it up again later. The type is
// deliberately thin: one mmap'ed stack with a guard page below it, two switch points (`resume`
// from the outside, `suspend` from the inside) and the AddressSanitizer annotations that make
// unwinding on a foreign stack legal in sanitizer builds.
//
// Rules:
//  - `resume` may be called from any thread, but never concurrently and never from inside the
//    fiber itself; the caller learns from its result whether the body finished.
//  - `suspend` may only be called from the fiber's own body (directly or deeper).
//  - Do not suspend while an exception is being handled (inside a catch block): the C++ runtime
//    keeps the caught-exception stack per thread and the fiber may come back on another one.
//  - An exception leaving the body is captured and handed to the resumer through `exception()`.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "wasm/exec_error.h"

namespace wasm {

class Fiber {
 public:
  static constexpr std::size_t kDefaultStackSize = std::size_t{1} << 20;

  // Maps a stack of `stack_size` usable bytes (rounded up to pages) plus a guard page.
  // `body` is called as body(Fiber&) on the fiber's stack at the first `resume`.
  template <class F>
  static std::expected<std::unique_ptr<Fiber>, ExecError> create(F body,
                                                             std::size_t stack_size = kDefaultStackSize) {
    return create_impl([b = std::move(body)]() mutable { b(*Fiber::current()); }, stack_size);
  }
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the fiber on the calling thread until it suspends or its body returns.
  // Returns true when the body has finished (it must not be resumed again).
  bool resume();
  // Gives control back to the thread that called `resume`. Only from inside the fiber.
  void suspend();

  bool finished() const noexcept { return finished_; }
  bool started() const noexcept { return started_; }
  // The exception that left the body, if any (available once finished).
  std::exception_ptr exception() const noexcept { return exception_; }

  // Lowest usable address of the stack (just above the guard page) and its usable size: the
  // interpreter compares its own stack pointer against this to stop deep recursion in time.
  const char* stack_low() const noexcept { return stack_low_; }
  std::size_t stack_size() const noexcept { return stack_size_; }

  // The fiber whose body is running on this thread, or nullptr on a thread's own stack.
  static Fiber* current() noexcept;

 private:
  Fiber() = default;
  static std::expected<std::unique_ptr<Fiber>, ExecError> create_impl(std::move_only_function<void()> body,
                                                                      std::size_t stack_size);
  friend struct FiberEntry;

  std::move_only_function<void()> body_;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  char* stack_low_ = nullptr;
  std::size_t stack_size_ = 0;
  void* context_ = nullptr;  // the fiber's saved context while it is not running
  void* caller_ = nullptr;   // the resumer's saved context while the fiber runs
  Fiber* previous_ = nullptr;  // the fiber that was current on the resuming thread
  bool started_ = false;
  bool finished_ = false;
  bool running_ = false;
  std::exception_ptr exception_;
  // Sanitizer bookkeeping: the resumer's stack (so that the switch back can be announced) and
  // the fake stacks of both sides.
  const void* caller_stack_bottom_ = nullptr;
  std::size_t caller_stack_size_ = 0;
  void* caller_fake_stack_ = nullptr;
  void* fiber_fake_stack_ = nullptr;
};

}  // namespace wasm
