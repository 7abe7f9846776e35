#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "memory_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "module.h"
#include "telemetry/log.h"
#include "wasm/runtime.h"

namespace wasm::exec {

namespace {

constexpr std::size_t kOsPage = 4096;
// Kept slots: a module keeps a few for its next instances (as many as run at once, for a
// handler), and the process a bounded number in all, so idle modules hold little address space.
constexpr std::size_t kSlotsPerModule = 4;
constexpr std::size_t kSlotsInProcess = 64;
// The first slots a module keeps stay resident: the pages an instance wrote get their initial
// contents back by copy and the image pages it read stay mapped, cheaper than faulting them in
// again, unless it wrote more than kKeepResidentBytes. The module's other kept slots, and those,
// drop their pages (they fault in again for the next instance) and hold only address space.
constexpr std::size_t kResidentSlotsPerModule = 2;
constexpr std::size_t kKeepResidentBytes = 2u << 20;
constexpr std::size_t kClearedBytes = 64 * 1024;
// Asking which pages were written reads 8 bytes per page of the initial size: beyond this the
// question costs more than dropping the pages.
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

// The process's pagemap, opened again after a fork (the file names the process that opened it).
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

// Gives the pages of [base, base + length) an instance wrote their initial contents again
// (`image` up to its length, zeros after), leaving every other page as it is: pages only read
// stay mapped, so the next instance does not fault on them again. False when the pages cannot
// be told apart or too many were written: the caller drops them all.
bool restore_written(std::uint8_t* base, std::size_t length, const MemoryImage* image) noexcept {
  const int fd = pagemap_fd();
  if (fd < 0) return false;
  const std::uint8_t* const contents = image != nullptr ? image->contents() : nullptr;
  if (image != nullptr && contents == nullptr) return false;
  const std::size_t image_pages = image != nullptr ? image->length() / kOsPage : 0;
  const std::size_t pages = length / kOsPage;
  const std::size_t first = reinterpret_cast<std::uintptr_t>(base) / kOsPage;
  std::size_t written = 0;
  // Pages to drop, gathered into runs: [run_from, run_to).
  std::size_t run_from = 0, run_to = 0;
  const auto drop_run = [&] {
    const bool ok = run_to == run_from ||
                    ::madvise(base + run_from * kOsPage, (run_to - run_from) * kOsPage, MADV_DONTNEED) == 0;
    run_from = run_to = 0;
    return ok;
  };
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
        // Written by the instance (a private copy of an image page, or an anonymous page).
        if (++written * kOsPage > kKeepResidentBytes) return false;
        std::uint8_t* const p = base + page * kOsPage;
        if (page < image_pages) std::memcpy(p, contents + page * kOsPage, kOsPage);
        else std::memset(p, 0, kOsPage);
      } else if ((e & (kPresent | kFilePage)) == kPresent) {
        // Anonymous but shared: the zero page, or a page a fork shares. Dropped: it reads as
        // the file or zeros again.
        if (run_to != page && !drop_run()) return false;
        if (run_to == run_from) run_from = page;
        run_to = page + 1;
      }
    }
    at += n;
  }
  return drop_run();
}

}  // namespace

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

SlotPool::SlotPool(std::shared_ptr<const MemoryImage> image, std::size_t initial)
    : image_(std::move(image)), initial_(initial) {
  free_.reserve(kSlotsPerModule);
}

SlotPool::~SlotPool() {
  for (const Kept& k : free_) ::munmap(k.base, kGuardedSlotBytes);
  g_kept.fetch_sub(free_.size(), std::memory_order_relaxed);
}

std::uint8_t* SlotPool::reserve() noexcept {
  void* p = ::mmap(nullptr, kGuardedSlotBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    warn_reservation_failed(errno);
    return nullptr;
  }
  auto* base = static_cast<std::uint8_t*>(p);
  const std::size_t mapped = image_ ? image_->length() : 0;
  const bool ok =
      (mapped == 0 ||
       ::mmap(base, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, image_->fd(), 0) != MAP_FAILED) &&
      (initial_ == mapped || ::mprotect(base + mapped, initial_ - mapped, PROT_READ | PROT_WRITE) == 0);
  if (!ok) {
    ::munmap(base, kGuardedSlotBytes);
    return nullptr;
  }
  return base;
}

std::uint8_t* SlotPool::take() noexcept {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!free_.empty()) {  // the resident ones first
      std::uint8_t* base = free_.back().base;
      free_.pop_back();
      g_kept.fetch_sub(1, std::memory_order_relaxed);
      return base;
    }
  }
  return reserve();
}

bool SlotPool::reset(std::uint8_t* base, std::size_t size, bool resident) noexcept {
  // Growth is taken back: those pages go, and lose their access.
  if (size > initial_ && (::madvise(base + initial_, size - initial_, MADV_DONTNEED) != 0 ||
                          ::mprotect(base + initial_, size - initial_, PROT_NONE) != 0)) {
    return false;
  }
  if (initial_ == 0) return true;
  // A page or so of zeros: clearing it is cheaper than asking which pages were written.
  if (resident && !image_ && initial_ <= kClearedBytes) {
    std::memset(base, 0, initial_);
    return true;
  }
  if (resident && initial_ <= kAskedBytes && restore_written(base, initial_, image_.get())) return true;
  // A private file mapping reads the file again, the anonymous part zeros.
  return ::madvise(base, initial_, MADV_DONTNEED) == 0;
}

void SlotPool::give(std::uint8_t* base, std::size_t size) noexcept {
  bool keep = false, resident = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    resident = std::count_if(free_.begin(), free_.end(), [](const Kept& k) { return k.resident; }) <
               static_cast<std::ptrdiff_t>(kResidentSlotsPerModule);
    if (free_.size() < kSlotsPerModule && g_kept.fetch_add(1, std::memory_order_relaxed) < kSlotsInProcess) {
      keep = true;
    } else if (free_.size() < kSlotsPerModule) {
      g_kept.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (keep && reset(base, size, resident)) {
    std::lock_guard<std::mutex> guard(lock_);
    try {
      // Resident slots stay at the back, where `take` looks first.
      if (resident) free_.push_back({base, true});
      else free_.insert(free_.begin(), Kept{base, false});
      return;
    } catch (...) {
    }
  }
  if (keep) g_kept.fetch_sub(1, std::memory_order_relaxed);
  ::munmap(base, kGuardedSlotBytes);
}

std::size_t SlotPool::kept() const noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return free_.size();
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
    return guarded_memory0(module) ? Placement::Failed : Placement::Plain;
  }
  if (!cache->slots) return Placement::Plain;
  std::uint8_t* base = cache->slots->take();
  if (base == nullptr) return Placement::Failed;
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
