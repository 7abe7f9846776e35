// SIMD128 operations. They share one dispatch cell (`simd`) with the sub-opcode as immediate and
// run here, out of the main loop: [simd][sub][d | a<<32][b | c<<32][x][y]. A v128 occupies two
// consecutive 64-bit slots. Memory forms carry the offset in x and memory | lane<<32 in y;
// v128.const and i8x16.shuffle carry their 16 bytes in x and y; lane operations their lane in x.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "interp.h"

namespace wasm::exec {

namespace {

// Executes one WebAssembly vector instruction per call by decoding its cell operands, computing in
// a local 16-byte V and storing the result in the frame at fp. Control goes through two switches:
// the first finishes loads, stores and constants, and the second handles lane-wise operations once
// a and b have been read as vectors. Lane work goes through small templates (map1, map2, cmp and
// the widening and narrowing helpers), where the element type picks both the lane count and the
// signedness. Vector results are built in r and written back last, so d may overlap the operand
// slots. Operations yielding a scalar write one slot and return early.
struct V {
  std::uint8_t b[16];
  template <class T>
  T lane(int i) const {
    T v;
    // Copying bytes reads the same 16 bytes as any lane type without breaking aliasing or
    // alignment rules. Lane 0 sits at the lowest address, so i must stay below 16 / sizeof(T).
    std::memcpy(&v, b + i * sizeof(T), sizeof(T));
    return v;
  }
  template <class T>
  void set(int i, T v) {
    std::memcpy(b + i * sizeof(T), &v, sizeof(T));
  }
};

V rd(const std::uint64_t* fp, std::uint32_t s) {
  V v;
  // Copies slots s and s + 1 together, so both must lie inside the frame.
  std::memcpy(v.b, fp + s, 16);
  return v;
}
void wr(std::uint64_t* fp, std::uint32_t s, const V& v) { std::memcpy(fp + s, v.b, 16); }

template <class T, class F>
V map1(const V& a, F f) {
  V r;
  // The cast back to T undoes integer promotion and gives modular lanes: u8 200 + 100 is computed
  // as int 300 and stored as 44. The loop covers all 16 bytes, which is why r can start
  // uninitialised.
  for (int i = 0; i < 16 / int(sizeof(T)); ++i) r.set<T>(i, static_cast<T>(f(a.lane<T>(i))));
  return r;
}
template <class T, class F>
V map2(const V& a, const V& b, F f) {
  V r;
  for (int i = 0; i < 16 / int(sizeof(T)); ++i) r.set<T>(i, static_cast<T>(f(a.lane<T>(i), b.lane<T>(i))));
  return r;
}
// Comparisons produce all-ones or zero lanes of the same width.
template <class T, class U, class F>
V cmp(const V& a, const V& b, F f) {
  V r;
  // T is the type compared and U the unsigned type written; they must have the same size, since
  // the lane count comes from T. The outer U() is needed for narrow lanes, where ~ promotes to
  // int. With a NaN operand the ordered comparisons and == give 0, while != gives all ones.
  for (int i = 0; i < 16 / int(sizeof(T)); ++i) r.set<U>(i, f(a.lane<T>(i), b.lane<T>(i)) ? U(~U(0)) : U(0));
  return r;
}
template <class T>
T sat(std::int64_t v) {
  // Callers compute in a wider type first, so v holds the exact value before clamping: for u8, 3 -
  // 5 = -2 becomes 0 and 200 + 100 = 300 becomes 255. The bounds pass through int64, so T must
  // have a range that fits in it.
  return static_cast<T>(std::clamp<std::int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}
template <class T>
T fmin_w(T a, T b) {
  // NaN must be tested first: comparisons with it are false, so the last line would return b even
  // when only a is NaN.
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  // -0 and +0 compare equal, so the sign bit has to decide: the minimum of +0 and -0 is -0, in
  // either operand order.
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class T>
T fmax_w(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  // Mirror of fmin_w: if a is -0 the answer is b, so +0 wins whenever either operand is +0.
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
template <class T>
T canon(T x) {
  // Replaces a NaN of whatever payload or sign with the one quiet NaN, so the result does not
  // depend on the input's NaN bits.
  return std::isnan(x) ? std::numeric_limits<T>::quiet_NaN() : x;
}
template <class I, class F>
I trunc_sat(F x) {
  // The three tests must come before the cast, because converting a NaN or an out-of-range value
  // to an integer is undefined in C++. NaN becomes 0.
  if (std::isnan(x)) return 0;
  if (x <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // As a float, the i32 maximum rounds up to 2147483648, so >= catches that value and the next
  // float below it, 2147483520, still converts exactly. As a double the bound is exact, and
  // 2147483647.5 also yields the maximum.
  if (x >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}
template <class T>
bool all_true(const V& a) {
  for (int i = 0; i < 16 / int(sizeof(T)); ++i) {
    // Compares whole lanes, so the type matters: bytes 01 00 repeated fail as u8 but pass as u16.
    if (a.lane<T>(i) == 0) return false;
  }
  return true;
}
template <class T>
std::uint32_t bitmask(const V& a) {
  std::uint32_t m = 0;
  for (int i = 0; i < 16 / int(sizeof(T)); ++i) {
    // The signed view turns the top-bit test into a sign test. Lane i goes to bit i: u8 lanes
    // 0x80, 0x7f, 0xff followed by zeros give binary 101, which is 5. Bits above the lane count
    // stay zero.
    if (static_cast<std::make_signed_t<T>>(a.lane<T>(i)) < 0) m |= 1u << i;
  }
  return m;
}
// Narrowing: lanes of a then b, saturated to the narrow type.
template <class From, class To>
V narrow(const V& a, const V& b) {
  V r;
  constexpr int n = 16 / sizeof(From);
  // From is signed in each use here, even when To is unsigned: an i32 lane of -1 narrows to u16 as
  // 0 and 70000 as 65535. The lanes of a fill the low half of the result and those of b the high
  // half.
  for (int i = 0; i < n; ++i) r.set<To>(i, sat<To>(a.lane<From>(i)));
  for (int i = 0; i < n; ++i) r.set<To>(n + i, sat<To>(b.lane<From>(i)));
  return r;
}
template <class From, class To>
V extend(const V& a, bool high) {
  V r;
  constexpr int n = 16 / sizeof(To);
  // n is the number of wide lanes, so n + i addresses the upper half of the source. The signedness
  // of From picks the extension: byte 0xff becomes 0xffff from i8 and 0x00ff from u8.
  for (int i = 0; i < n; ++i) r.set<To>(i, static_cast<To>(a.lane<From>(high ? n + i : i)));
  return r;
}
template <class From, class To>
V extmul(const V& a, const V& b, bool high) {
  V r;
  constexpr int n = 16 / sizeof(To);
  for (int i = 0; i < n; ++i) {
    const int k = high ? n + i : i;
    // Both factors are widened before multiplying, so the full product is kept: i8 -128 * -128
    // gives 16384 in i16.
    r.set<To>(i, static_cast<To>(static_cast<To>(a.lane<From>(k)) * static_cast<To>(b.lane<From>(k))));
  }
  return r;
}
template <class From, class To>
V extadd(const V& a) {
  V r;
  constexpr int n = 16 / sizeof(To);
  for (int i = 0; i < n; ++i) {
    // Adds neighbours 2i and 2i + 1 after widening, so the sum cannot overflow: u8 255 + 255 gives
    // 510 in u16.
    r.set<To>(i, static_cast<To>(static_cast<To>(a.lane<From>(2 * i)) + static_cast<To>(a.lane<From>(2 * i + 1))));
  }
  return r;
}
template <class T>
V shl(const V& a, std::uint32_t s) {
  // The count is taken modulo the lane width, which is a power of two: shifting u8 lanes by 9
  // shifts by 1. Without the mask, a count at or above the width of the promoted type would be
  // undefined.
  s &= sizeof(T) * 8 - 1;
  return map1<T>(a, [s](T x) { return static_cast<T>(x << s); });
}
template <class T>
V shr(const V& a, std::uint32_t s) {
  s &= sizeof(T) * 8 - 1;
  // The signedness of T selects the kind of shift: 0xf0 >> 2 is 0xfc as i8, where the sign is
  // copied in, and 0x3c as u8.
  return map1<T>(a, [s](T x) { return static_cast<T>(x >> s); });
}

using i8 = std::int8_t;
using u8 = std::uint8_t;
using i16 = std::int16_t;
using u16 = std::uint16_t;
using i32 = std::int32_t;
using u32 = std::uint32_t;
using i64 = std::int64_t;
using u64 = std::uint64_t;

}  // namespace

// Runs the single instruction at pc and returns true when it has completed. A false return means a
// trap was raised through ex, and the destination slots and memory are then untouched, since
// bounds are checked before anything is written.
bool simd_exec(ExecState& ex, Instance* inst, std::uint64_t* fp, const Cell* pc) {
  const std::uint32_t sub = static_cast<std::uint32_t>(pc[1].u);
  const std::uint32_t d = static_cast<std::uint32_t>(pc[2].u), a = static_cast<std::uint32_t>(pc[2].u >> 32);
  const std::uint32_t b = static_cast<std::uint32_t>(pc[3].u), c = static_cast<std::uint32_t>(pc[3].u >> 32);
  const std::uint64_t x = pc[4].u, y = pc[5].u;

  // Memory forms.
  auto addr = [&](std::uint32_t slot, std::uint64_t n, std::uint8_t*& p) {
    // The memory index is the low half of y; the high half holds the lane and must be cut off.
    MemoryInst* m = inst->memories[static_cast<std::uint32_t>(y)];
    std::uint64_t ea;
    // The sum of the 64-bit slot and the offset may wrap, hence the overflow check. Testing ea >
    // size first keeps size - ea from wrapping, and comparing that remainder with n avoids
    // computing ea + n. With size 65536 and ea 65530, 6 bytes remain: a 4-byte access passes and
    // an 8-byte one traps.
    if (__builtin_add_overflow(fp[slot], x, &ea) || ea > m->size || m->size - ea < n) return ex.fail(TrapKind::OutOfBoundsMemory);
    p = m->base + ea;
    return true;
  };
  const int lane = static_cast<int>(y >> 32);
  std::uint8_t* p = nullptr;
  // Zeroed on purpose: the zero-extending loads and the conversions that yield two narrow lanes
  // fill only the low part and rely on the rest being 0.
  V r{};
  switch (sub) {
    case 0: if (!addr(a, 16, p)) return false; std::memcpy(r.b, p, 16); wr(fp, d, r); return true;
    case 1: case 2: case 3: case 4: case 5: case 6: {
      if (!addr(a, 8, p)) return false;
      V src{};
      // Only 8 bytes are bounds-checked and read, so they go into the low half of src and are
      // widened from there with high = false.
      std::memcpy(src.b, p, 8);
      switch (sub) {
        case 1: r = extend<i8, i16>(src, false); break;
        case 2: r = extend<u8, u16>(src, false); break;
        case 3: r = extend<i16, i32>(src, false); break;
        case 4: r = extend<u16, u32>(src, false); break;
        case 5: r = extend<i32, i64>(src, false); break;
        default: r = extend<u32, u64>(src, false); break;
      }
      wr(fp, d, r);
      return true;
    }
    case 7: case 8: case 9: case 10: {
      // The sub-opcode gives the element size, 1, 2, 4 or 8 bytes: sub 9 gives n = 4, and the loop
      // then copies the same 4 bytes to offsets 0, 4, 8 and 12.
      const int n = 1 << (sub - 7);
      if (!addr(a, n, p)) return false;
      for (int i = 0; i < 16; i += n) std::memcpy(r.b + i, p, n);
      wr(fp, d, r);
      return true;
    }
    // In the store forms a is the address slot and b the vector slot; d is not used.
    case 11: if (!addr(a, 16, p)) return false; r = rd(fp, b); std::memcpy(p, r.b, 16); return true;
    case 92: case 93: {
      const int n = sub == 92 ? 4 : 8;
      if (!addr(a, n, p)) return false;
      // Loads 4 or 8 bytes into the low lane; the upper bytes keep the zeros r started with.
      std::memcpy(r.b, p, n);
      wr(fp, d, r);
      return true;
    }
    case 84: case 85: case 86: case 87: {
      const int n = 1 << (sub - 84);
      if (!addr(a, n, p)) return false;
      r = rd(fp, b);
      // Replaces one lane of the vector from b and keeps its other bytes. The lane must be below
      // 16 / n, or the copy would run past r.
      std::memcpy(r.b + lane * n, p, n);
      wr(fp, d, r);
      return true;
    }
    case 88: case 89: case 90: case 91: {
      const int n = 1 << (sub - 88);
      if (!addr(a, n, p)) return false;
      r = rd(fp, b);
      // Writes just the chosen lane's n bytes to memory; no frame slot changes.
      std::memcpy(p, r.b + lane * n, n);
      return true;
    }
    case 12: fp[d] = x; fp[d + 1] = y; return true;
    default: break;
  }
  // Both operands are read as full vectors whatever the operation. Where a or b names a scalar, as
  // in splats, lane replacement and shifts, the case reads fp directly and ignores va or vb.
  const V va = rd(fp, a);
  const V vb = rd(fp, b);
  const int ln = static_cast<int>(x);
  switch (sub) {
    case 13: {
      V idx;
      std::memcpy(idx.b, &x, 8);
      std::memcpy(idx.b + 8, &y, 8);
      // Indices 0 to 15 pick from va and 16 to 31 from vb: index 17 takes byte 1 of vb. An index
      // must stay below 32.
      for (int i = 0; i < 16; ++i) r.b[i] = idx.b[i] < 16 ? va.b[idx.b[i]] : vb.b[idx.b[i] - 16];
      break;
    }
    // Here the indices are run-time data, so any value of 16 or more gives 0 instead of reading
    // outside va.
    case 14: for (int i = 0; i < 16; ++i) r.b[i] = vb.b[i] < 16 ? va.b[vb.b[i]] : 0; break;
    case 15: for (int i = 0; i < 16; ++i) r.set<u8>(i, static_cast<u8>(fp[a])); break;
    case 16: for (int i = 0; i < 8; ++i) r.set<u16>(i, static_cast<u16>(fp[a])); break;
    // The integer and float forms share a case because only the bits move: a float travels in the
    // low 32 bits of its slot.
    case 17: case 19: for (int i = 0; i < 4; ++i) r.set<u32>(i, static_cast<u32>(fp[a])); break;
    case 18: case 20: for (int i = 0; i < 2; ++i) r.set<u64>(i, fp[a]); break;
    // Sign-extends to 32 bits, then goes through u32 so the upper half of the slot is zero: lane
    // 0xff becomes 0x00000000ffffffff. Scalar results return at once, because wr at the end would
    // also overwrite slot d + 1.
    case 21: fp[d] = static_cast<u32>(static_cast<i32>(va.lane<i8>(ln))); return true;
    case 22: fp[d] = va.lane<u8>(ln); return true;
    case 24: fp[d] = static_cast<u32>(static_cast<i32>(va.lane<i16>(ln))); return true;
    case 25: fp[d] = va.lane<u16>(ln); return true;
    case 27: case 31: fp[d] = va.lane<u32>(ln); return true;
    case 29: case 33: fp[d] = va.lane<u64>(ln); return true;
    // Starts from a copy of va so that the other lanes survive; the new value is the low bits of
    // scalar slot b.
    case 23: r = va; r.set<u8>(ln, static_cast<u8>(fp[b])); break;
    case 26: r = va; r.set<u16>(ln, static_cast<u16>(fp[b])); break;
    case 28: case 32: r = va; r.set<u32>(ln, static_cast<u32>(fp[b])); break;
    case 30: case 34: r = va; r.set<u64>(ln, fp[b]); break;
    // integer comparisons: eq ne lt_s lt_u gt_s gt_u le_s le_u ge_s ge_u
#define ICMP(base, S, U)                                                      \
  case base + 0: r = cmp<U, U>(va, vb, [](U p, U q) { return p == q; }); break; \
  case base + 1: r = cmp<U, U>(va, vb, [](U p, U q) { return p != q; }); break; \
  case base + 2: r = cmp<S, U>(va, vb, [](S p, S q) { return p < q; }); break;  \
  case base + 3: r = cmp<U, U>(va, vb, [](U p, U q) { return p < q; }); break;  \
  case base + 4: r = cmp<S, U>(va, vb, [](S p, S q) { return p > q; }); break;  \
  case base + 5: r = cmp<U, U>(va, vb, [](U p, U q) { return p > q; }); break;  \
  case base + 6: r = cmp<S, U>(va, vb, [](S p, S q) { return p <= q; }); break; \
  case base + 7: r = cmp<U, U>(va, vb, [](U p, U q) { return p <= q; }); break; \
  case base + 8: r = cmp<S, U>(va, vb, [](S p, S q) { return p >= q; }); break; \
  case base + 9: r = cmp<U, U>(va, vb, [](U p, U q) { return p >= q; }); break;
    // Equality uses the unsigned type since the bits alone decide; the orderings need both views.
    // Lanes 0xff and 0x01 compare as -1 < 1, true, in signed form and as 255 < 1, false, in
    // unsigned form.
    ICMP(35, i8, u8)
    ICMP(45, i16, u16)
    ICMP(55, i32, u32)
#undef ICMP
#define FCMP(base, F, U)                                                      \
  case base + 0: r = cmp<F, U>(va, vb, [](F p, F q) { return p == q; }); break; \
  case base + 1: r = cmp<F, U>(va, vb, [](F p, F q) { return p != q; }); break; \
  case base + 2: r = cmp<F, U>(va, vb, [](F p, F q) { return p < q; }); break;  \
  case base + 3: r = cmp<F, U>(va, vb, [](F p, F q) { return p > q; }); break;  \
  case base + 4: r = cmp<F, U>(va, vb, [](F p, F q) { return p <= q; }); break; \
  case base + 5: r = cmp<F, U>(va, vb, [](F p, F q) { return p >= q; }); break;
    FCMP(65, float, u32)
    FCMP(71, double, u64)
#undef FCMP
    case 77: r = map1<u64>(va, [](u64 p) { return ~p; }); break;
    // Bitwise operations do not depend on lane width, so two 64-bit lanes serve for every shape.
    case 78: r = map2<u64>(va, vb, [](u64 p, u64 q) { return p & q; }); break;
    // The second operand is the one inverted, so swapping the operands changes the result.
    case 79: r = map2<u64>(va, vb, [](u64 p, u64 q) { return p & ~q; }); break;
    case 80: r = map2<u64>(va, vb, [](u64 p, u64 q) { return p | q; }); break;
    case 81: r = map2<u64>(va, vb, [](u64 p, u64 q) { return p ^ q; }); break;
    case 82: {
      const V vc = rd(fp, c);
      // vc is a per-bit mask: 1 takes the bit from va, 0 from vb. Mask 0xf0 with bytes 0xab and
      // 0xcd gives 0xad.
      for (int i = 0; i < 2; ++i) r.set<u64>(i, (va.lane<u64>(i) & vc.lane<u64>(i)) | (vb.lane<u64>(i) & ~vc.lane<u64>(i)));
      break;
    }
    case 83: fp[d] = (va.lane<u64>(0) | va.lane<u64>(1)) != 0; return true;
    case 94:
      // Fills lanes 0 and 1 only; lanes 2 and 3 stay zero from the initialisation of r.
      for (int i = 0; i < 2; ++i) r.set<float>(i, canon(static_cast<float>(va.lane<double>(i))));
      break;
    case 95: for (int i = 0; i < 2; ++i) r.set<double>(i, canon(static_cast<double>(va.lane<float>(i)))); break;
    // Negating as int avoids overflow, and the cast back wraps: -128 becomes 128 and then -128
    // again, so the most negative lane maps to itself.
    case 96: r = map1<i8>(va, [](i8 p) { return p < 0 ? static_cast<i8>(-static_cast<int>(p)) : p; }); break;
    case 97: r = map1<i8>(va, [](i8 p) { return static_cast<i8>(-static_cast<int>(p)); }); break;
    case 98: r = map1<u8>(va, [](u8 p) { return std::popcount(p); }); break;
    case 99: fp[d] = all_true<u8>(va); return true;
    case 100: fp[d] = bitmask<u8>(va); return true;
    case 101: r = narrow<i16, i8>(va, vb); break;
    case 102: r = narrow<i16, u8>(va, vb); break;
    case 103: r = map1<float>(va, [](float p) { return canon(std::ceil(p)); }); break;
    case 104: r = map1<float>(va, [](float p) { return canon(std::floor(p)); }); break;
    case 105: r = map1<float>(va, [](float p) { return canon(std::trunc(p)); }); break;
    // nearbyint follows the thread's current rounding mode. In the default mode ties go to even,
    // so 2.5 gives 2 and 3.5 gives 4; a changed mode would change these results.
    case 106: r = map1<float>(va, [](float p) { return canon(std::nearbyint(p)); }); break;
    case 107: r = shl<u8>(va, static_cast<u32>(fp[b])); break;
    case 108: r = shr<i8>(va, static_cast<u32>(fp[b])); break;
    case 109: r = shr<u8>(va, static_cast<u32>(fp[b])); break;
    case 110: r = map2<u8>(va, vb, [](u8 p, u8 q) { return p + q; }); break;
    // The shift count is one scalar from slot b, applied to all lanes; shl and shr reduce it
    // modulo the lane width.
    case 111: r = map2<i8>(va, vb, [](i8 p, i8 q) { return sat<i8>(p + q); }); break;
    case 112: r = map2<u8>(va, vb, [](u8 p, u8 q) { return sat<u8>(p + q); }); break;
    case 113: r = map2<u8>(va, vb, [](u8 p, u8 q) { return p - q; }); break;
    case 114: r = map2<i8>(va, vb, [](i8 p, i8 q) { return sat<i8>(p - q); }); break;
    // p + q is computed as int, so sat sees the true sum: 100 + 100 = 200 clamps to 127, where the
    // wrapping add above would leave the bits of -56.
    case 115: r = map2<u8>(va, vb, [](u8 p, u8 q) { return sat<u8>(p - q); }); break;
    case 116: r = map1<double>(va, [](double p) { return canon(std::ceil(p)); }); break;
    case 117: r = map1<double>(va, [](double p) { return canon(std::floor(p)); }); break;
    case 118: r = map2<i8>(va, vb, [](i8 p, i8 q) { return std::min(p, q); }); break;
    case 119: r = map2<u8>(va, vb, [](u8 p, u8 q) { return std::min(p, q); }); break;
    case 120: r = map2<i8>(va, vb, [](i8 p, i8 q) { return std::max(p, q); }); break;
    case 121: r = map2<u8>(va, vb, [](u8 p, u8 q) { return std::max(p, q); }); break;
    case 122: r = map1<double>(va, [](double p) { return canon(std::trunc(p)); }); break;
    case 123: r = map2<u8>(va, vb, [](u8 p, u8 q) { return (p + q + 1) / 2; }); break;
    case 124: r = extadd<i8, i16>(va); break;
    case 125: r = extadd<u8, u16>(va); break;
    case 126: r = extadd<i16, i32>(va); break;
    // placeholder
    case 127: r = extadd<u16, u32>(va); break;
    case 128: r = map1<i16>(va, [](i16 p) { return p < 0 ? static_cast<i16>(-static_cast<int>(p)) : p; }); break;
    case 129: r = map1<i16>(va, [](i16 p) { return static_cast<i16>(-static_cast<int>(p)); }); break;
    // Multiplies as fixed-point fractions with 15 fractional bits; 0x4000 is half a unit and
    // rounds to nearest. Only -32768 * -32768 exceeds the range: it gives 32768, which sat brings
    // to 32767.
    case 130: r = map2<i16>(va, vb, [](i16 p, i16 q) { return sat<i16>((static_cast<i32>(p) * q + 0x4000) >> 15); }); break;
    case 131: fp[d] = all_true<u16>(va); return true;
    case 132: fp[d] = bitmask<u16>(va); return true;
    case 133: r = narrow<i32, i16>(va, vb); break;
    case 134: r = narrow<i32, u16>(va, vb); break;
    case 135: r = extend<i8, i16>(va, false); break;
    case 136: r = extend<i8, i16>(va, true); break;
    case 137: r = extend<u8, u16>(va, false); break;
    case 138: r = extend<u8, u16>(va, true); break;
    case 139: r = shl<u16>(va, static_cast<u32>(fp[b])); break;
    case 140: r = shr<i16>(va, static_cast<u32>(fp[b])); break;
    case 141: r = shr<u16>(va, static_cast<u32>(fp[b])); break;
    case 142: r = map2<u16>(va, vb, [](u16 p, u16 q) { return p + q; }); break;
    case 143: r = map2<i16>(va, vb, [](i16 p, i16 q) { return sat<i16>(p + q); }); break;
    case 144: r = map2<u16>(va, vb, [](u16 p, u16 q) { return sat<u16>(p + q); }); break;
    case 145: r = map2<u16>(va, vb, [](u16 p, u16 q) { return p - q; }); break;
    case 146: r = map2<i16>(va, vb, [](i16 p, i16 q) { return sat<i16>(p - q); }); break;
    case 147: r = map2<u16>(va, vb, [](u16 p, u16 q) { return sat<u16>(p - q); }); break;
    case 148: r = map1<double>(va, [](double p) { return canon(std::nearbyint(p)); }); break;
    case 149: r = map2<u16>(va, vb, [](u16 p, u16 q) { return static_cast<u16>(p * q); }); break;
    case 150: r = map2<i16>(va, vb, [](i16 p, i16 q) { return std::min(p, q); }); break;
    case 151: r = map2<u16>(va, vb, [](u16 p, u16 q) { return std::min(p, q); }); break;
    case 152: r = map2<i16>(va, vb, [](i16 p, i16 q) { return std::max(p, q); }); break;
    case 153: r = map2<u16>(va, vb, [](u16 p, u16 q) { return std::max(p, q); }); break;
    case 155: r = map2<u16>(va, vb, [](u16 p, u16 q) { return (p + q + 1) / 2; }); break;
    case 156: r = extmul<i8, i16>(va, vb, false); break;
    case 157: r = extmul<i8, i16>(va, vb, true); break;
    case 158: r = extmul<u8, u16>(va, vb, false); break;
    case 159: r = extmul<u8, u16>(va, vb, true); break;
    case 160: r = map1<i32>(va, [](i32 p) { return p < 0 ? static_cast<i32>(0u - static_cast<u32>(p)) : p; }); break;
    case 161: r = map1<u32>(va, [](u32 p) { return 0u - p; }); break;
    case 163: fp[d] = all_true<u32>(va); return true;
    case 164: fp[d] = bitmask<u32>(va); return true;
    case 167: r = extend<i16, i32>(va, false); break;
    case 168: r = extend<i16, i32>(va, true); break;
    case 169: r = extend<u16, u32>(va, false); break;
    case 170: r = extend<u16, u32>(va, true); break;
    case 171: r = shl<u32>(va, static_cast<u32>(fp[b])); break;
    case 172: r = shr<i32>(va, static_cast<u32>(fp[b])); break;
    case 173: r = shr<u32>(va, static_cast<u32>(fp[b])); break;
    case 174: r = map2<u32>(va, vb, [](u32 p, u32 q) { return p + q; }); break;
    case 177: r = map2<u32>(va, vb, [](u32 p, u32 q) { return p - q; }); break;
    case 181: r = map2<u32>(va, vb, [](u32 p, u32 q) { return p * q; }); break;
    case 182: r = map2<i32>(va, vb, [](i32 p, i32 q) { return std::min(p, q); }); break;
    case 183: r = map2<u32>(va, vb, [](u32 p, u32 q) { return std::min(p, q); }); break;
    case 184: r = map2<i32>(va, vb, [](i32 p, i32 q) { return std::max(p, q); }); break;
    case 185: r = map2<u32>(va, vb, [](u32 p, u32 q) { return std::max(p, q); }); break;
    case 186:
      for (int i = 0; i < 4; ++i) {
        // Each product fits in i32, but two products of -32768 * -32768 add up to 2^31. Adding as
        // u32 makes that wrap to 0x80000000 instead of overflowing a signed type.
        const u32 s = static_cast<u32>(static_cast<i32>(va.lane<i16>(2 * i)) * vb.lane<i16>(2 * i)) +
                      static_cast<u32>(static_cast<i32>(va.lane<i16>(2 * i + 1)) * vb.lane<i16>(2 * i + 1));
        r.set<u32>(i, s);
      }
      break;
    case 188: r = extmul<i16, i32>(va, vb, false); break;
    case 189: r = extmul<i16, i32>(va, vb, true); break;
    case 190: r = extmul<u16, u32>(va, vb, false); break;
    case 191: r = extmul<u16, u32>(va, vb, true); break;
    case 192: r = map1<i64>(va, [](i64 p) { return p < 0 ? static_cast<i64>(0ull - static_cast<u64>(p)) : p; }); break;
    case 193: r = map1<u64>(va, [](u64 p) { return 0ull - p; }); break;
    case 195: fp[d] = all_true<u64>(va); return true;
    case 196: fp[d] = bitmask<u64>(va); return true;
    case 199: r = extend<i32, i64>(va, false); break;
    case 200: r = extend<i32, i64>(va, true); break;
    case 201: r = extend<u32, u64>(va, false); break;
    case 202: r = extend<u32, u64>(va, true); break;
    case 203: r = shl<u64>(va, static_cast<u32>(fp[b])); break;
    case 204: r = shr<i64>(va, static_cast<u32>(fp[b])); break;
    case 205: r = shr<u64>(va, static_cast<u32>(fp[b])); break;
    case 206: r = map2<u64>(va, vb, [](u64 p, u64 q) { return p + q; }); break;
    case 209: r = map2<u64>(va, vb, [](u64 p, u64 q) { return p - q; }); break;
    case 213: r = map2<u64>(va, vb, [](u64 p, u64 q) { return p * q; }); break;
    case 214: r = cmp<u64, u64>(va, vb, [](u64 p, u64 q) { return p == q; }); break;
    case 215: r = cmp<u64, u64>(va, vb, [](u64 p, u64 q) { return p != q; }); break;
    case 216: r = cmp<i64, u64>(va, vb, [](i64 p, i64 q) { return p < q; }); break;
    case 217: r = cmp<i64, u64>(va, vb, [](i64 p, i64 q) { return p > q; }); break;
    case 218: r = cmp<i64, u64>(va, vb, [](i64 p, i64 q) { return p <= q; }); break;
    case 219: r = cmp<i64, u64>(va, vb, [](i64 p, i64 q) { return p >= q; }); break;
    case 220: r = extmul<i32, i64>(va, vb, false); break;
    case 221: r = extmul<i32, i64>(va, vb, true); break;
    case 222: r = extmul<u32, u64>(va, vb, false); break;
    case 223: r = extmul<u32, u64>(va, vb, true); break;
    // Sign changes work on the raw bits, so they also apply to zeros and leave a NaN's payload
    // intact.
    case 224: r = map1<u32>(va, [](u32 p) { return p & 0x7fffffffu; }); break;
    case 225: r = map1<u32>(va, [](u32 p) { return p ^ 0x80000000u; }); break;
    case 227: r = map1<float>(va, [](float p) { return canon(std::sqrt(p)); }); break;
    case 228: r = map2<float>(va, vb, [](float p, float q) { return p + q; }); break;
    case 229: r = map2<float>(va, vb, [](float p, float q) { return p - q; }); break;
    case 230: r = map2<float>(va, vb, [](float p, float q) { return p * q; }); break;
    case 231: r = map2<float>(va, vb, [](float p, float q) { return p / q; }); break;
    case 232: r = map2<float>(va, vb, [](float p, float q) { return fmin_w(p, q); }); break;
    case 233: r = map2<float>(va, vb, [](float p, float q) { return fmax_w(p, q); }); break;
    // Unlike fmin_w, this returns p whenever the comparison is false, so a NaN in either operand
    // or a pair of zeros yields p. Operand order therefore matters.
    case 234: r = map2<float>(va, vb, [](float p, float q) { return q < p ? q : p; }); break;
    case 235: r = map2<float>(va, vb, [](float p, float q) { return p < q ? q : p; }); break;
    case 236: r = map1<u64>(va, [](u64 p) { return p & 0x7fffffffffffffffull; }); break;
    case 237: r = map1<u64>(va, [](u64 p) { return p ^ 0x8000000000000000ull; }); break;
    case 239: r = map1<double>(va, [](double p) { return canon(std::sqrt(p)); }); break;
    case 240: r = map2<double>(va, vb, [](double p, double q) { return p + q; }); break;
    case 241: r = map2<double>(va, vb, [](double p, double q) { return p - q; }); break;
    case 242: r = map2<double>(va, vb, [](double p, double q) { return p * q; }); break;
    case 243: r = map2<double>(va, vb, [](double p, double q) { return p / q; }); break;
    case 244: r = map2<double>(va, vb, [](double p, double q) { return fmin_w(p, q); }); break;
    case 245: r = map2<double>(va, vb, [](double p, double q) { return fmax_w(p, q); }); break;
    case 246: r = map2<double>(va, vb, [](double p, double q) { return q < p ? q : p; }); break;
    case 247: r = map2<double>(va, vb, [](double p, double q) { return p < q ? q : p; }); break;
    case 248: for (int i = 0; i < 4; ++i) r.set<i32>(i, trunc_sat<i32>(va.lane<float>(i))); break;
    case 249: for (int i = 0; i < 4; ++i) r.set<u32>(i, trunc_sat<u32>(va.lane<float>(i))); break;
    case 250: for (int i = 0; i < 4; ++i) r.set<float>(i, static_cast<float>(va.lane<i32>(i))); break;
    case 251: for (int i = 0; i < 4; ++i) r.set<float>(i, static_cast<float>(va.lane<u32>(i))); break;
    // Two doubles give two integers; the upper two lanes stay zero.
    case 252: for (int i = 0; i < 2; ++i) r.set<i32>(i, trunc_sat<i32>(va.lane<double>(i))); break;
    case 253: for (int i = 0; i < 2; ++i) r.set<u32>(i, trunc_sat<u32>(va.lane<double>(i))); break;
    case 254: for (int i = 0; i < 2; ++i) r.set<double>(i, static_cast<double>(va.lane<i32>(i))); break;
    case 255: for (int i = 0; i < 2; ++i) r.set<double>(i, static_cast<double>(va.lane<u32>(i))); break;
    // Sub-opcodes without a case in either switch end here and trap before anything is written.
    default: return ex.fail(TrapKind::Unreachable);
  }
  wr(fp, d, r);
  return true;
}

}  // namespace wasm::exec
