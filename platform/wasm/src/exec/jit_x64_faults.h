// The native tier's guarded accesses (jit_x64.cpp).
// An access to a guarded memory 0 (memory_image.h) has no bounds check: beyond the memory it
// faults, and the fault handler sends the thread to the access's trap path, which records the
// trap as the check would have. Each function with such accesses publishes where they are and
// where their trap paths start; the handler finds them without locks or allocation.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace wasm::exec {

struct FaultSites {
  std::uintptr_t start = 0, end = 0;                      // the function's pages
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sites;  // (access, trap path), from start; sorted
  std::atomic<FaultSites*> next{nullptr};
};

// Installed once, before the first guarded access is generated; false when it cannot be (the
// accesses keep their checks).
bool fault_handler_installed() noexcept;
// Makes a function's sites known to the handler, before its code can run.
void publish_fault_sites(FaultSites* f) noexcept;
// Unlinks and frees a module's sites once no handler can be reading them.
void withdraw_fault_sites(std::vector<FaultSites*>& mine) noexcept;

}  // namespace wasm::exec
