// A forgiving byte cursor for the execution side: it never reads past its end; a read beyond it
// (or a malformed LEB) sets `bad` and yields zero, and callers check `bad` once per unit of work.
// The bytes it reads have been validated before, so `bad` means a bug or a damaged artefact, and
// the caller refuses the input instead of crashing.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace wasm::exec {

struct Cursor {
  const std::uint8_t* p = nullptr;
  const std::uint8_t* end = nullptr;
  bool bad = false;

  Cursor() = default;
  Cursor(const std::uint8_t* b, const std::uint8_t* e) : p(b), end(e) {}
  explicit Cursor(std::span<const std::uint8_t> s) : p(s.data()), end(s.data() + s.size()) {}

  bool at_end() const { return p >= end; }
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

  std::uint8_t u8() {
    if (p >= end) {
      bad = true;
      return 0;
    }
    return *p++;
  }
  std::uint8_t peek() const { return p < end ? *p : 0; }

  std::uint64_t uleb(int max_bits = 64) {
    std::uint64_t result = 0;
    int shift = 0;
    for (;;) {
      std::uint8_t b = u8();
      if (bad) return 0;
      if (shift < 64) result |= std::uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
      if (shift >= max_bits + 7) {
        bad = true;
        return 0;
      }
    }
    return result;
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(uleb(32)); }
  std::int64_t sleb(int max_bits = 64) {
    std::int64_t result = 0;
    int shift = 0;
    std::uint8_t b = 0;
    for (;;) {
      b = u8();
      if (bad) return 0;
      if (shift < 64) result |= std::int64_t(std::uint64_t(b & 0x7f) << shift);
      shift += 7;
      if (!(b & 0x80)) break;
      if (shift >= max_bits + 7) {
        bad = true;
        return 0;
      }
    }
    if (shift < 64 && (b & 0x40)) {
      result = static_cast<std::int64_t>(static_cast<std::uint64_t>(result) | (~std::uint64_t{0} << shift));
    }
    return result;
  }
  std::int32_t s32() { return static_cast<std::int32_t>(sleb(32)); }
  std::int64_t s64() { return sleb(64); }
  std::uint32_t fixed32() {
    std::uint32_t v = 0;
    if (remaining() < 4) {
      bad = true;
      p = end;
      return 0;
    }
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  }
  std::uint64_t fixed64() {
    std::uint64_t v = 0;
    if (remaining() < 8) {
      bad = true;
      p = end;
      return 0;
    }
    std::memcpy(&v, p, 8);
    p += 8;
    return v;
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (remaining() < n) {
      bad = true;
      p = end;
      return {};
    }
    std::span<const std::uint8_t> out(p, n);
    p += n;
    return out;
  }
  std::string_view name() {
    auto b = bytes(u32());
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
};

}  // namespace wasm::exec
