// The canonical ABI: flattening, loading and storing of component values in a guest's core
// values and linear memory. Every read of guest data is checked (bounds, alignment,
// discriminants, handles, encodings) and a violation traps the call; nothing here trusts a
// guest pointer or length.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_set>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "internal.h"
#include "support/utf8.h"

namespace wasm::component {

using K = wasm::Value::Kind;

// Raises a violation as a C++ exception, from however deep in a nested value it is found.
// call_lowered catches it, and call_lifted_once catches it around its lowering and lifting steps;
// both turn it back into a returned trap. A helper that calls this from another place needs a
// catch of its own above it.
void abi_trap(std::string message) {
  AbiTrap t;
  t.trap.kind = wasm::TrapKind::Host;
  t.trap.message = std::move(message);
  throw t;
}

namespace {

// Rounds v up to a multiple of a, which must not be 0: 5 with alignment 4 gives (5 + 3) / 4 * 4 =
// 8, and 8 stays 8. The sum is made in 64 bits but the result is cut to 32, so offsets past 2^32
// wrap here; abi_full_size has its own 64-bit rounding for that reason.
std::uint32_t align_to(std::uint64_t v, std::uint32_t a) {
  return static_cast<std::uint32_t>((v + a - 1) / a * a);
}

// The cases of a variant-like type and the payload type of case `d` (null for a case without
// payload), read off the type in place: lifting and lowering ask for them on every call.
std::size_t case_count(const Type& t) {
  switch (t.kind) {
    case ValKind::Variant: return t.fields.size();
    case ValKind::Enum: return t.names.size();
    case ValKind::Option: case ValKind::Result: return 2;
    default: return 0;
  }
}
// The index d must already be below case_count(t), since a variant's fields are indexed without a
// check. For an option case 0 is the empty one and case 1 carries the value; for a result case 0
// is success and case 1 the error.
const Type* case_type(const Type& t, std::size_t d) {
  switch (t.kind) {
    case ValKind::Variant: return t.fields[d].second.get();
    case ValKind::Option: return d == 1 ? t.elem.get() : nullptr;
    case ValKind::Result: return d == 0 ? t.elem.get() : t.error.get();
    default: return nullptr;
  }
}
// Bytes of a discriminant in memory for n cases. The highest discriminant is n - 1, so 256 cases
// still fit one byte and 257 need two.
std::uint32_t disc_size(std::size_t n) { return n <= 256 ? 1 : n <= 65536 ? 2 : 4; }
// Number of 32-bit words for n flags, rounded up: 32 flags give 63 / 32 = 1, 33 give 64 / 32 = 2,
// and no flags give no word at all.
std::uint32_t flag_words(std::size_t n) { return static_cast<std::uint32_t>((n + 31) / 32); }

// Strictest alignment among the payloads, 1 when no case has one. The payload offset is computed
// from this and not from the case in hand, so all cases of a type put their payload at the same
// place.
std::uint32_t max_case_align(const Type& t, Addr w) {
  std::uint32_t a = 1;
  for (std::size_t d = 0, n = case_count(t); d < n; ++d)
    if (const Type* c = case_type(t, d)) a = std::max(a, abi_align(*c, w));
  return a;
}

// The core type of a slot that two cases share. Equal types stay, i32 with f32 shares 32 bits as
// an i32, and any other mix, such as f32 with f64 or i32 with i64, widens to i64. Values travel as
// bit patterns, so no number is converted when a slot is joined.
K join(K a, K b) {
  if (a == b) return a;
  if ((a == K::I32 && b == K::F32) || (a == K::F32 && b == K::I32)) return K::I32;
  return K::I64;
}

// Lifting and lowering both replace whatever NaN they meet with these patterns, so sign and
// payload bits of a NaN do not pass from one side to the other.
constexpr std::uint32_t kCanonNan32 = 0x7fc00000u;
constexpr std::uint64_t kCanonNan64 = 0x7ff8000000000000ull;

// ---- memory access ----

Addr addr(const AbiCx& cx) { return cx.opts != nullptr ? addr_of(cx.opts->memory) : Addr::I32; }

// The gate through which this code reaches guest memory: it checks the option and the range, then
// gives a view of the bytes. Callers take the view after any guest call they make, not before,
// because a realloc may grow the memory; keep that order when adding a store.
std::span<std::uint8_t> mem(AbiCx& cx, std::uint64_t ptr, std::uint64_t len) {
  if (cx.opts == nullptr || cx.opts->memory == nullptr) abi_trap("canonical ABI: the function has no memory option");
  auto v = cx.opts->memory->view(ptr, len);
  if (!v) abi_trap("canonical ABI: pointer out of bounds (" + std::to_string(ptr) + " + " + std::to_string(len) + ")");
  return *v;
}
template <class T>
T rd(AbiCx& cx, std::uint64_t ptr) {
  // Copying with memcpy puts no alignment demand on the host address and breaks no aliasing rule;
  // the alignment the ABI asks for is that of the guest pointer, which load_value and store_value
  // check before they come here.
  T v;
  std::memcpy(&v, mem(cx, ptr, sizeof(T)).data(), sizeof(T));
  return v;
}
template <class T>
void wr(AbiCx& cx, std::uint64_t ptr, T v) {
  std::memcpy(mem(cx, ptr, sizeof(T)).data(), &v, sizeof(T));
}
// A pointer-sized word of guest memory (a pointer or a length inside a stored value).
std::uint64_t rd_ptr(AbiCx& cx, std::uint64_t ptr) {
  return addr(cx) == Addr::I64 ? rd<std::uint64_t>(cx, ptr) : rd<std::uint32_t>(cx, ptr);
}
void wr_ptr(AbiCx& cx, std::uint64_t ptr, std::uint64_t v) {
  if (addr(cx) == Addr::I64) wr<std::uint64_t>(cx, ptr, v);
  else wr<std::uint32_t>(cx, ptr, static_cast<std::uint32_t>(v));
}

// Core values being lowered, kept inline up to what a call passes flat (every host call and
// every store of a scalar lowers into one): only wider values, such as many flags, reach the heap.
using FlatBuf = boost::container::small_vector<std::uint64_t, kMaxFlatParams + 1>;

}  // namespace

// Runs a guest function inside the execution that is already under way when hc belongs to the same
// store, and otherwise as a call of its own through wasm::call. The store comparison matters
// because a host context speaks for one store.
wasm::CallResult guest_call(wasm::HostContext* hc, wasm::Store& store, const wasm::FuncInst* f,
                            std::span<const wasm::Value> args) {
  if (hc != nullptr && &hc->store == &store) return hc->call(f, args);
  return wasm::call(store, f, args);
}

// Hands an abnormal end over to the calling execution. An exit records its code in the host
// context and other ends that are not traps record their kind there, so they are not mistaken for
// a plain trap; the trap is returned in each case for the caller to return. The cast relies on
// both enums numbering these kinds alike.
wasm::Trap pass_on(wasm::HostContext& hc, const AbiTrap& t) {
  if (t.kind == Outcome::Exit) {
    hc.exit(t.exit_code);
  } else if (t.kind != Outcome::Trap) {
    hc.end(static_cast<wasm::OutcomeKind>(static_cast<int>(t.kind)), t.trap.message);
  }
  return t.trap;
}

namespace {

// `what` names what the allocation holds ("list", "string", "arguments"), for the traps.
// Over a 64-bit memory realloc takes and returns i64 addresses; sizes stay below 2^32 either way,
// so that what one component can pass another of either width can take.
std::uint64_t call_realloc(AbiCx& cx, std::uint32_t align, std::uint64_t size, std::string_view what) {
  // Asks the guest for a fresh block: old pointer and old size are passed as 0, then alignment and
  // new size. The result is guest data like any other, so it is checked for alignment and range
  // before something is written there.
  if (cx.opts == nullptr || cx.opts->realloc == nullptr) abi_trap("canonical ABI: the function has no realloc option");
  if (size > 0xffffffffu) abi_trap("canonical ABI: allocation too large");
  const bool wide = addr(cx) == Addr::I64;
  const auto word = [wide](std::uint64_t v) { return wide ? wasm::Value::i64(v) : wasm::Value::i32(static_cast<std::uint32_t>(v)); };
  const wasm::Value args[] = {word(0), word(0), word(align), word(size)};
  auto r = guest_call(cx.hc, *cx.st->store, cx.opts->realloc, args);
  if (!r.ok()) {
    // A realloc that ran out of fuel, was interrupted or exited did not trap, so the kind and the
    // exit code travel inside the exception. That lets call_lowered and call_lifted_once report
    // the true end of the call.
    AbiTrap t;
    t.trap = r.trap;
    t.kind = to_outcome(r.kind);
    t.exit_code = r.exit_code;
    if (r.kind != wasm::OutcomeKind::Trap) {
      t.trap.kind = wasm::TrapKind::Host;
      t.trap.message = "realloc did not return: " + std::string(wasm::outcome_name(r.kind));
    }
    throw t;
  }
  if (r.values.size() != 1) abi_trap("canonical ABI: realloc has the wrong type");
  const std::uint64_t p = wide ? r.values[0].as_i64() : r.values[0].as_i32();
  // With alignment 4 a returned pointer of 6 leaves 2 and traps. The alignment is at least 1 for
  // each caller here, so the remainder is defined.
  if (p % align != 0)
    abi_trap(fmt::format("canonical ABI: realloc return: result not aligned (unaligned pointer {} for {}, alignment {})", p, what, align));
  if (cx.opts->memory == nullptr) mem(cx, p, size);  // traps: no memory option
  if (!cx.opts->memory->view(p, size))
    abi_trap(fmt::format("canonical ABI: realloc return: beyond end of memory ({} content out-of-bounds: {} + {})", what, p, size));
  return p;
}

// ---- strings ----

bool utf8_next(std::string_view s, std::size_t& i, char32_t& cp) {
  // Decodes one code point and moves i past it. A refused sequence has length 0, so i then still
  // points at its first byte, which is what utf8_incomplete needs to look at.
  const std::size_t n = support::utf8::decode(s, i, &cp);
  i += n;
  return n != 0;
}

// Whether the sequence at `i` that `utf8_next` refused is only cut short: a lead byte whose
// continuation bytes run to the end of the string, fewer than it announces.
bool utf8_incomplete(std::string_view s, std::size_t i) {
  // i must be inside the string. The lead byte tells how many bytes should follow: for E2 82 at
  // the end of the string n is 2, the string stops after one continuation byte, and the result is
  // true. E2 82 41 has its full length but a wrong byte, so it is invalid and not incomplete.
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t n = (b0 & 0xe0) == 0xc0 ? 1 : (b0 & 0xf0) == 0xe0 ? 2 : (b0 & 0xf8) == 0xf0 ? 3 : 0;
  if (n == 0 || i + n < s.size()) return false;
  for (std::size_t k = i + 1; k < s.size(); ++k)
    if ((static_cast<unsigned char>(s[k]) & 0xc0) != 0x80) return false;
  return true;
}

// Appends cp in one to four bytes, without checking it: callers pass a Latin-1 byte or a code
// point whose surrogates are already resolved. For 0x20AC the three-byte branch gives E2, 82, AC.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) { out += static_cast<char>(0xc0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3f)); }
  else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Decodes little-endian code units and traps on a surrogate without its partner. The caller passes
// twice the number of units, so the halving below leaves no odd byte behind.
std::string utf16_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t n = bytes.size() / 2;
  // Units are put together from single bytes, so the result does not depend on the byte order of
  // the host.
  auto unit = [&](std::size_t k) { return static_cast<char16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)); };
  for (std::size_t k = 0; k < n; ++k) {
    char32_t u = unit(k);
    if (u >= 0xd800 && u <= 0xdbff) {
      if (k + 1 >= n) abi_trap("canonical ABI: unpaired surrogate in a UTF-16 string");
      const char32_t lo = unit(k + 1);
      if (lo < 0xdc00 || lo > 0xdfff) abi_trap("canonical ABI: unpaired surrogate in a UTF-16 string");
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment of
      // k then skips the low half, which would otherwise be seen as unpaired on the next round.
      u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
      ++k;
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      abi_trap("canonical ABI: unpaired surrogate in a UTF-16 string");
    }
    put_utf8(out, u);
  }
  return out;
}

// Decodes a whole host string, and so is also its validity check: store_string calls it for UTF-8
// just for the trap and drops the result.
std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> cps;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    if (!utf8_next(s, i, cp)) abi_trap("host string is not valid UTF-8");
    cps.push_back(cp);
  }
  return cps;
}

// The bytes of a string a guest gives: out of bounds is the string's own trap (both names it goes
// by are in its text, so either is found in it).
std::span<std::uint8_t> string_bytes(AbiCx& cx, std::uint64_t ptr, std::uint64_t len) {
  // When there is no memory option this condition is false and mem raises its own trap for that,
  // so the text about string bounds is used just for a real range error.
  if (cx.opts != nullptr && cx.opts->memory != nullptr && !cx.opts->memory->view(ptr, len))
    abi_trap(fmt::format("canonical ABI: string pointer/length out of bounds of memory (string content out-of-bounds: {} + {})", ptr, len));
  return mem(cx, ptr, len);
}

// The high bit of the pointer-sized length: bit 31 over a 32-bit memory, bit 63 over a 64-bit one.
std::uint64_t utf16_tag(Addr a) { return std::uint64_t{1} << (ptr_size(a) * 8 - 1); }

// Reads a string of the guest into UTF-8, the form Val holds. The meaning of the length depends on
// the encoding: bytes for UTF-8, code units for UTF-16, and for the mixed encoding either Latin-1
// bytes or, with the tag bit set, UTF-16 units.
Val load_string_at(AbiCx& cx, std::uint64_t ptr, std::uint64_t tagged) {
  const StringEncoding enc = cx.opts ? cx.opts->encoding : StringEncoding::Utf8;
  const std::uint64_t kTag = utf16_tag(addr(cx));
  // latin1+utf16 strings are 2-aligned in either form: the guest cannot know which form the
  // other side will pick.
  if (enc != StringEncoding::Utf8 && ptr % 2 != 0) abi_trap("canonical ABI: unaligned pointer for a string");
  if (enc == StringEncoding::Utf8 || (enc == StringEncoding::Latin1Utf16 && !(tagged & kTag))) {
    // For UTF-8 the tag bit has no meaning, so a length that reaches it is refused as too long. In
    // the Latin-1 case the condition above has already excluded it.
    if (tagged >= kTag) abi_trap("canonical ABI: string too long");
    auto bytes = string_bytes(cx, ptr, tagged);
    if (enc == StringEncoding::Latin1Utf16) {
      std::string out;
      // A Latin-1 byte is its own code point, but bytes from 0x80 up take two bytes in UTF-8: E9
      // becomes C3 A9.
      for (auto b : bytes) put_utf8(out, b);
      return Val::string(std::move(out));
    }
    std::string s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t i = 0;
    char32_t cp;
    // Walks the string just to validate it; the bytes are already copied and are returned
    // unchanged. On a refusal i stands at the bad sequence, which picks the more exact of the two
    // messages.
    while (i < s.size())
      if (!utf8_next(s, i, cp)) abi_trap(utf8_incomplete(s, i) ? "canonical ABI: invalid utf-8 in a string: incomplete utf-8 byte sequence"
                                                             : "canonical ABI: invalid utf-8 in a string");
    return Val::string(std::move(s));
  }
  const std::uint64_t units = tagged & ~kTag;
  if (enc == StringEncoding::Utf16 && (tagged & kTag)) abi_trap("canonical ABI: string too long");
  if (ptr % 2 != 0) abi_trap("canonical ABI: unaligned pointer for a UTF-16 string");
  // Below the tag bit twice the units cannot wrap, even at 64 bits.
  return Val::string(utf16_to_utf8(string_bytes(cx, ptr, units * 2)));
}

// Writes a host string into a block from the guest's realloc and returns its pointer and its
// length in the units of the encoding. The string is decoded before the allocation, so invalid
// UTF-8 traps without having run guest code.
std::pair<std::uint64_t, std::uint64_t> store_string(AbiCx& cx, const std::string& s) {
  const StringEncoding enc = cx.opts ? cx.opts->encoding : StringEncoding::Utf8;
  if (enc == StringEncoding::Utf8) {
    code_points(s);  // validates
    const std::uint64_t p = call_realloc(cx, 1, s.size(), "string");
    if (!s.empty()) std::memcpy(mem(cx, p, s.size()).data(), s.data(), s.size());
    return {p, s.size()};
  }
  const auto cps = code_points(s);
  // The mixed encoding takes the one-byte form when all code points are at most 0xFF. A single
  // character above that, such as 0x20AC, sends the whole string to UTF-16.
  bool latin1 = enc == StringEncoding::Latin1Utf16;
  if (latin1)
    for (char32_t c : cps)
      if (c > 0xff) latin1 = false;
  if (latin1) {
    const std::uint64_t p = call_realloc(cx, 2, cps.size(), "string");
    auto m = mem(cx, p, cps.size());
    for (std::size_t k = 0; k < cps.size(); ++k) m[k] = static_cast<std::uint8_t>(cps[k]);
    return {p, cps.size()};
  }
  std::vector<char16_t> units;
  for (char32_t c : cps) {
    // Splits a code point above the 16-bit range into a surrogate pair: 0x1F600 less 0x10000 is
    // 0xF600, whose upper bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
    if (c >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  const std::uint64_t p = call_realloc(cx, 2, units.size() * 2, "string");
  auto m = mem(cx, p, units.size() * 2);
  for (std::size_t k = 0; k < units.size(); ++k) {
    m[2 * k] = static_cast<std::uint8_t>(units[k] & 0xff);
    m[2 * k + 1] = static_cast<std::uint8_t>(units[k] >> 8);
  }
  // The length counts code units, not bytes, although the allocation was sized in bytes. In the
  // mixed encoding the tag bit is added, because the reader could not otherwise tell this form
  // from Latin-1.
  std::uint64_t len = units.size();
  if (enc == StringEncoding::Latin1Utf16) len |= utf16_tag(addr(cx));
  return {p, len};
}

// ---- handles ----

Val lift_handle(AbiCx& cx, const Type& t, std::uint32_t h) {
  // Turns a guest handle into the representation it stands for, after checking that the handle's
  // resource type is the one asked for. A borrow leaves the entry in the table and counts a lend;
  // an own takes the entry out, so the guest can't use that handle afterwards.
  HandleEntry& e = cx.st->handle(h);
  if (e.rt != t.resource) wrong_handle_type(h, t.resource, e.rt);
  if (t.kind == ValKind::Borrow) {
    // The handle is lent for the call: it cannot move out (as an own of the same call) or be
    // dropped until the call returns (`release_lends`).
    ++e.lends;
    cx.lent.push_back(h);
    return Val::borrow(e.rep);
  }
  if (!e.own) abi_trap("cannot lift own resource from a borrow (handle " + std::to_string(h) + ")");
  // Catches one handle given both as a borrow and as an own in the same call, and also an own that
  // a call still in progress has on loan. Removing it would leave the borrower with a
  // representation that nobody holds for it.
  if (e.lends != 0) abi_trap("cannot remove owned resource while borrowed");
  const std::uint32_t rep = e.rep;
  cx.st->remove_handle(h);
  return Val::own(rep);
}

std::uint32_t lower_handle(AbiCx& cx, const Val& v, const Type& t) {
  if (v.kind != ValKind::Own && v.kind != ValKind::Borrow) abi_trap("host value is not a resource handle");
  const auto rep = static_cast<std::uint32_t>(v.bits);
  // A component that receives a borrow of a resource it defines itself gets the bare
  // representation. No table entry is made, so there is nothing for it to drop.
  if (t.kind == ValKind::Borrow && t.resource->owner == cx.st) return rep;
  const std::uint32_t h = cx.st->add_handle(t.resource, rep, t.kind == ValKind::Own);
  // Remembered so that call_lifted_once can see whether the callee dropped the borrow before
  // returning, and can take it back if the call ended otherwise. An own is not recorded, since it
  // now belongs to the callee.
  if (t.kind == ValKind::Borrow) cx.borrowed.push_back(h);
  return h;
}

void check_kind(const Val& v, const Type& t) {
  // Kinds must match exactly and nothing is widened: a host value of kind u8 is refused for a u32
  // parameter. This also lets the lowering code read the member of Val that belongs to the kind
  // without asking again.
  ValKind want = t.kind;
  if (v.kind != want) abi_trap("host value of kind " + std::string(kind_name(v.kind)) + " given for " + type_name(t));
}

std::uint32_t checked_disc(const Val& v, std::size_t n) {
  if (v.disc >= n) abi_trap("host value has case " + std::to_string(v.disc) + " of " + std::to_string(n));
  return v.disc;
}

std::uint32_t check_char(std::uint64_t c) {
  // A char is a Unicode scalar value: 0x10FFFF is the last one allowed, and D800 to DFFF are
  // refused although they lie below it. Used in both directions, for guest slots and for host
  // values.
  if (c >= 0x110000 || (c >= 0xd800 && c <= 0xdfff)) abi_trap("canonical ABI: invalid `char` bit pattern " + std::to_string(c));
  return static_cast<std::uint32_t>(c);
}

}  // namespace

// ---- layout ----

std::uint32_t abi_align(const Type& t, Addr w) {
  // A cached alignment of 0 means that nothing is cached yet, which works because a real alignment
  // is at least 1. The size and the flat count test this same field before they use their own
  // cached values.
  if (t.cached_align != 0) return w == Addr::I64 ? t.cached_align64 : t.cached_align;
  switch (t.kind) {
    case ValKind::Bool: case ValKind::S8: case ValKind::U8: return 1;
    case ValKind::S16: case ValKind::U16: return 2;
    case ValKind::S32: case ValKind::U32: case ValKind::F32: case ValKind::Char: return 4;
    case ValKind::S64: case ValKind::U64: case ValKind::F64: return 8;
    case ValKind::String: case ValKind::List: return ptr_size(w);
    case ValKind::Own: case ValKind::Borrow: return 4;
    case ValKind::Record: case ValKind::Tuple: {
      std::uint32_t a = 1;
      for (const auto& f : t.fields) a = std::max(a, abi_align(*f.second, w));
      return a;
    }
    case ValKind::Flags: {
      const auto n = t.names.size();
      // Beyond 16 flags the alignment stays 4 while the size grows by whole words: 40 flags take 8
      // bytes aligned to 4.
      return n <= 8 ? 1 : n <= 16 ? 2 : 4;
    }
    // Variants, enums, options and results come here. The discriminant counts too: an enum of 300
    // cases has no payload but is aligned to 2 for its two-byte discriminant.
    default: return std::max(disc_size(case_count(t)), max_case_align(t, w));
  }
}

std::uint32_t abi_size(const Type& t, Addr w) {
  if (t.cached_align != 0) return w == Addr::I64 ? t.cached_size64 : t.cached_size;
  switch (t.kind) {
    case ValKind::Bool: case ValKind::S8: case ValKind::U8: return 1;
    case ValKind::S16: case ValKind::U16: return 2;
    case ValKind::S32: case ValKind::U32: case ValKind::F32: case ValKind::Char: return 4;
    case ValKind::S64: case ValKind::U64: case ValKind::F64: return 8;
    case ValKind::String: case ValKind::List: return 2 * ptr_size(w);
    case ValKind::Own: case ValKind::Borrow: return 4;
    case ValKind::Record: case ValKind::Tuple: {
      std::uint64_t s = 0;
      // Each field starts at the next multiple of its alignment, and the end is rounded up as well
      // so that list elements can follow each other. A u8 then a u32 gives 1, then 4 + 4 = 8; the
      // reverse order gives 5, rounded to 8.
      for (const auto& f : t.fields) s = align_to(s, abi_align(*f.second, w)) + abi_size(*f.second, w);
      return align_to(s, abi_align(t, w));
    }
    case ValKind::Flags: {
      const auto n = t.names.size();
      return n <= 8 ? 1 : n <= 16 ? 2 : 4 * flag_words(n);
    }
    default: {
      // Space up to the payload, then the largest payload, then padding to the type's own
      // alignment. For an option of u64 this is 1 rounded to 8, plus 8, so 16 bytes, whichever
      // case is present.
      std::uint64_t s = align_to(disc_size(case_count(t)), max_case_align(t, w));
      std::uint32_t m = 0;
      for (std::size_t d = 0, n = case_count(t); d < n; ++d)
        if (const Type* c = case_type(t, d)) m = std::max(m, abi_size(*c, w));
      return align_to(s + m, abi_align(t, w));
    }
  }
}

// Size in 64 bits, for types whose 32-bit size would wrap. Two fields of 0x80000000 bytes each sum
// to 0 in abi_size but to 0x100000000 here. Partial sums stop at kCap, so many huge fields can't
// overflow the 64-bit sum either.
std::uint64_t abi_full_size(const Type& t, Addr w) {
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;  // far past any limit, far from overflow
  // A part's 64-bit size is kept saturated at 32 bits: past that it only has to stay too large.
  const auto size_of = [w](const Type& p) {
    if (w == Addr::I64) return std::uint64_t{abi_size(p, w)};
    return p.full_size != 0 ? p.full_size : std::uint64_t{abi_size(p)};
  };
  const auto align64 = [](std::uint64_t v, std::uint32_t a) { return (v + a - 1) / a * a; };
  switch (t.kind) {
    case ValKind::Record: case ValKind::Tuple: {
      std::uint64_t s = 0;
      for (const auto& f : t.fields) s = std::min(kCap, align64(s, abi_align(*f.second, w)) + size_of(*f.second));
      return align64(s, abi_align(t, w));
    }
    case ValKind::Variant: case ValKind::Enum: case ValKind::Option: case ValKind::Result: {
      std::uint64_t m = 0;
      for (std::size_t d = 0, n = case_count(t); d < n; ++d)
        if (const Type* c = case_type(t, d)) m = std::max(m, size_of(*c));
      return align64(align64(disc_size(case_count(t)), max_case_align(t, w)) + m, abi_align(t, w));
    }
    default: return abi_size(t, w);
  }
}

std::uint32_t abi_flat_count(const Type& t) {
  if (t.cached_align != 0) return t.cached_flat;
  // The sum stops at kMaxFlatCount, so deeply nested or very wide types can't wrap the 32-bit
  // count to a small number.
  const auto sum = [](std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(a + b, kMaxFlatCount)); };
  switch (t.kind) {
    case ValKind::String: case ValKind::List: return 2;
    case ValKind::Record: case ValKind::Tuple: {
      std::uint32_t n = 0;
      for (const auto& f : t.fields) n = sum(n, abi_flat_count(*f.second));
      return n;
    }
    case ValKind::Flags: return flag_words(t.names.size());
    case ValKind::Variant: case ValKind::Enum: case ValKind::Option: case ValKind::Result: {
      std::uint32_t m = 0;  // the cases share the slots after the discriminant
      for (std::size_t d = 0, n = case_count(t); d < n; ++d)
        if (const Type* c = case_type(t, d)) m = std::max(m, abi_flat_count(*c));
      // One slot for the discriminant plus the widest case: an option of string needs 1 + 2 = 3
      // slots, and the empty option takes the same three.
      return sum(1, m);
    }
    default: return 1;
  }
}

namespace {

// A variant's case types flattened once each: types share their children, and a chain of
// variants whose cases are the variant before would be flattened 2^depth times.
using FlatMemo = std::map<const Type*, std::vector<K>>;

void flatten(const Type& t, std::vector<K>& out, std::size_t cap, Addr w, FlatMemo& memo) {
  // Past `cap` values only "too many" matters: a wide type must not cost its full width.
  if (out.size() > cap) return;
  switch (t.kind) {
    case ValKind::S64: case ValKind::U64: out.push_back(K::I64); return;
    case ValKind::F32: out.push_back(K::F32); return;
    case ValKind::F64: out.push_back(K::F64); return;
    case ValKind::String: case ValKind::List: {
      const K p = w == Addr::I64 ? K::I64 : K::I32;
      out.push_back(p);
      out.push_back(p);
      return;
    }
    case ValKind::Record: case ValKind::Tuple:
      for (const auto& f : t.fields) flatten(*f.second, out, cap, w, memo);
      return;
    case ValKind::Flags:
      for (std::uint32_t k = 0; k < flag_words(t.names.size()); ++k) out.push_back(K::I32);
      return;
    case ValKind::Variant: case ValKind::Enum: case ValKind::Option: case ValKind::Result: {
      std::vector<K> joined;
      for (std::size_t d = 0, n = case_count(t); d < n; ++d) {
        const Type* c = case_type(t, d);
        if (!c) continue;
        // The entry is made before the recursive call, which may add entries of its own. Inserting
        // into a std::map does not move existing nodes, so the reference to this case's list stays
        // valid; a container that rehashes or shifts its elements would break it.
        auto [known, fresh] = memo.try_emplace(c);
        if (fresh) flatten(*c, known->second, cap, w, memo);
        const std::vector<K>& f = known->second;
        for (std::size_t k = 0; k < f.size(); ++k) {
          // Cases are laid over each other slot by slot. Over a 32-bit memory a case of f32 and a
          // case of string give i32 and i32: the first slot joins f32 with i32, the second comes
          // from the string alone.
          if (k < joined.size()) joined[k] = join(joined[k], f[k]);
          else joined.push_back(f[k]);
        }
      }
      out.push_back(K::I32);
      out.insert(out.end(), joined.begin(), joined.end());
      return;
    }
    default: out.push_back(K::I32); return;
  }
}

}  // namespace

// Entry point with a memo of its own for each call. The memoised lists depend on cap and on the
// address width, so one memo must not be shared between calls that differ in either.
void flatten(const Type& t, std::vector<K>& out, std::size_t cap, Addr w) {
  FlatMemo memo;
  flatten(t, out, cap, w, memo);
}

// Flattened parameters and results: exact up to one past their limits (all a call needs to know
// beyond them is that they spill to memory).
std::vector<K> flatten_params(const CFuncType& t, Addr w) {
  std::vector<K> out;
  for (const auto& p : t.params) flatten(*p.second, out, kMaxFlatParams, w);
  return out;
}
std::vector<K> flatten_results(const CFuncType& t, Addr w) {
  std::vector<K> out;
  if (t.result) flatten(*t.result, out, kMaxFlatResults, w);
  return out;
}

// ---- flat values ----

namespace {
void count_part(AbiCx& cx) {
  // The count lives in cx, so all values lifted through one context share the limit. It is what
  // bounds a list whose elements have size 0: its byte range is empty, so the memory check passes
  // for any length.
  if (++cx.lifted > kMaxLiftedParts)
    abi_trap("canonical ABI: a value has more than " + std::to_string(kMaxLiftedParts) + " parts");
}
}  // namespace

// Builds a host value from core slots, reading from position i and leaving i after the slots the
// type takes. Callers lift several values in a row by passing the same i on. Strings and lists
// hold a pointer and a length here, and their content is read from memory.
Val lift_flat_value(AbiCx& cx, const Type& t, std::span<const std::uint64_t> slots, std::size_t& i) {
  count_part(cx);
  auto next = [&]() -> std::uint64_t {
    if (i >= slots.size()) abi_trap("canonical ABI: too few core values");
    return slots[i++];
  };
  // A pointer or length: an i32 over a 32-bit memory (whatever a joined slot holds above it), an
  // i64 over a 64-bit one.
  const auto ptr_word = [wide = addr(cx) == Addr::I64](std::uint64_t v) { return wide ? v : v & 0xffffffffu; };
  switch (t.kind) {
    case ValKind::Bool: return Val::boolean(static_cast<std::uint32_t>(next()) != 0);
    // Narrow integers keep the low bits of their slot and ignore the rest, without a trap: 0x1FF
    // read as a u8 is 0xFF.
    case ValKind::S8: return Val::s8(static_cast<std::int8_t>(next()));
    case ValKind::U8: return Val::u8(static_cast<std::uint8_t>(next()));
    case ValKind::S16: return Val::s16(static_cast<std::int16_t>(next()));
    case ValKind::U16: return Val::u16(static_cast<std::uint16_t>(next()));
    case ValKind::S32: return Val::s32(static_cast<std::int32_t>(next()));
    case ValKind::U32: return Val::u32(static_cast<std::uint32_t>(next()));
    case ValKind::S64: return Val::s64(static_cast<std::int64_t>(next()));
    case ValKind::U64: return Val::u64(next());
    case ValKind::F32: {
      const float f = std::bit_cast<float>(static_cast<std::uint32_t>(next()));
      return Val::f32(std::isnan(f) ? std::bit_cast<float>(kCanonNan32) : f);
    }
    case ValKind::F64: {
      const double d = std::bit_cast<double>(next());
      return Val::f64(std::isnan(d) ? std::bit_cast<double>(kCanonNan64) : d);
    }
    case ValKind::Char: return Val::character(check_char(static_cast<std::uint32_t>(next())));
    case ValKind::String: {
      const std::uint64_t p = ptr_word(next());
      const std::uint64_t n = ptr_word(next());
      return load_string_at(cx, p, n);
    }
    case ValKind::List: {
      const std::uint64_t p = ptr_word(next());
      const std::uint64_t n = ptr_word(next());
      const Addr w = addr(cx);
      const std::uint32_t sz = abi_size(*t.elem, w), al = abi_align(*t.elem, w);
      // The check comes before the length matters, so even an empty list with a misaligned pointer
      // traps.
      if (p % al != 0) abi_trap("canonical ABI: unaligned pointer for a list");
      // A 64-bit length times the element size may wrap: such a list cannot fit any memory.
      if (sz != 0 && n > UINT64_MAX / sz)
        abi_trap("canonical ABI: pointer out of bounds (" + std::to_string(p) + " + " + std::to_string(n) + " elements)");
      // Checks the whole range once, before the first element is lifted. Lists of single bytes are
      // copied straight from this view; other elements go through load_value, which checks each
      // access again.
      auto view = mem(cx, p, n * sz);
      // A byte list becomes one string instead of a Val per byte, so its bytes are not counted as
      // parts. lower_flat accepts the same form on the way back.
      if (t.elem->kind == ValKind::U8 || t.elem->kind == ValKind::S8)
        return Val::bytes(std::string(reinterpret_cast<const char*>(view.data()), view.size()));
      std::vector<Val> items;
      items.reserve(std::min<std::uint64_t>(n, kMaxLiftedParts));  // more parts trap before they are made
      for (std::uint64_t k = 0; k < n; ++k) items.push_back(load_value(cx, *t.elem, p + k * sz));
      return Val::list(std::move(items));
    }
    case ValKind::Record: case ValKind::Tuple: {
      Val v{t.kind};
      for (const auto& f : t.fields) v.items.push_back(lift_flat_value(cx, *f.second, slots, i));
      return v;
    }
    case ValKind::Flags: {
      Val v = Val::flags(std::vector<bool>(t.names.size()));
      for (std::uint32_t w = 0; w < flag_words(t.names.size()); ++w) {
        const auto bits = static_cast<std::uint32_t>(next());
        // Flag number w * 32 + b sits at bit b of word w, so flag 33 is bit 1 of the second word.
        // Bits beyond the last named flag are ignored and do not trap.
        for (std::uint32_t b = 0; b < 32 && w * 32 + b < t.names.size(); ++b) v.flag_bits[w * 32 + b] = (bits >> b) & 1;
      }
      return v;
    }
    case ValKind::Own: case ValKind::Borrow: return lift_handle(cx, t, static_cast<std::uint32_t>(next()));
    default: {
      // The position before the discriminant is kept because a case may read fewer slots than the
      // type owns.
      const std::size_t start = i;
      const auto d = static_cast<std::uint32_t>(next());
      if (d >= case_count(t)) abi_trap("canonical ABI: invalid variant discriminant " + std::to_string(d) + " for " + type_name(t));
      Val v{t.kind};
      v.disc = d;
      if (const Type* c = case_type(t, d)) {
        // The payload reads its own core types out of the joined slots: an i32 or f32 sits in
        // the low 32 bits of a joined i64, an f64 is its bit pattern.
        v.items.push_back(lift_flat_value(cx, *c, slots, i));
      }
      // Skips to the end of the variant whatever the case has read. For a result of u8 or string,
      // case 0 reads two of the three slots, and without this jump the next value would start
      // inside the variant.
      i = start + abi_flat_count(t);
      return v;
    }
  }
}

namespace {
template <class Out>
void lower_flat(AbiCx& cx, const Val& v, const Type& t, Out& out) {
  // The reverse of lift_flat_value: appends the core slots of a host value to out, which may be an
  // inline buffer or a plain vector. Lowering a string or a list calls the guest's realloc, so
  // guest code can run in the middle of this and views of memory must not be held across it.
  check_kind(v, t);
  switch (t.kind) {
    case ValKind::Bool: out.push_back(v.bits != 0 ? 1 : 0); return;
    case ValKind::S8: case ValKind::U8: case ValKind::S16: case ValKind::U16: case ValKind::S32: case ValKind::U32: {
      std::uint32_t x = static_cast<std::uint32_t>(v.bits);
      // Unsigned narrow values are cut to their width, so the slot has zeros above them. Signed
      // ones pass on the low 32 bits of the host value as they are.
      if (t.kind == ValKind::U8) x &= 0xff;
      if (t.kind == ValKind::U16) x &= 0xffff;
      out.push_back(x);
      return;
    }
    case ValKind::S64: case ValKind::U64: out.push_back(v.bits); return;
    case ValKind::F32: {
      const auto f = static_cast<float>(v.f);
      out.push_back(std::isnan(f) ? kCanonNan32 : std::bit_cast<std::uint32_t>(f));
      return;
    }
    case ValKind::F64: out.push_back(std::isnan(v.f) ? kCanonNan64 : std::bit_cast<std::uint64_t>(v.f)); return;
    case ValKind::Char: out.push_back(check_char(v.bits)); return;
    case ValKind::String: {
      auto [p, n] = store_string(cx, v.str);
      out.push_back(p);
      out.push_back(n);
      return;
    }
    case ValKind::List: {
      const Addr w = addr(cx);
      const std::uint32_t sz = abi_size(*t.elem, w), al = abi_align(*t.elem, w);
      // A byte list may come as one string or as separate items. An empty item list selects the
      // string form, which copies in one step and also covers the empty list; items that are
      // present are stored one by one below.
      if ((t.elem->kind == ValKind::U8 || t.elem->kind == ValKind::S8) && v.items.empty()) {
        const std::uint64_t p = call_realloc(cx, 1, v.str.size(), "list");
        if (!v.str.empty()) std::memcpy(mem(cx, p, v.str.size()).data(), v.str.data(), v.str.size());
        out.push_back(p);
        out.push_back(v.str.size());
        return;
      }
      // The block for the elements is allocated first and then filled. An element that is itself a
      // string or a list makes further allocations during the loop, which is harmless because each
      // store looks its address up anew. The product is 64 bits wide, and call_realloc refuses
      // what exceeds 32.
      const std::uint64_t p = call_realloc(cx, al, std::uint64_t{sz} * v.items.size(), "list");
      for (std::size_t k = 0; k < v.items.size(); ++k) store_value(cx, v.items[k], *t.elem, p + std::uint64_t{k} * sz);
      out.push_back(p);
      out.push_back(v.items.size());
      return;
    }
    case ValKind::Record: case ValKind::Tuple:
      if (v.items.size() != t.fields.size()) abi_trap("host value has the wrong number of fields for " + type_name(t));
      for (std::size_t k = 0; k < t.fields.size(); ++k) lower_flat(cx, v.items[k], *t.fields[k].second, out);
      return;
    case ValKind::Flags: {
      for (std::uint32_t w = 0; w < flag_words(t.names.size()); ++w) {
        std::uint32_t bits = 0;
        // A host value with fewer flag bits than the type has names is accepted, and the absent
        // ones count as clear. Flags beyond the named ones are not sent.
        for (std::uint32_t b = 0; b < 32 && w * 32 + b < t.names.size(); ++b)
          if (w * 32 + b < v.flag_bits.size() && v.flag_bits[w * 32 + b]) bits |= 1u << b;
        out.push_back(bits);
      }
      return;
    }
    case ValKind::Own: case ValKind::Borrow: out.push_back(lower_handle(cx, v, t)); return;
    default: {
      const std::size_t start = out.size();
      const std::uint32_t d = checked_disc(v, case_count(t));
      out.push_back(d);
      if (const Type* c = case_type(t, d)) {
        if (v.items.empty()) abi_trap("host value lacks the payload of case " + std::to_string(d) + " of " + type_name(t));
        lower_flat(cx, v.items[0], *c, out);
      }
      // Fills the slots the chosen case does not use with zeros, so the value takes the full width
      // of its type: the empty option of string becomes 0, 0, 0. The core call counts on that
      // fixed width.
      out.resize(start + abi_flat_count(t), 0);
      return;
    }
  }
}
}  // namespace

void lower_flat_value(AbiCx& cx, const Val& v, const Type& t, std::vector<std::uint64_t>& out) { lower_flat(cx, v, t, out); }

// ---- memory values ----

Val load_value(AbiCx& cx, const Type& t, std::uint64_t ptr) {
  count_part(cx);
  const Addr w = addr(cx);
  // Checked again at each nested value. The offsets computed below keep alignment relative to ptr,
  // so the pointers that can fail here are those that come from outside, not the fields of an
  // aligned record.
  if (ptr % abi_align(t, w) != 0) abi_trap("canonical ABI: unaligned pointer " + std::to_string(ptr) + " for " + type_name(t));
  switch (t.kind) {
    case ValKind::Bool: return Val::boolean(rd<std::uint8_t>(cx, ptr) != 0);
    case ValKind::S8: return Val::s8(rd<std::int8_t>(cx, ptr));
    case ValKind::U8: return Val::u8(rd<std::uint8_t>(cx, ptr));
    case ValKind::S16: return Val::s16(rd<std::int16_t>(cx, ptr));
    case ValKind::U16: return Val::u16(rd<std::uint16_t>(cx, ptr));
    case ValKind::S32: return Val::s32(rd<std::int32_t>(cx, ptr));
    case ValKind::U32: return Val::u32(rd<std::uint32_t>(cx, ptr));
    case ValKind::S64: return Val::s64(rd<std::int64_t>(cx, ptr));
    case ValKind::U64: return Val::u64(rd<std::uint64_t>(cx, ptr));
    case ValKind::F32: case ValKind::F64: case ValKind::Char: case ValKind::Own: case ValKind::Borrow: {
      // These kinds share the checks of the flat path, such as NaN replacement, the char range and
      // the handle table. Of the five, f64 alone takes 8 bytes; the others fill the low half of
      // the slot.
      const std::uint64_t slot = abi_size(t) == 8 ? rd<std::uint64_t>(cx, ptr) : rd<std::uint32_t>(cx, ptr);
      std::size_t i = 0;
      return lift_flat_value(cx, t, std::span(&slot, 1), i);
    }
    case ValKind::String: case ValKind::List: {
      // A stored string or list is a pointer followed by a length, each as wide as an address of
      // this memory. Both words are then treated like two flat slots.
      const std::uint64_t slots[2] = {rd_ptr(cx, ptr), rd_ptr(cx, ptr + ptr_size(w))};
      std::size_t i = 0;
      return lift_flat_value(cx, t, slots, i);
    }
    case ValKind::Record: case ValKind::Tuple: {
      Val v{t.kind};
      std::uint64_t off = ptr;
      for (const auto& f : t.fields) {
        // Aligns the offset from the start of the record, not the address, so align_to works on a
        // small number even when ptr itself is beyond 32 bits. For a u8 and a u32 at 0x100 the
        // second field is read at 0x100 + align_to(1, 4) = 0x104.
        off = ptr + align_to(off - ptr, abi_align(*f.second, w));
        v.items.push_back(load_value(cx, *f.second, off));
        off += abi_size(*f.second, w);
      }
      return v;
    }
    case ValKind::Flags: {
      Val v = Val::flags(std::vector<bool>(t.names.size()));
      const auto n = t.names.size();
      for (std::uint32_t w = 0; w < flag_words(n); ++w) {
        // Up to 8 flags are stored in one byte and up to 16 in two, so reading a full word there
        // would take in neighbouring bytes. The loop runs at most once for those sizes.
        const std::uint32_t bits = n <= 8 ? rd<std::uint8_t>(cx, ptr) : n <= 16 ? rd<std::uint16_t>(cx, ptr)
                                                                            : rd<std::uint32_t>(cx, ptr + 4 * w);
        for (std::uint32_t b = 0; b < 32 && w * 32 + b < n; ++b) v.flag_bits[w * 32 + b] = (bits >> b) & 1;
      }
      return v;
    }
    default: {
      const std::size_t n = case_count(t);
      const std::uint32_t ds = disc_size(n);
      const std::uint32_t d = ds == 1 ? rd<std::uint8_t>(cx, ptr) : ds == 2 ? rd<std::uint16_t>(cx, ptr) : rd<std::uint32_t>(cx, ptr);
      if (d >= n) abi_trap("canonical ABI: invalid variant discriminant " + std::to_string(d) + " for " + type_name(t));
      Val v{t.kind};
      v.disc = d;
      // The payload offset uses the strictest alignment of all cases. In a variant of u8 and u64
      // even the u8 payload lies at offset 8, not at 1.
      if (const Type* c = case_type(t, d)) v.items.push_back(load_value(cx, *c, ptr + align_to(ds, max_case_align(t, w))));
      return v;
    }
  }
}

// Writes a host value at ptr, with the same layout rules as load_value. Composite values recurse
// here, while scalars, strings, lists and flags are first lowered to slots and then written at
// their stored width.
void store_value(AbiCx& cx, const Val& v, const Type& t, std::uint64_t ptr) {
  const Addr w = addr(cx);
  if (ptr % abi_align(t, w) != 0) abi_trap("canonical ABI: unaligned pointer " + std::to_string(ptr) + " for " + type_name(t));
  check_kind(v, t);
  switch (t.kind) {
    case ValKind::Record: case ValKind::Tuple: {
      if (v.items.size() != t.fields.size()) abi_trap("host value has the wrong number of fields for " + type_name(t));
      std::uint64_t off = ptr;
      for (std::size_t k = 0; k < t.fields.size(); ++k) {
        const Type& ft = *t.fields[k].second;
        off = ptr + align_to(off - ptr, abi_align(ft, w));
        store_value(cx, v.items[k], ft, off);
        off += abi_size(ft, w);
      }
      return;
    }
    case ValKind::Variant: case ValKind::Enum: case ValKind::Option: case ValKind::Result: {
      const std::size_t n = case_count(t);
      const std::uint32_t ds = disc_size(n);
      const std::uint32_t d = checked_disc(v, n);
      // The result is not used; the call checks the range of the whole variant up front. Otherwise
      // the discriminant could be written before a payload beyond the end of memory trapped.
      mem(cx, ptr, abi_size(t, w));
      if (ds == 1) wr<std::uint8_t>(cx, ptr, static_cast<std::uint8_t>(d));
      else if (ds == 2) wr<std::uint16_t>(cx, ptr, static_cast<std::uint16_t>(d));
      else wr<std::uint32_t>(cx, ptr, d);
      // Bytes of the payload area that the chosen case does not cover keep what they held before.
      // The discriminant tells a reader how much of the area is meaningful.
      if (const Type* c = case_type(t, d)) {
        if (v.items.empty()) abi_trap("host value lacks the payload of case " + std::to_string(d) + " of " + type_name(t));
        store_value(cx, v.items[0], *c, ptr + align_to(ds, max_case_align(t, w)));
      }
      return;
    }
    case ValKind::Flags: {
      FlatBuf words;
      lower_flat(cx, v, t, words);
      const auto n = t.names.size();
      if (n <= 8) wr<std::uint8_t>(cx, ptr, static_cast<std::uint8_t>(words[0]));
      else if (n <= 16) wr<std::uint16_t>(cx, ptr, static_cast<std::uint16_t>(words[0]));
      else
        for (std::size_t w = 0; w < words.size(); ++w) wr<std::uint32_t>(cx, ptr + 4 * w, static_cast<std::uint32_t>(words[w]));
      return;
    }
    default: {
      FlatBuf flat;
      lower_flat(cx, v, t, flat);
      // The slots are 64 bits wide, so the type decides how many bytes reach memory. A u16 writes
      // two, which leaves the field next to it alone.
      switch (t.kind) {
        case ValKind::Bool: case ValKind::S8: case ValKind::U8: wr<std::uint8_t>(cx, ptr, static_cast<std::uint8_t>(flat[0])); return;
        case ValKind::S16: case ValKind::U16: wr<std::uint16_t>(cx, ptr, static_cast<std::uint16_t>(flat[0])); return;
        case ValKind::S64: case ValKind::U64: case ValKind::F64: wr<std::uint64_t>(cx, ptr, flat[0]); return;
        case ValKind::String: case ValKind::List:
          wr_ptr(cx, ptr, flat[0]);
          wr_ptr(cx, ptr + ptr_size(w), flat[1]);
          return;
        default: wr<std::uint32_t>(cx, ptr, static_cast<std::uint32_t>(flat[0])); return;
      }
    }
  }
}

// ---- calls ----

namespace {
const wasm::FuncSig* sig_of(std::vector<K> params, std::vector<K> results) { return wasm::intern_sig(params, results); }

// A core address value (a spilled-arguments or return pointer) at the options' address type.
std::uint64_t addr_word(const AbiCx& cx, std::uint64_t bits) { return addr(cx) == Addr::I64 ? bits : bits & 0xffffffffu; }

// The parameters as one tuple type (for spilling to memory).
TypePtr params_tuple(const CFuncType& t) {
  std::vector<TypePtr> elems;
  for (const auto& p : t.params) elems.push_back(p.second);
  return Type::tuple(std::move(elems));
}
}  // namespace

namespace {
// Whether `t` reaches an absent resource type. Each distinct node is looked at once: a type may
// share one subtree among many cases, and a walk of every path would be exponential in its depth.
bool reaches_absent(const Type* t, std::unordered_set<const Type*>& seen) {
  if (t == nullptr) return false;
  if (t->resource != nullptr && t->resource->absent) return true;
  // Leaves return before the set is touched, so it holds just the types that have something below
  // them.
  if (t->fields.empty() && t->elem == nullptr && t->error == nullptr) return false;
  // A node met again answers false. That is right because the first visit either found nothing
  // below it or ended the whole search with true.
  if (!seen.insert(t).second) return false;
  for (const auto& field : t->fields)
    if (reaches_absent(field.second.get(), seen)) return true;
  return reaches_absent(t->elem.get(), seen) || reaches_absent(t->error.get(), seen);
}
}  // namespace

void Func::set_type(CFuncType t) {
  // Fixes the type and all that calls derive from it, so that a call needs no flattening of its
  // own to choose between slots and memory. Assigning type directly would leave these fields
  // stale. The counts hold for either address width, since a pointer is one slot in both.
  type = std::move(t);
  flat_params = flatten_params(type).size();
  flat_results = flatten_results(type).size();
  lowered = lowered_sig(type);
  lifted = lifted_sig(type);
  // Resource types are absent or not from when they are made, before any type names them.
  std::unordered_set<const Type*> seen;
  names_absent = reaches_absent(type.result.get(), seen);
  for (const auto& param : type.params) names_absent = names_absent || reaches_absent(param.second.get(), seen);
}

// Signature of the core import a guest calls. When the result does not fit flat, the guest passes
// one more pointer as its last parameter and gets nothing back. The pointer is added after the
// limit was applied, so it doesn't count towards it.
const wasm::FuncSig* lowered_sig(const CFuncType& t, Addr w) {
  const K ptr = w == Addr::I64 ? K::I64 : K::I32;
  auto p = flatten_params(t, w);
  auto r = flatten_results(t, w);
  if (p.size() > kMaxFlatParams) p = {ptr};
  if (r.size() > kMaxFlatResults) {
    p.push_back(ptr);
    r.clear();
  }
  return sig_of(p, r);
}

// Signature of the core function a guest exports. It differs from the lowered form in a result
// that does not fit flat: here the callee returns a pointer to it instead of receiving one.
const wasm::FuncSig* lifted_sig(const CFuncType& t, Addr w) {
  const K ptr = w == Addr::I64 ? K::I64 : K::I32;
  auto p = flatten_params(t, w);
  auto r = flatten_results(t, w);
  if (p.size() > kMaxFlatParams) p = {ptr};
  if (r.size() > kMaxFlatResults) r = {ptr};
  return sig_of(p, r);
}

// Gives back the loans lift_handle made, one count per recorded handle, so a handle lent twice in
// one call is counted down twice. The tests skip an index that no longer exists or whose entry has
// no loan. Clearing the list makes a second call do nothing.
void release_lends(AbiCx& cx) {
  for (const std::uint32_t h : cx.lent)
    if (h < cx.st->handles.size() && cx.st->handles[h].lends != 0) --cx.st->handles[h].lends;
  cx.lent.clear();
}

// Serves a guest's call to an imported component function: lifts the arguments from slots, runs
// the host function or the other component, and lowers the result. A flat result overwrites
// slots[0], a larger one goes to the memory the guest pointed at. An empty return means no trap.
std::optional<wasm::Trap> call_lowered(const Func& f, AbiCx& cx, wasm::HostContext& hc, std::span<std::uint64_t> slots) {
  cx.hc = &hc;
  // Declared outside the try block, so the loans end on all ways out, a trap included. They have
  // to last until the result is lowered, since the callee works with the borrowed handles during
  // the call.
  struct Release {
    AbiCx& cx;
    ~Release() { release_lends(cx); }
  } release{cx};
  try {
    // Most host functions take a few arguments: those are lifted into place here, more into a
    // vector of their own.
    constexpr std::size_t kInlineArgs = 4;
    std::array<Val, kInlineArgs> few;
    std::vector<Val> many;
    std::span<const Val> args;
    std::size_t used = 0;
    if (f.flat_params > kMaxFlatParams) {
      const auto tuple = params_tuple(f.type);
      Val all = load_value(cx, *tuple, addr_word(cx, slots[0]));
      many = std::move(all.items);
      args = many;
      // The spilled arguments take a single slot, so the pointer for a spilled result, if there is
      // one, is slots[1].
      used = 1;
    } else {
      // The view ends before a possible return pointer. Lifting leaves used at the number of
      // parameter slots, which is then the index of that pointer.
      const std::span<const std::uint64_t> in = slots.first(f.flat_params);
      const std::size_t n = f.type.params.size();
      if (n <= kInlineArgs) {
        for (std::size_t k = 0; k < n; ++k) few[k] = lift_flat_value(cx, *f.type.params[k].second, in, used);
        args = std::span<const Val>(few.data(), n);
      } else {
        many.reserve(n);
        for (const auto& p : f.type.params) many.push_back(lift_flat_value(cx, *p.second, in, used));
        args = many;
      }
    }
    std::vector<Val> results;
    if (f.host) {
      CallContext ccx;
      ccx.host = &hc;
      ccx.instance = cx.st->self;
      ccx.state = cx.st;
      auto r = (*f.host)(ccx, args);
      if (!r) {
        wasm::Trap t;
        t.kind = wasm::TrapKind::Host;
        t.message = r.error().display();
        return t;
      }
      // The host function has ended the execution, so there is no result to lower, and this is not
      // a trap either.
      if (ccx.exited) return std::nullopt;
      results = std::move(*r);
    } else {
      auto out = call_lifted(f, args, &hc);
      if (!out.ok()) {
        AbiTrap t;
        t.trap = out.trap;
        t.kind = out.kind;
        t.exit_code = out.exit_code;
        // An end that is not a trap carries no trap text of its own, so one is supplied here.
        // pass_on then reports the real kind to the calling execution.
        if (out.kind != Outcome::Trap) {
          t.trap.kind = wasm::TrapKind::Host;
          t.trap.message = "the callee did not return a value";
        }
        return pass_on(hc, t);
      }
      results = std::move(out.values);
    }
    if (!f.type.result) return std::nullopt;
    if (results.size() != 1) abi_trap("host function " + f.name + " returned " + std::to_string(results.size()) + " values, expected 1");
    if (f.flat_results > kMaxFlatResults) {
      store_value(cx, results[0], *f.type.result, addr_word(cx, slots[used]));
    } else {
      FlatBuf out;
      lower_flat(cx, results[0], *f.type.result, out);
      slots[0] = out[0];
    }
    return std::nullopt;
  } catch (const AbiTrap& t) {
    return pass_on(hc, t);
  } catch (const std::exception& e) {
    // Other C++ exceptions, such as std::bad_alloc, end as a Host trap here and do not unwind into
    // the code that runs the guest. The AbiTrap handler stands first because it knows how the call
    // ended.
    wasm::Trap t;
    t.kind = wasm::TrapKind::Host;
    t.message = std::string("host function failed: ") + e.what();
    return t;
  }
}

namespace {

// One call into a guest export: lower the arguments, run the core function, check the borrows,
// lift the result, then run post_return. The order is fixed, as each step relies on the one before
// it having succeeded. Marking the instance after a trap is left to call_lifted.
CallOutcome call_lifted_once(const Func& f, std::span<const Val> args, wasm::HostContext* hc) {
  CallOutcome out;
  auto fail = [&](wasm::Trap trap) {
    out.kind = Outcome::Trap;
    out.trap = std::move(trap);
    return out;
  };
  if (f.absent) {
    wasm::Trap t;
    t.kind = wasm::TrapKind::Host;
    t.message = "function is not present";
    return fail(t);
  }
  if (f.core == nullptr) {
    wasm::Trap t;
    t.kind = wasm::TrapKind::Host;
    t.message = "not a guest function";
    return fail(t);
  }
  // A host context of another store can't carry this call. With null, guest_call starts a separate
  // execution in the owner's store.
  if (hc != nullptr && &hc->store != f.owner->store) hc = nullptr;
  // A trap left the instance's state wherever the guest stopped: none of its exports runs again.
  // Any other synchronous call may enter the instance, one already on the stack included (a parent
  // and its children calling each other, a guest reaching its own export through a lowering):
  // each such call runs to completion, and the nesting is bounded by the execution's call depth
  // and native stack like any guest call.
  if (f.owner->poisoned) {
    wasm::Trap t;
    t.kind = wasm::TrapKind::Host;
    t.message = "cannot enter component instance";
    return fail(t);
  }
  AbiCx cx{f.owner, &f.opts, f.owner, hc};
  // Borrow handles the call gave the callee must be dropped by it before it returns (a call that
  // returns with one left traps below); when the call ends otherwise they end with it.
  struct Enter {
    AbiCx& cx;
    ~Enter() {
      // On a normal return the check further down has already found no borrow left, so this works
      // for calls that ended early. Handles the callee dropped itself are no longer live and are
      // skipped.
      for (const std::uint32_t h : cx.borrowed)
        if (h < cx.st->handles.size() && cx.st->handles[h].live && !cx.st->handles[h].own) cx.st->remove_handle(h);
    }
  } enter{cx};
  const wasm::FuncSig* sig = f.core->sig;
  // At most kMaxFlatParams core arguments: more spill to memory and pass one pointer.
  std::array<wasm::Value, kMaxFlatParams> core_args;
  std::size_t core_count = 0;
  try {
    // Checked before the arguments are used to index the parameter types, and before guest code
    // runs.
    if (args.size() != f.type.params.size()) abi_trap("expected " + std::to_string(f.type.params.size()) + " arguments");
    if (f.flat_params > kMaxFlatParams) {
      const auto tuple = params_tuple(f.type);
      const Addr w = addr(cx);
      // The tuple goes into one block from the callee's realloc, laid out like a record, and its
      // address is the one core argument. Strings inside it make allocations of their own while it
      // is stored.
      const std::uint64_t p = call_realloc(cx, abi_align(*tuple, w), abi_size(*tuple, w), "arguments");
      store_value(cx, Val::tuple(std::vector<Val>(args.begin(), args.end())), *tuple, p);
      core_args[core_count++] = w == Addr::I64 ? wasm::Value::i64(p) : wasm::Value::i32(static_cast<std::uint32_t>(p));
    } else {
      FlatBuf flat;
      for (std::size_t k = 0; k < args.size(); ++k) lower_flat(cx, args[k], *f.type.params[k].second, flat);
      // The type flattens to flat_params values, checked against the core signature when lifted.
      if (flat.size() > core_args.size() || flat.size() > sig->params.size()) abi_trap("canonical ABI: too many core values");
      for (std::size_t k = 0; k < flat.size(); ++k) {
        // Each slot takes its core type from the signature. The 32-bit kinds drop the upper half,
        // so the stored bits compare equal to those of a value made directly.
        wasm::Value v{sig->params[k], flat[k], 0};
        if (v.kind == K::I32 || v.kind == K::F32) v.bits &= 0xffffffffu;
        core_args[core_count++] = v;
      }
    }
  } catch (const AbiTrap& t) {
    // fail sets the kind to Trap, so the real kind must be written after it; in the other order a
    // realloc that exited or ran out of fuel would be reported as a trap.
    fail(t.trap);
    out.kind = t.kind;
    out.exit_code = t.exit_code;
    return out;
  }
  auto r = guest_call(hc, *f.owner->store, f.core, std::span<const wasm::Value>(core_args.data(), core_count));
  if (!r.ok()) {
    out.kind = to_outcome(r.kind);
    out.trap = r.trap;
    out.exit_code = r.exit_code;
    return out;
  }
  // Before the results are lifted: a borrow the callee kept is the fault to report, whatever its
  // results hold.
  for (const std::uint32_t h : cx.borrowed) {
    const auto& handles = cx.st->handles;
    if (h < handles.size() && handles[h].live && !handles[h].own) {
      wasm::Trap t;
      t.kind = wasm::TrapKind::Host;
      t.message = "borrow handles still remain at the end of the call";
      return fail(t);
    }
  }
  try {
    if (f.type.result) {
      if (f.flat_results > kMaxFlatResults) {
        // The core function returned the address of its result. It is guest data, and load_value
        // checks its alignment and range.
        out.values.push_back(load_value(cx, *f.type.result, addr_word(cx, r.values.at(0).bits)));
      } else {
        FlatBuf slots;
        for (const auto& v : r.values) slots.push_back(v.bits);
        std::size_t i = 0;
        out.values.push_back(lift_flat_value(cx, *f.type.result, std::span<const std::uint64_t>(slots.data(), slots.size()), i));
      }
    }
  } catch (const AbiTrap& t) {
    return fail(t.trap);
  }
  // Runs after the result has been copied into host values, because the guest uses this call to
  // free the memory the result lay in. It receives the same core values that the function
  // returned.
  if (f.opts.post_return != nullptr) {
    auto pr = guest_call(hc, *f.owner->store, f.opts.post_return, r.values);
    if (!pr.ok()) {
      // A failed clean-up fails the whole call, so the result that was already lifted is withdrawn
      // and the caller sees a single outcome.
      out.values.clear();
      out.kind = to_outcome(pr.kind);
      out.trap = pr.trap;
      out.exit_code = pr.exit_code;
    }
  }
  return out;
}

}  // namespace

// Wraps the call so that all trap exits of call_lifted_once mark the instance in one place.
// Running out of fuel, an interruption and an exit do not mark it; a trap does, and later calls
// are then refused with "cannot enter component instance".
CallOutcome call_lifted(const Func& f, std::span<const Val> args, wasm::HostContext* hc) {
  auto out = call_lifted_once(f, args, hc);
  // An absent function belongs to no instance that ran: nothing is left half done.
  if (out.kind == Outcome::Trap && f.owner != nullptr && !f.absent) f.owner->poisoned = true;
  return out;
}

}  // namespace wasm::component
