#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "memory_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "module.h"
#include "telemetry/log.h"
#include "wasm/runtime.h"

namespace wasm::exec {

namespace {

constexpr std::size_t kOsPage = 4096;
// Past the maximum: an access beyond the memory that slipped past a check faults instead of
// reaching a neighbour.
constexpr std::size_t kGuardBytes = 64 * 1024;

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

std::unique_ptr<const MemoryImage> build_image(const CompiledModule& m) {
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
  auto image = std::make_unique<const MemoryImage>(fd, length);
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

}  // namespace

MemoryImage::~MemoryImage() {
  if (fd_ >= 0) ::close(fd_);
}

const MemoryImage* memory_image(const CompiledModule& module) {
  MemoryImageCache& cache = *module.memory_image;
  std::call_once(cache.once, [&] { cache.image = build_image(module); });
  return cache.image.get();
}

bool map_memory_image(MemoryInst& memory, const MemoryImage& image) {
  if (g_reservation_failed.load(std::memory_order_relaxed)) return false;
  if (memory.shared || memory.is64 || image.length() > memory.size) return false;
  const std::size_t reserve = memory.max_pages * kPageSize + kGuardBytes;
  void* p = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    if (!g_reservation_failed.exchange(true)) {
      telemetry::warn("wasm", "cannot reserve address space for WebAssembly memories (" +
                                  std::string(std::strerror(errno)) +
                                  "); memories are mapped at their size and their data segments copied");
    }
    return false;
  }
  auto* base = static_cast<std::uint8_t*>(p);
  const bool ok =
      ::mmap(base, image.length(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, image.fd(), 0) != MAP_FAILED &&
      (memory.size == image.length() ||
       ::mprotect(base + image.length(), memory.size - image.length(), PROT_READ | PROT_WRITE) == 0);
  if (!ok) {
    ::munmap(base, reserve);
    return false;
  }
  if (memory.base != nullptr) ::munmap(memory.base, memory.reserved);
  memory.base = base;
  memory.reserved = reserve;
  memory.in_reservation = true;
  return true;
}

}  // namespace wasm::exec
