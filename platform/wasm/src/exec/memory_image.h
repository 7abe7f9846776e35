// Memory images: the initial contents of a module's memory as one sealed in-memory file, mapped
// copy-on-write by every instance, so instantiation copies nothing and touches no page; the
// guest pays a page fault for each page it writes and nothing for the pages it never touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace wasm {
struct MemoryInst;
}

namespace wasm::exec {

struct CompiledModule;

// Active data smaller than this is copied: mapping an image costs a reservation of address
// space, which a few pages of data are not worth.
inline constexpr std::size_t kMinImageBytes = 64 * 1024;

class MemoryImage {
 public:
  MemoryImage(int fd, std::size_t length) : fd_(fd), length_(length) {}
  ~MemoryImage();
  MemoryImage(const MemoryImage&) = delete;
  MemoryImage& operator=(const MemoryImage&) = delete;
  int fd() const noexcept { return fd_; }
  std::size_t length() const noexcept { return length_; }  // whole OS pages

 private:
  int fd_;
  std::size_t length_;
};

// Built on a module's first instantiation and shared by all its instances.
struct MemoryImageCache {
  std::once_flag once;
  std::unique_ptr<const MemoryImage> image;  // none: the data segments are copied
};

// The image of the module's memory 0, or nullptr where an image cannot stand for the active
// data segments: a memory that is imported, shared or 64-bit, more than one memory, an offset
// that is not a constant (an imported global), a segment beyond the initial size (its
// instantiation traps part-way, which the copy reproduces), or less data than kMinImageBytes.
const MemoryImage* memory_image(const CompiledModule& module);

// Moves a freshly created memory (untouched, of its initial size) into reserved address space
// covering its maximum, with the image mapped copy-on-write at its start; growth is then a
// protection change. False (the memory unchanged) when address space cannot be reserved: the
// caller copies the segments instead. The first such failure in the process logs one WARN.
bool map_memory_image(MemoryInst& memory, const MemoryImage& image);

}  // namespace wasm::exec
