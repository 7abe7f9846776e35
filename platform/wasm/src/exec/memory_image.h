// Memory 0 of a module's instances: its initial contents as one sealed in-memory file (the
// image), mapped copy-on-write by every instance, so instantiation copies nothing and touches no
// page; and the slots it lives in, reservations of address space covering every 32-bit address
// plus a guard, kept by the module for its next instances instead of being unmapped and mapped
// again. In a guarded slot every access native code can make to memory 0 lands either in the
// memory or on a page without access, so the native tier leaves bounds checks to the fault.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace wasm {
struct MemoryInst;
}

namespace wasm::exec {

struct CompiledModule;

// Active data smaller than this is copied: a few pages of data are not worth an image.
inline constexpr std::size_t kMinImageBytes = 64 * 1024;

// A guarded slot: 4 GiB (any 32-bit address) and a guard of 2 GiB, which covers any static
// offset native code folds into the access (it checks larger ones itself).
inline constexpr std::uint64_t kGuardBytes = std::uint64_t{2} << 30;
inline constexpr std::uint64_t kGuardedSlotBytes = (std::uint64_t{4} << 30) + kGuardBytes;

class MemoryImage {
 public:
  MemoryImage(int fd, std::size_t length) : fd_(fd), length_(length) {}
  ~MemoryImage();
  MemoryImage(const MemoryImage&) = delete;
  MemoryImage& operator=(const MemoryImage&) = delete;
  int fd() const noexcept { return fd_; }
  std::size_t length() const noexcept { return length_; }  // whole OS pages
  // The contents, mapped read-only once (for putting back pages an instance wrote), or nullptr.
  const std::uint8_t* contents() const noexcept;

 private:
  int fd_;
  std::size_t length_;
  mutable std::once_flag mapped_once_;
  mutable const std::uint8_t* mapped_ = nullptr;
};

// A run of OS pages [from, to) of a slot.
struct PageRun {
  std::uint32_t from, to;
};

// What a kept slot knows of its pages between instances: the runs its instances wrote (private
// copies, which every reset puts back) and how many page faults the process had taken when the
// last reset that asked the kernel had put them back. Until the process takes another fault no
// page of the slot can change from the image's (or the zero page, or none) to a private one:
// writing such a page, by the guest, by the kernel on its behalf or by another thread, faults
// first. So a reset that finds the count unchanged puts back the known runs without asking.
struct SlotPages {
  std::vector<PageRun> written;
  std::size_t resident_bytes = 0;  // what the last reset that asked left resident
  std::uint64_t faults = 0;
  std::uint64_t fork_generation = 0;  // a forked child counts its own faults, from zero
  bool known = false;
};

// The slots of one module's memory 0 between instances. A kept slot is as a new instance needs
// it: [0, initial) read-write holding the image (or zeros), the rest without access.
//
// A module keeps resident (its pages left mapped, those an instance wrote copied back) as many
// slots as come back to it, up to a bound per module and a process-wide budget of resident
// bytes: as many as its instances ran at once, so the next ones start without page faults. A
// resident slot not taken again within the idle interval drops its pages (a process-wide
// trimming thread does it, sleeping while no slot is resident), so an idle process holds
// little; a few slots per module (and a bounded number in the process) are kept as address
// space only, the rest unmapped. Destroyed with the module and the last memory in one of its
// slots, unmapping what it keeps.
class SlotPool {
 public:
  SlotPool(std::shared_ptr<const MemoryImage> image, std::size_t initial);
  ~SlotPool();
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;
  const MemoryImage* image() const noexcept { return image_.get(); }
  std::size_t initial() const noexcept { return initial_; }
  // A slot ready for a new instance, or nullptr when address space cannot be reserved.
  std::uint8_t* take() noexcept;
  // Takes back the slot of a memory that grew to `size`: resets it, or unmaps it when full.
  void give(std::uint8_t* base, std::size_t size) noexcept;
  // Slots kept now, and how many of them are resident (tests).
  std::size_t kept() const noexcept;
  std::size_t resident() const noexcept;

 private:
  friend class SlotTrimmer;
  using Clock = std::chrono::steady_clock;
  std::uint8_t* reserve() noexcept;  // a fresh slot
  // Resets a slot for the next instance: the bytes it keeps resident (0: its pages dropped), or
  // nothing when it cannot be reset.
  std::optional<std::size_t> reset(std::uint8_t* base, std::size_t size, bool resident, SlotPages* pages) noexcept;
  // Puts back the written pages of a slot kept resident: the known runs when nothing could have
  // changed others, else what the kernel says was written.
  std::optional<std::size_t> restore(std::uint8_t* base, SlotPages* pages) noexcept;
  // Unmaps a slot and forgets its pages.
  void unmap(std::uint8_t* base) noexcept;
  // Puts back a slot without pages (at the front, behind the resident ones), or unmaps it.
  void keep_cold(std::uint8_t* base) noexcept;
  // Drops the pages of resident slots given back before `due`; the time the next one is due,
  // or Clock::time_point::max(). Called by the trimmer, which the destructor waits for.
  Clock::time_point trim(Clock::time_point due, Clock::duration idle) noexcept;

  std::shared_ptr<const MemoryImage> image_;
  std::size_t initial_;
  mutable std::mutex lock_;
  struct Kept {
    std::uint8_t* base;
    std::size_t resident_bytes;  // 0: its pages dropped
    Clock::time_point given;
  };
  // [0, cold_) without pages; then the resident ones in the order they came back, the most
  // recent last, where `take` looks first (so the idle ones are the oldest, just after cold_).
  std::vector<Kept> free_;
  // Every slot reserved and not unmapped, taken or kept. Nodes stay where they are, so the
  // holder of a slot uses its entry outside the lock.
  std::unordered_map<std::uint8_t*, SlotPages> pages_;
  std::size_t cold_ = 0;
  std::size_t trimming_ = 0;  // taken out by the trimmer, pages not yet dropped
  SlotPool* prev_ = nullptr;  // the trimmer's list, under its lock
  SlotPool* next_ = nullptr;
};

// Engine-internal settings (tests): how long a resident kept slot stays untaken before it drops
// its pages (default 1 s), and the process-wide budget of resident bytes in kept slots (default
// 512 MiB). Each returns the previous value.
std::chrono::nanoseconds set_slot_idle_interval(std::chrono::nanoseconds idle) noexcept;
std::size_t set_resident_slot_budget(std::size_t bytes) noexcept;
// Engine-internal setting: how many slots may be reserved at once in the process (kept or
// holding a memory; default 16384, 96 TiB of address space); a memory 0 that would need one
// more is mapped at its size with its accesses checked. Returns the previous value. And how many
// are reserved now (tests).
std::size_t set_reserved_slot_cap(std::size_t slots) noexcept;
std::size_t reserved_slot_count() noexcept;
// Bytes resident in the kept slots of every module, as the slots reported them, and how many
// slots a module keeps resident at most (tests).
std::size_t resident_kept_bytes() noexcept;
std::size_t max_resident_slots_per_module() noexcept;

// How a resident slot is reset: gives the pages of [base, base + length) the instance wrote their
// initial contents again (`image` up to its length, zeros after) and leaves the others as they
// are. Nothing when it cannot tell them apart or too many were written (the caller drops them
// all); otherwise the bytes left resident, and in `written` (when given) the runs it put back.
// It asks the kernel for the runs of pages mapped (PAGEMAP_SCAN) and reads the pagemap page by
// page where the kernel lacks that.
std::optional<std::size_t> restore_written(std::uint8_t* base, std::size_t length, const MemoryImage* image,
                                           std::vector<PageRun>* written = nullptr) noexcept;
// Engine-internal (tests): whether restore_written may ask for runs (false: it reads the pagemap
// page by page), returning the previous setting; and whether this kernel answers such a request.
bool set_pagemap_scan(bool enabled) noexcept;
bool pagemap_scan_available() noexcept;
// Engine-internal (tests): whether a reset may put back the runs it knows when the process took
// no page fault since the slot's last reset (false: it always asks), returning the previous
// setting; and how many resets did so and how many asked the kernel, since the process began.
bool set_known_page_resets(bool enabled) noexcept;
struct SlotResetCounts {
  std::uint64_t known = 0, asked = 0;
};
SlotResetCounts slot_reset_counts() noexcept;

// Built on a module's first instantiation and shared by all its instances.
struct MemoryImageCache {
  std::once_flag once;
  std::shared_ptr<const MemoryImage> image;  // none: the data segments are copied
  // Memory 0 lives in guarded slots: it is the module's own, 32-bit and not shared, and the
  // first instantiation could reserve a slot. Fixed from then on; native code relies on it, and
  // an instance whose memory 0 found no slot later runs the module's checked code instead
  // (`Instance::checked_memory0`).
  std::shared_ptr<SlotPool> slots;
  std::atomic<bool> guarded{false};
};

// The image of the module's memory 0, or nullptr where an image cannot stand for the active
// data segments: a memory that is imported, shared or 64-bit, more than one memory, an offset
// that is not a constant (an imported global), a segment beyond the initial size (its
// instantiation traps part-way, which the copy reproduces), or less data than kMinImageBytes.
const MemoryImage* memory_image(const CompiledModule& module);

// Whether memory 0 of the module's instances lies in guarded slots, but for those that found no
// slot (false before the first instantiation, which decides).
bool guarded_memory0(const CompiledModule& module) noexcept;

enum class Placement {
  // Not in a slot: map it at its size (and copy its segments). Either the module's memory 0 is
  // not slotted, or no slot could be had for this one (address space short, or the cap on
  // reserved slots reached): its instance then runs code that checks its accesses.
  Plain,
  Slot,  // placed: `memory` lies in a slot, holding the image when `memory.imaged`
};
// Places a new memory 0 (of its initial size, not yet mapped) of an instance of `module`.
Placement place_memory0(MemoryInst& memory, const CompiledModule& module) noexcept;

}  // namespace wasm::exec
