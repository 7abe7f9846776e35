#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "memory_image.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "module.h"
#include "telemetry/log.h"
#include "wasm/runtime.h"

namespace wasm::exec {

namespace {

constexpr std::size_t kOsPage = 4096;
// Kept slots: a module keeps resident as many as come back to it (as many as its instances ran
// at once), up to max_resident_per_module() (2 per hardware thread, at most 32) and, in all
// modules, a budget of resident bytes (g_resident_budget: a JavaScript engine's slot holds about
// 2 MiB after a request, so the default keeps some 200 of them). Those
// the instance wrote little of stay resident: the pages it wrote get their initial contents back
// by copy and the image pages it read stay mapped, cheaper than faulting them in again, unless it
// wrote more than kKeepResidentBytes. Idle resident slots drop their pages; a module keeps
// kColdSlotsPerModule without pages (they fault in again for the next instance), and the
// process kSlotsInProcess in all, so idle modules hold little address space.
constexpr std::size_t kColdSlotsPerModule = 4;
constexpr std::size_t kSlotsInProcess = 256;
std::size_t max_resident_per_module() noexcept {
  static const std::size_t n = std::clamp<std::size_t>(2 * std::thread::hardware_concurrency(), 2, 32);
  return n;
}
constexpr std::size_t kKeepResidentBytes = 2u << 20;
constexpr std::size_t kClearedBytes = 64 * 1024;
// Asking which pages were written walks the page tables of the initial size (and, where the
// kernel cannot be asked for runs, reads 8 bytes per page): beyond this the question costs more
// than dropping the pages.
constexpr std::size_t kAskedBytes = 64u << 20;

// `i32.const k end`: the offset k; anything else (a global, an extended expression) is not a
// constant of the module alone.
std::optional<std::uint32_t> constant_offset(const ConstExpr& e) {
  const auto& b = e.bytes;
  if (b.size() < 3 || b[0] != 0x41 || b.back() != 0x0b) return std::nullopt;
  std::uint64_t value = 0;
  unsigned shift = 0;
  std::size_t i = 1;
  for (; i < b.size() - 1; ++i) {
    value |= static_cast<std::uint64_t>(b[i] & 0x7f) << shift;
    shift += 7;
    if ((b[i] & 0x80) == 0) break;
    if (shift >= 35) return std::nullopt;
  }
  if (i != b.size() - 2) return std::nullopt;
  if (shift < 64 && (b[i] & 0x40) != 0) value |= ~std::uint64_t{0} << shift;  // sign
  return static_cast<std::uint32_t>(value);
}

std::shared_ptr<const MemoryImage> build_image(const CompiledModule& m) {
  if (m.memories.size() != 1 || m.imported_memories != 0) return nullptr;
  const MemoryDef& mem = m.memories[0];
  if (mem.is64 || mem.shared) return nullptr;
  const std::uint64_t initial = mem.min * kPageSize;
  std::uint64_t end = 0, total = 0;
  for (const auto& d : m.datas) {
    if (d.mode != SegmentMode::Active) continue;
    auto off = constant_offset(d.offset);
    if (!off || d.memory != 0) return nullptr;
    if (*off > initial || d.bytes.size() > initial - *off) return nullptr;
    end = std::max<std::uint64_t>(end, *off + d.bytes.size());
    total += d.bytes.size();
  }
  if (total < kMinImageBytes) return nullptr;
  const std::size_t length = (end + kOsPage - 1) / kOsPage * kOsPage;
  const int fd = ::memfd_create("kelv-wasm-memory-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  auto image = std::make_shared<const MemoryImage>(fd, length);
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return nullptr;
  // In segment order: a later segment overwrites what an earlier one wrote, as copying does. The
  // gaps stay holes of the file and cost nothing.
  for (const auto& d : m.datas) {
    if (d.mode != SegmentMode::Active || d.bytes.empty()) continue;
    std::size_t done = 0;
    const off_t at = static_cast<off_t>(*constant_offset(d.offset));
    while (done < d.bytes.size()) {
      const ssize_t n = ::pwrite(fd, d.bytes.data() + done, d.bytes.size() - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      done += static_cast<std::size_t>(n);
    }
  }
  // Sealed: no one can change the contents every instance shares.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return nullptr;
  return image;
}

std::atomic<bool> g_reservation_failed{false};
std::atomic<std::size_t> g_kept{0};
// Slots reserved now (kept or holding a memory), and how many may be. 6 GiB each: the default
// leaves a quarter of a 47-bit address space to everything else.
std::atomic<std::size_t> g_reserved{0};
std::atomic<std::size_t> g_reserved_cap{16384};

void unmap_slot(void* base) noexcept {
  ::munmap(base, kGuardedSlotBytes);
  g_reserved.fetch_sub(1, std::memory_order_relaxed);
}

void warn_reservation_failed(int error) {
  if (g_reservation_failed.exchange(true)) return;
  telemetry::warn("wasm", "cannot reserve address space for WebAssembly memories (" + std::string(std::strerror(error)) +
                              "); memories are mapped at their size, every access checks its bounds and data "
                              "segments are copied");
}

// What /proc/self/pagemap says of each page: present, swapped, file-backed (or shared), mapped
// by this process only.
constexpr std::uint64_t kPresent = std::uint64_t{1} << 63, kSwapped = std::uint64_t{1} << 62,
                        kFilePage = std::uint64_t{1} << 61, kExclusive = std::uint64_t{1} << 56;

// The process's pagemap, opened again after a fork: reads and PAGEMAP_SCAN requests on it both
// answer for the process that opened it.
int pagemap_fd() noexcept {
  static std::mutex lock;
  static int fd = -1;
  static pid_t owner = 0;
  const pid_t self = ::getpid();
  std::lock_guard<std::mutex> guard(lock);
  if (owner != self) {
    if (fd >= 0) ::close(fd);
    fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    owner = self;
  }
  return fd;
}

// Linux's PAGEMAP_SCAN ioctl on the pagemap (6.7 on), declared here as the kernel's uapi
// linux/fs.h has it: installed headers may be older than the kernel the server runs on.
struct PageRegion {
  std::uint64_t start, end, categories;
};
struct PmScanArg {
  std::uint64_t size, flags, start, end, walk_end, vec, vec_len, max_pages;
  std::uint64_t category_inverted, category_mask, category_anyof_mask, return_mask;
};
static_assert(sizeof(PmScanArg) == 96 && sizeof(PageRegion) == 24);
constexpr unsigned long kPagemapScan = _IOWR('f', 16, PmScanArg);
constexpr std::uint64_t kIsFile = 1u << 2, kIsPresent = 1u << 3, kIsSwapped = 1u << 4, kIsPfnZero = 1u << 5;

// Whether to ask the kernel for ranges: off once it said it has no such ioctl, or forced off (tests).
std::atomic<bool> g_scan_missing{false};
std::atomic<bool> g_scan_enabled{true};

// Gives pages [from, to) of a slot their initial contents: the image's up to `image_pages`, zeros
// after.
void put_back(std::uint8_t* base, const std::uint8_t* contents, std::size_t image_pages, std::size_t from,
              std::size_t to) noexcept {
  const std::size_t copied_to = std::clamp(image_pages, from, to);
  if (copied_to > from) std::memcpy(base + from * kOsPage, contents + from * kOsPage, (copied_to - from) * kOsPage);
  if (to > copied_to) std::memset(base + copied_to * kOsPage, 0, (to - copied_to) * kOsPage);
}

// What restore_written does with the pages it is told of, run by run, whichever way it learnt them.
class Restorer {
 public:
  Restorer(std::uint8_t* base, const std::uint8_t* contents, std::size_t image_pages,
           std::vector<PageRun>* runs) noexcept
      : base_(base), contents_(contents), image_pages_(image_pages), runs_(runs) {
    if (runs_ != nullptr) runs_->clear();
  }
  // Pages [from, to) hold what the instance wrote (a private copy of an image page, an anonymous
  // page, or one swapped out): they get their initial contents back. False past the bound.
  bool written(std::size_t from, std::size_t to) noexcept {
    written_ += to - from;
    if (written_ * kOsPage > kKeepResidentBytes) return false;
    put_back(base_, contents_, image_pages_, from, to);
    if (runs_ != nullptr) {
      if (!runs_->empty() && runs_->back().to == from) {
        runs_->back().to = static_cast<std::uint32_t>(to);
      } else {
        try {
          runs_->push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)});
        } catch (...) {
          return false;  // no room to remember them: the caller drops the pages
        }
      }
    }
    return true;
  }
  // Pages [from, to) are anonymous but shared (the zero page, or pages a fork shares): dropped,
  // they read as the file or zeros again. Adjacent runs are dropped in one call.
  bool shared(std::size_t from, std::size_t to) noexcept {
    if (from != drop_to_ && !flush()) return false;
    if (drop_to_ == drop_from_) drop_from_ = from;
    drop_to_ = to;
    return true;
  }
  // Image pages only read: they stay mapped.
  void read(std::size_t pages) noexcept { read_ += pages; }
  bool flush() noexcept {
    const bool ok = drop_to_ == drop_from_ ||
                    ::madvise(base_ + drop_from_ * kOsPage, (drop_to_ - drop_from_) * kOsPage, MADV_DONTNEED) == 0;
    drop_from_ = drop_to_ = 0;
    return ok;
  }
  std::size_t resident_bytes() const noexcept { return (written_ + read_) * kOsPage; }

 private:
  std::uint8_t* base_;
  const std::uint8_t* contents_;
  std::size_t image_pages_;
  std::vector<PageRun>* runs_;  // where the runs put back go, or nullptr
  std::size_t written_ = 0, read_ = 0;
  std::size_t drop_from_ = 0, drop_to_ = 0;  // a run of pages to drop
};

// Reads the pagemap entry of every page (8 bytes each): exclusivity tells a page the instance
// wrote from one a fork shares.
bool restore_by_reading(int fd, std::uint8_t* base, std::size_t pages, Restorer& r) noexcept {
  const std::size_t first = reinterpret_cast<std::uintptr_t>(base) / kOsPage;
  std::uint64_t entries[512];
  for (std::size_t at = 0; at < pages;) {
    const std::size_t n = std::min<std::size_t>(std::size(entries), pages - at);
    const ssize_t got = ::pread(fd, entries, n * sizeof(std::uint64_t), static_cast<off_t>((first + at) * sizeof(std::uint64_t)));
    if (got != static_cast<ssize_t>(n * sizeof(std::uint64_t))) return false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t e = entries[i];
      const std::size_t page = at + i;
      const bool own = (e & kPresent) != 0 && (e & (kFilePage | kExclusive)) == kExclusive;
      if (own || (e & kSwapped) != 0) {
        if (!r.written(page, page + 1)) return false;
      } else if ((e & (kPresent | kFilePage)) == kPresent) {
        if (!r.shared(page, page + 1)) return false;
      } else if ((e & kPresent) != 0) {
        r.read(1);
      }
    }
    at += n;
  }
  return true;
}

enum class Scan {
  Done,
  Abandoned,    // more written than a slot keeps resident, or a drop failed: all pages go
  Failed,       // read the pagemap instead
  Unavailable,  // the kernel has no such ioctl
};

// Asks the kernel for the runs of pages that are present or swapped, with their categories: a
// few calls for the whole slot instead of 8 bytes per page, and the holes cost nothing. The
// categories carry no exclusivity, so pages a fork still shares count as written and are copied
// back (the drop of the reading path leaves the same contents); the zero page is told apart by
// its own category.
Scan restore_by_scanning(int fd, std::uint8_t* base, std::size_t pages, Restorer& r) noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  PageRegion regions[256];
  PmScanArg arg{};
  arg.size = sizeof arg;
  arg.start = start;
  arg.end = start + pages * kOsPage;
  arg.vec = reinterpret_cast<std::uintptr_t>(regions);
  arg.vec_len = std::size(regions);
  arg.category_anyof_mask = kIsPresent | kIsSwapped;
  arg.return_mask = kIsPresent | kIsSwapped | kIsFile | kIsPfnZero;
  for (bool first = true;; first = false) {
    const int n = ::ioctl(fd, kPagemapScan, &arg);
    if (n < 0) {
      if (first && (errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP)) return Scan::Unavailable;
      return Scan::Failed;
    }
    for (int i = 0; i < n; ++i) {
      const PageRegion& g = regions[i];
      if (g.start < arg.start || g.end > arg.end || g.start >= g.end) return Scan::Failed;
      const std::size_t from = (g.start - start) / kOsPage, to = (g.end - start) / kOsPage;
      const std::uint64_t c = g.categories;
      if ((c & kIsSwapped) != 0 || (c & (kIsPresent | kIsFile | kIsPfnZero)) == kIsPresent) {
        if (!r.written(from, to)) return Scan::Abandoned;
      } else if ((c & (kIsPresent | kIsFile)) == kIsPresent) {  // the zero page
        if (!r.shared(from, to)) return Scan::Abandoned;
      } else {
        r.read(to - from);
      }
    }
    if (arg.walk_end >= arg.end) return Scan::Done;
    // Stopped with its vector full: on from where it stopped (which must have moved).
    if (arg.walk_end <= arg.start || arg.walk_end % kOsPage != 0) return Scan::Failed;
    arg.start = arg.walk_end;
  }
}

}  // namespace

// Gives the pages of [base, base + length) an instance wrote their initial contents again
// (`image` up to its length, zeros after), leaving every other page as it is: pages only read
// stay mapped, so the next instance does not fault on them again. Nothing when the pages cannot
// be told apart or too many were written: the caller drops them all. Otherwise the bytes left
// resident.
std::optional<std::size_t> restore_written(std::uint8_t* base, std::size_t length, const MemoryImage* image,
                                           std::vector<PageRun>* written) noexcept {
  const int fd = pagemap_fd();
  if (fd < 0) return std::nullopt;
  const std::uint8_t* const contents = image != nullptr ? image->contents() : nullptr;
  if (image != nullptr && contents == nullptr) return std::nullopt;
  const std::size_t image_pages = image != nullptr ? image->length() / kOsPage : 0;
  const std::size_t pages = length / kOsPage;
  if (g_scan_enabled.load(std::memory_order_relaxed) && !g_scan_missing.load(std::memory_order_relaxed)) {
    Restorer r(base, contents, image_pages, written);
    switch (restore_by_scanning(fd, base, pages, r)) {
      case Scan::Done:
        if (!r.flush()) return std::nullopt;
        return r.resident_bytes();
      case Scan::Abandoned:
        return std::nullopt;
      case Scan::Unavailable:
        g_scan_missing.store(true, std::memory_order_relaxed);
        break;  // an older kernel: read the pagemap
      case Scan::Failed:
        break;  // read the pagemap: what was put back already reads the same again
    }
  }
  Restorer r(base, contents, image_pages, written);
  if (!restore_by_reading(fd, base, pages, r) || !r.flush()) return std::nullopt;
  return r.resident_bytes();
}

bool set_pagemap_scan(bool enabled) noexcept { return g_scan_enabled.exchange(enabled); }

bool pagemap_scan_available() noexcept {
  if (g_scan_missing.load(std::memory_order_relaxed)) return false;
  const int fd = pagemap_fd();
  if (fd < 0) return false;
  PmScanArg arg{};  // an empty range: only whether the ioctl is there
  arg.size = sizeof arg;
  return ::ioctl(fd, kPagemapScan, &arg) >= 0;
}

MemoryImage::~MemoryImage() {
  if (mapped_ != nullptr) ::munmap(const_cast<std::uint8_t*>(mapped_), length_);
  if (fd_ >= 0) ::close(fd_);
}

const std::uint8_t* MemoryImage::contents() const noexcept {
  std::call_once(mapped_once_, [&] {
    void* p = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) mapped_ = static_cast<const std::uint8_t*>(p);
  });
  return mapped_;
}

// ---- Slots ----

namespace {

std::atomic<std::int64_t> g_idle_ns{1'000'000'000};
std::atomic<std::size_t> g_resident_budget{std::size_t{512} << 20};
std::atomic<std::size_t> g_resident_bytes{0};

std::atomic<bool> g_known_resets{true};
std::atomic<std::uint64_t> g_resets_known{0}, g_resets_asked{0};

// Bumped in a forked child: its fault counts start again from zero, so what its parent counted
// says nothing there.
std::atomic<std::uint64_t> g_fork_generation{0};

std::uint64_t fork_generation() noexcept {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

// Page faults the process has taken, every thread's, those of threads gone included. A page of
// a slot turns from the image's (or the zero page, or none) into a private one only through a
// fault, whichever thread writes it and whether the guest or the kernel does.
std::optional<std::uint64_t> process_faults() noexcept {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(u.ru_minflt) + static_cast<std::uint64_t>(u.ru_majflt);
}

}  // namespace

// Drops the pages of resident kept slots that stay idle. One thread for the process, started
// with the first resident slot; it sleeps until the oldest resident slot is due, and without
// resident slots until one comes back, so an idle process is not woken. Pools are on its list
// from construction to destruction; it trims them under its lock, which a pool's destructor
// takes to leave the list. Never destroyed: pools may outlive static destruction at exit.
class SlotTrimmer {
 public:
  static SlotTrimmer& get() noexcept {
    static SlotTrimmer* const t = [] {
      auto* trimmer = new SlotTrimmer;
      // A forked child has the lock free (not held by a thread it has not got) and no thread
      // waiting: its first resident slot starts its own.
      ::pthread_atfork([] { get().lock_.lock(); }, [] { get().lock_.unlock(); },
                       [] {
                         get().armed_.store(false);
                         get().lock_.unlock();
                       });
      return trimmer;
    }();
    return *t;
  }
  void add(SlotPool* pool) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    pool->next_ = pools_;
    if (pools_ != nullptr) pools_->prev_ = pool;
    pools_ = pool;
  }
  void remove(SlotPool* pool) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    if (pool->prev_ != nullptr) pool->prev_->next_ = pool->next_;
    else pools_ = pool->next_;
    if (pool->next_ != nullptr) pool->next_->prev_ = pool->prev_;
  }
  // A resident slot came back: the thread must know when it is due. Cheap unless it sleeps
  // without a deadline.
  void arm() noexcept {
    if (armed_.load()) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (armed_.load()) return;
    const pid_t self = ::getpid();
    if (owner_ != self) {  // none yet, or this is a forked child, without the parent's threads
      try {
        std::thread([this] { run(); }).detach();
      } catch (...) {
        return;  // no trimming: resident slots stay so, within their bounds
      }
      owner_ = self;
    }
    armed_.store(true);
    wake_.notify_one();
  }
  // The idle interval changed: recompute the deadline.
  void poke() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    if (owner_ == 0) return;
    armed_.store(true);
    wake_.notify_one();
  }

 private:
  void run() noexcept {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      // Cleared before looking: a slot coming back after its pool was looked at sees it clear
      // (the pool's lock orders the two) and wakes the thread.
      armed_.store(false);
      const SlotPool::Clock::duration idle = std::chrono::nanoseconds(g_idle_ns.load(std::memory_order_relaxed));
      const auto now = SlotPool::Clock::now();
      auto next = SlotPool::Clock::time_point::max();
      for (SlotPool* p = pools_; p != nullptr; p = p->next_) next = std::min(next, p->trim(now - idle, idle));
      if (next != SlotPool::Clock::time_point::max()) {
        armed_.store(true);  // woken at `next` anyway
        wake_.wait_until(guard, next);
      } else {
        wake_.wait(guard, [&] { return armed_.load(); });
      }
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  SlotPool* pools_ = nullptr;
  std::atomic<bool> armed_{false};
  pid_t owner_ = 0;
};

std::chrono::nanoseconds set_slot_idle_interval(std::chrono::nanoseconds idle) noexcept {
  const auto before = std::chrono::nanoseconds(g_idle_ns.exchange(idle.count()));
  SlotTrimmer::get().poke();
  return before;
}

std::size_t set_resident_slot_budget(std::size_t bytes) noexcept { return g_resident_budget.exchange(bytes); }

std::size_t set_reserved_slot_cap(std::size_t slots) noexcept { return g_reserved_cap.exchange(slots); }

std::size_t reserved_slot_count() noexcept { return g_reserved.load(std::memory_order_relaxed); }

std::size_t resident_kept_bytes() noexcept { return g_resident_bytes.load(std::memory_order_relaxed); }

std::size_t max_resident_slots_per_module() noexcept { return max_resident_per_module(); }

bool set_known_page_resets(bool enabled) noexcept { return g_known_resets.exchange(enabled); }

SlotResetCounts slot_reset_counts() noexcept {
  return {g_resets_known.load(std::memory_order_relaxed), g_resets_asked.load(std::memory_order_relaxed)};
}

SlotPool::SlotPool(std::shared_ptr<const MemoryImage> image, std::size_t initial)
    : image_(std::move(image)), initial_(initial) {
  free_.reserve(max_resident_per_module() + kColdSlotsPerModule);
  SlotTrimmer::get().add(this);
}

SlotPool::~SlotPool() {
  SlotTrimmer::get().remove(this);
  std::size_t resident = 0;
  for (const Kept& k : free_) {
    unmap_slot(k.base);
    resident += k.resident_bytes;
  }
  pages_.clear();
  g_kept.fetch_sub(free_.size(), std::memory_order_relaxed);
  g_resident_bytes.fetch_sub(resident, std::memory_order_relaxed);
}

std::uint8_t* SlotPool::reserve() noexcept {
  if (g_reserved.fetch_add(1, std::memory_order_relaxed) >= g_reserved_cap.load(std::memory_order_relaxed)) {
    g_reserved.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* p = ::mmap(nullptr, kGuardedSlotBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    g_reserved.fetch_sub(1, std::memory_order_relaxed);
    warn_reservation_failed(errno);
    return nullptr;
  }
  auto* base = static_cast<std::uint8_t*>(p);
  try {
    std::lock_guard<std::mutex> guard(lock_);
    pages_.try_emplace(base).first->second.written.reserve(32);
  } catch (...) {
    unmap_slot(base);
    return nullptr;
  }
  const std::size_t mapped = image_ ? image_->length() : 0;
  const bool ok =
      (mapped == 0 ||
       ::mmap(base, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, image_->fd(), 0) != MAP_FAILED) &&
      (initial_ == mapped || ::mprotect(base + mapped, initial_ - mapped, PROT_READ | PROT_WRITE) == 0);
  if (!ok) {
    unmap(base);
    return nullptr;
  }
  // A reset that trusts the fault count to say which pages were written needs every private
  // page of the slot to appear through a fault; with transparent huge pages on for every
  // mapping, khugepaged could fold a slot's pages into a huge page and make the empty ones
  // around them present behind the process's back. A kernel without huge pages refuses the
  // advice, and has nothing to fold either.
  (void)::madvise(base, kGuardedSlotBytes, MADV_NOHUGEPAGE);
  return base;
}

void SlotPool::unmap(std::uint8_t* base) noexcept {
  {
    std::lock_guard<std::mutex> guard(lock_);
    pages_.erase(base);
  }
  unmap_slot(base);
}

std::uint8_t* SlotPool::take() noexcept {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!free_.empty()) {  // the most recent resident one first
      const Kept k = free_.back();
      free_.pop_back();
      if (free_.size() < cold_) cold_ = free_.size();
      g_kept.fetch_sub(1, std::memory_order_relaxed);
      if (k.resident_bytes != 0) g_resident_bytes.fetch_sub(k.resident_bytes, std::memory_order_relaxed);
      return k.base;
    }
  }
  return reserve();
}

std::optional<std::size_t> SlotPool::restore(std::uint8_t* base, SlotPages* pages) noexcept {
  // No instance holds the slot now: whatever its instance wrote was written, by faulting, before
  // this count. A fault while the known runs are put back (a page a fork shares) makes the next
  // reset ask again, which costs time, never contents.
  const std::optional<std::uint64_t> faults = process_faults();
  const std::uint64_t generation = fork_generation();
  const std::uint8_t* contents = image_ ? image_->contents() : nullptr;
  if (pages != nullptr && pages->known && faults && *faults == pages->faults && pages->fork_generation == generation &&
      (contents != nullptr || !image_) && g_known_resets.load(std::memory_order_relaxed)) {
    const std::size_t image_pages = image_ ? image_->length() / kOsPage : 0;
    for (const PageRun& r : pages->written) put_back(base, contents, image_pages, r.from, r.to);
    g_resets_known.fetch_add(1, std::memory_order_relaxed);
    return pages->resident_bytes;
  }
  g_resets_asked.fetch_add(1, std::memory_order_relaxed);
  if (pages == nullptr) return restore_written(base, initial_, image_.get());
  pages->known = false;
  const std::optional<std::size_t> bytes = restore_written(base, initial_, image_.get(), &pages->written);
  // Counted after the kernel answered and the pages were put back: the faults of the copy itself
  // (the image's own pages read for the first time, a page a fork shares) changed no page of the
  // slot outside the runs, as nothing else writes a slot no instance holds.
  const std::optional<std::uint64_t> counted = process_faults();
  if (bytes && counted) {
    pages->known = true;
    pages->faults = *counted;
    pages->fork_generation = generation;
    pages->resident_bytes = *bytes;
  }
  return bytes;
}

std::optional<std::size_t> SlotPool::reset(std::uint8_t* base, std::size_t size, bool resident,
                                           SlotPages* pages) noexcept {
  // Growth is taken back: those pages go, and lose their access.
  if (size > initial_ && (::madvise(base + initial_, size - initial_, MADV_DONTNEED) != 0 ||
                          ::mprotect(base + initial_, size - initial_, PROT_NONE) != 0)) {
    return std::nullopt;
  }
  if (initial_ == 0) return 0;
  if (resident) {
    // A page or so of zeros: clearing it is cheaper than asking which pages were written.
    if (!image_ && initial_ <= kClearedBytes) {
      std::memset(base, 0, initial_);
      return initial_;
    }
    // Nothing left resident means no page is left at all (those shared are dropped already):
    // nothing to drop either.
    if (initial_ <= kAskedBytes) {
      if (auto bytes = restore(base, pages)) return bytes;
    }
  }
  // A private file mapping reads the file again, the anonymous part zeros.
  if (pages != nullptr) pages->known = false;
  if (::madvise(base, initial_, MADV_DONTNEED) != 0) return std::nullopt;
  return 0;
}

void SlotPool::keep_cold(std::uint8_t* base) noexcept {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (cold_ < kColdSlotsPerModule && free_.size() < free_.capacity()) {
      free_.insert(free_.begin(), Kept{base, 0, {}});  // within capacity: no allocation
      ++cold_;
      return;
    }
  }
  g_kept.fetch_sub(1, std::memory_order_relaxed);
  unmap(base);
}

void SlotPool::give(std::uint8_t* base, std::size_t size) noexcept {
  bool keep = false, resident = false;
  SlotPages* pages = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = pages_.find(base); it != pages_.end()) pages = &it->second;
    resident = free_.size() - cold_ < max_resident_per_module() &&
               g_resident_bytes.load(std::memory_order_relaxed) < g_resident_budget.load(std::memory_order_relaxed);
    if ((resident || cold_ < kColdSlotsPerModule) && free_.size() < free_.capacity()) {
      keep = g_kept.fetch_add(1, std::memory_order_relaxed) < kSlotsInProcess;
      if (!keep) g_kept.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (!keep) {
    unmap(base);
    return;
  }
  const std::optional<std::size_t> bytes = reset(base, size, resident, pages);
  if (!bytes) {
    g_kept.fetch_sub(1, std::memory_order_relaxed);
    unmap(base);
    return;
  }
  if (*bytes != 0) {
    // Within the budget, or its pages go after all.
    const std::size_t budget = g_resident_budget.load(std::memory_order_relaxed);
    if (g_resident_bytes.fetch_add(*bytes, std::memory_order_relaxed) + *bytes <= budget) {
      bool kept = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (free_.size() - cold_ < max_resident_per_module() && free_.size() < free_.capacity()) {
          free_.push_back({base, *bytes, Clock::now()});  // within capacity: no allocation
          kept = true;
        }
      }
      if (kept) {
        SlotTrimmer::get().arm();
        return;
      }
    }
    g_resident_bytes.fetch_sub(*bytes, std::memory_order_relaxed);
    if (pages != nullptr) pages->known = false;
    if (::madvise(base, initial_, MADV_DONTNEED) != 0) {
      g_kept.fetch_sub(1, std::memory_order_relaxed);
      unmap(base);
      return;
    }
  }
  keep_cold(base);
}

SlotPool::Clock::time_point SlotPool::trim(Clock::time_point due, Clock::duration idle) noexcept {
  Kept idle_slots[64];
  std::size_t n = 0;
  auto next = Clock::time_point::max();
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The idle ones are the oldest resident ones, just after the cold ones.
    while (cold_ + n < free_.size() && n < std::size(idle_slots) && free_[cold_ + n].given <= due) {
      idle_slots[n] = free_[cold_ + n];
      ++n;
    }
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(cold_),
                free_.begin() + static_cast<std::ptrdiff_t>(cold_ + n));
    trimming_ = n;  // still resident until their pages are gone
    if (cold_ < free_.size()) next = free_[cold_].given + idle;
  }
  if (n == 0) return next;
  std::size_t dropped = 0;
  bool failed[std::size(idle_slots)];  // pages not dropped: unmapped instead
  for (std::size_t i = 0; i < n; ++i) {
    failed[i] = ::madvise(idle_slots[i].base, initial_, MADV_DONTNEED) != 0;
    dropped += idle_slots[i].resident_bytes;
  }
  std::uint8_t* unmapped[std::size(idle_slots)];
  std::size_t to_unmap = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < n; ++i) {
      // Without pages, what a slot knew of them is gone too (the next instance faults them in).
      if (auto it = pages_.find(idle_slots[i].base); it != pages_.end()) it->second.known = false;
      if (!failed[i] && cold_ < kColdSlotsPerModule && free_.size() < free_.capacity()) {
        free_.insert(free_.begin(), Kept{idle_slots[i].base, 0, {}});  // within capacity: no allocation
        ++cold_;
      } else {
        unmapped[to_unmap++] = idle_slots[i].base;
      }
    }
  }
  g_resident_bytes.fetch_sub(dropped, std::memory_order_relaxed);
  g_kept.fetch_sub(to_unmap, std::memory_order_relaxed);
  for (std::size_t i = 0; i < to_unmap; ++i) unmap(unmapped[i]);
  std::lock_guard<std::mutex> guard(lock_);
  trimming_ = 0;  // done: what `resident` says now holds
  return next;
}

std::size_t SlotPool::kept() const noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return free_.size();
}

std::size_t SlotPool::resident() const noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return free_.size() - cold_ + trimming_;
}

// ---- Memory 0 ----

namespace {

// The module's image and slots, decided once: the first instantiation reserves the first slot,
// kept at once for itself.
MemoryImageCache& prepared(const CompiledModule& m) {
  MemoryImageCache& cache = *m.memory_image;
  std::call_once(cache.once, [&] {
    cache.image = build_image(m);
    if (m.imported_memories != 0 || m.memories.empty()) return;
    const MemoryDef& mem = m.memories[0];
    if (mem.is64 || mem.shared || g_reservation_failed.load(std::memory_order_relaxed)) return;
    auto pool = std::make_shared<SlotPool>(cache.image, mem.min * kPageSize);
    std::uint8_t* first = pool->take();
    if (first == nullptr) return;
    pool->give(first, pool->initial());
    cache.slots = std::move(pool);
    cache.guarded.store(true, std::memory_order_release);
  });
  return cache;
}

}  // namespace

const MemoryImage* memory_image(const CompiledModule& module) { return prepared(module).image.get(); }

bool guarded_memory0(const CompiledModule& module) noexcept {
  return module.memory_image->guarded.load(std::memory_order_acquire);
}

Placement place_memory0(MemoryInst& memory, const CompiledModule& module) noexcept {
  MemoryImageCache* cache;
  try {
    cache = &prepared(module);
  } catch (...) {
    return Placement::Plain;
  }
  if (!cache->slots) return Placement::Plain;
  // Without a slot (no address space left, or the cap reached) this memory is mapped at its
  // size like any other; its instance runs code that checks every access.
  std::uint8_t* base = cache->slots->take();
  if (base == nullptr) return Placement::Plain;
  memory.base = base;
  memory.size = cache->slots->initial();
  memory.reserved = kGuardedSlotBytes;
  memory.in_reservation = true;
  memory.guarded = true;
  memory.imaged = cache->image != nullptr;
  memory.slot = cache->slots;
  return Placement::Slot;
}

}  // namespace wasm::exec
