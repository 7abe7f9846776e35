// The fault handler of the native tier's guarded accesses (jit_x64_faults.h): a fault at a
// published access continues at its trap path; any other fault goes to whoever handled the signal
// before.
#include "jit_x64_faults.h"

#if defined(KELV_WASM_JIT) && defined(__x86_64__)
#include <signal.h>
#include <ucontext.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace wasm::exec {

namespace {

std::atomic<FaultSites*> g_fault_sites{nullptr};
std::atomic<int> g_in_fault_handler{0};
std::mutex g_fault_sites_lock;  // writers
struct sigaction g_previous_segv, g_previous_bus;

// Where a fault at `pc` continues, or 0 when `pc` is no guarded access.
std::uintptr_t trap_path_of(std::uintptr_t pc) noexcept {
  g_in_fault_handler.fetch_add(1, std::memory_order_seq_cst);
  std::uintptr_t to = 0;
  for (FaultSites* f = g_fault_sites.load(std::memory_order_seq_cst); f != nullptr;
       f = f->next.load(std::memory_order_acquire)) {
    if (pc < f->start || pc >= f->end) continue;
    const auto at = static_cast<std::uint32_t>(pc - f->start);
    auto it = std::lower_bound(f->sites.begin(), f->sites.end(), std::pair<std::uint32_t, std::uint32_t>{at, 0});
    if (it != f->sites.end() && it->first == at) to = f->start + it->second;
    break;
  }
  g_in_fault_handler.fetch_sub(1, std::memory_order_seq_cst);
  return to;
}

void on_fault(int sig, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  const std::uintptr_t to = trap_path_of(static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]));
  if (to != 0) {
    uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(to);
    return;
  }
  // Not ours: whoever handled it before (a sanitizer's report), or what the signal does by
  // default: restored, the faulting instruction runs again and ends the process as it would have.
  const struct sigaction& previous = sig == SIGBUS ? g_previous_bus : g_previous_segv;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  sigemptyset(&restore.sa_mask);
  ::sigaction(sig, &restore, nullptr);
  if (info->si_code <= 0) ::raise(sig);  // sent, not raised by an instruction
}

}  // namespace

// Installed once, before the first guarded access is generated; false when it cannot be (the
// accesses keep their checks).
bool fault_handler_installed() noexcept {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = &on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGSEGV, &action, &g_previous_segv) == 0 && ::sigaction(SIGBUS, &action, &g_previous_bus) == 0;
  }();
  return installed;
}

void publish_fault_sites(FaultSites* f) noexcept {
  std::lock_guard<std::mutex> guard(g_fault_sites_lock);
  f->next.store(g_fault_sites.load(std::memory_order_relaxed), std::memory_order_relaxed);
  g_fault_sites.store(f, std::memory_order_seq_cst);
}

// Unlinks and frees a module's sites once no handler can be reading them.
void withdraw_fault_sites(std::vector<FaultSites*>& mine) noexcept {
  if (mine.empty()) return;
  {
    std::lock_guard<std::mutex> guard(g_fault_sites_lock);
    for (FaultSites* f : mine) {
      std::atomic<FaultSites*>* link = &g_fault_sites;
      while (link->load(std::memory_order_relaxed) != f) link = &link->load(std::memory_order_relaxed)->next;
      link->store(f->next.load(std::memory_order_relaxed), std::memory_order_seq_cst);
    }
  }
  // A handler that started before the unlinking may still walk them; one that starts after
  // cannot reach them. Handlers are short.
  while (g_in_fault_handler.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  for (FaultSites* f : mine) delete f;
  mine.clear();
}

}  // namespace wasm::exec

#endif
