/*
 * Packs a WebAssembly binary into a checksummed, zstd-compressed container, and turns such a
 * container or a plain binary back into an Artefact. precompile_artefact writes a fixed header,
 * the engine version and a compressed list of sections; load_artefact checks these step by step
 * before it unpacks the payload. The payload holds the original binary and no machine code, so a
 * module goes through compile_module again at each load. Writer and loader agree on plain numeric
 * byte offsets, so a change of layout has to be made in both.
 */
#include "wasm/artefact.h"

#include <zstd.h>

#include <cstring>
#include <string>

#include "wasm/binary_reader.h"

namespace wasm {

namespace {

constexpr std::uint8_t kMagicBytes[8] = {'K', 'E', 'L', 'V', 'W', 'A', 'F', 0x01};
// Offsets: magic 0, format 8, kind 12, three zero bytes 13, settings hash 16, payload length 24,
// checksum 32, version length 40, which ends the fixed part at 42. The version text and then the
// payload follow.
constexpr std::size_t kFixedHeader = 42;
constexpr std::uint32_t kSectionOriginal = 1;

// Passing an earlier result as `h` continues that hash, so two separate ranges hash as if they
// were joined. The artefact checksum uses this to step over its own field.
std::uint64_t fnv1a(std::span<const std::uint8_t> data, std::uint64_t h = 0xcbf29ce484222325ull) {
  for (std::uint8_t b : data) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Appends the value's bytes in the host's byte order, so the reader must run with the same order.
template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}
// memcpy allows `p` any alignment. The caller must have checked that sizeof(T) bytes are there.
template <class T>
T get(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

ExecError refuse(const std::string& why) { return ExecError(ExecErrorCode::ArtefactError, why); }

}  // namespace

// Hashes a text of name=value pairs, so the order and spelling of the pairs count as much as their
// values. The OptLevel given to load_artefact is not among them.
std::uint64_t engine_settings_hash() {
  // The engine settings that change what an artefact means. Any change here refuses older ones.
  const Features& f = engine_features();
  std::string s = "backtrace_details=1;opt=speed_and_size;multi_memory=" + std::to_string(f.multi_memory) +
                  ";component_model=1;async=1;fuel=1;gc=" + std::to_string(f.gc) +
                  ";exceptions=" + std::to_string(f.exceptions) + ";legacy_exceptions=" +
                  std::to_string(f.legacy_exceptions) + ";function_references=" +
                  std::to_string(f.function_references) + ";stack_switching=0;simd=" + std::to_string(f.simd) +
                  ";tail_calls=" + std::to_string(f.tail_calls) + ";extended_const=" +
                  std::to_string(f.extended_const) + ";memory64=" + std::to_string(f.memory64) +
                  ";threads=" + std::to_string(f.threads);
  return fnv1a(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Compares the first 8 bytes alone, so true says nothing about the rest; shorter input gives
// false. A WebAssembly binary begins with a zero byte and cannot match.
bool is_artefact(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kMagicBytes, 8) == 0;
}

std::expected<std::vector<std::uint8_t>, ExecError> precompile_artefact(std::span<const std::uint8_t> wasm) {
  auto preamble = read_preamble(wasm);
  if (!preamble) return std::unexpected(ExecError(ExecErrorCode::InvalidModule, preamble.error().display(), preamble.error()));
  const ArtefactKind kind =
      preamble->kind == BinaryKind::Component ? ArtefactKind::Component : ArtefactKind::Module;
  // A component is packed after the preamble check alone; errors inside it do not show up here.
  if (kind == ArtefactKind::Module) {
    // Only to refuse what would not load: no machine code is needed for that.
    auto m = compile_module(wasm, OptLevel::None);
    if (!m) return std::unexpected(m.error());
  }
  // The body is a section count, then for each section a 4-byte id, an 8-byte length and the
  // bytes. A 100-byte binary gives 4 + 12 + 100 = 116 bytes.
  std::vector<std::uint8_t> body;
  put<std::uint32_t>(body, 1);
  put<std::uint32_t>(body, kSectionOriginal);
  put<std::uint64_t>(body, wasm.size());
  body.insert(body.end(), wasm.begin(), wasm.end());

  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // ZSTD_compressBound gives the worst-case size, so a single call is enough, and the buffer is
  // cut to the real length afterwards. The one-shot call also records the content size in the
  // frame, which load_artefact relies on.
  std::vector<std::uint8_t> payload(ZSTD_compressBound(body.size()));
  const std::size_t n = ZSTD_compress2(cctx, payload.data(), payload.size(), body.data(), body.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) return std::unexpected(refuse(std::string("cannot compress artefact: ") + ZSTD_getErrorName(n)));
  payload.resize(n);

  std::vector<std::uint8_t> out(kMagicBytes, kMagicBytes + 8);
  put<std::uint32_t>(out, kArtefactFormat);
  out.push_back(static_cast<std::uint8_t>(kind));
  // Padding that puts the settings hash at offset 16.
  out.insert(out.end(), 3, 0);
  put<std::uint64_t>(out, engine_settings_hash());
  put<std::uint64_t>(out, payload.size());
  put<std::uint64_t>(out, 0);  // checksum, filled below
  put<std::uint16_t>(out, static_cast<std::uint16_t>(kEngineVersion.size()));
  out.insert(out.end(), kEngineVersion.begin(), kEngineVersion.end());
  out.insert(out.end(), payload.begin(), payload.end());
  // Covers everything except bytes 32 to 39, the checksum's own place. It has to come last, since
  // header, version and payload all enter the sum.
  std::uint64_t sum = fnv1a(std::span(out.data(), 32));
  sum = fnv1a(std::span(out.data() + 40, out.size() - 40), sum);
  std::memcpy(out.data() + 32, &sum, 8);
  return out;
}

std::expected<Artefact, ExecError> load_artefact(std::span<const std::uint8_t> bytes, OptLevel opt) {
  if (!is_artefact(bytes)) {
    // A plain binary: compile it now.
    auto preamble = read_preamble(bytes);
    if (!preamble) {
      return std::unexpected(refuse("neither a precompiled artefact nor a WebAssembly binary: " + preamble.error().display()));
    }
    Artefact a;
    a.kind = preamble->kind == BinaryKind::Component ? ArtefactKind::Component : ArtefactKind::Module;
    a.original.assign(bytes.begin(), bytes.end());
    // For a component just `kind` and `original` are filled in; `module` keeps its default.
    if (a.kind == ArtefactKind::Module) {
      auto m = compile_module(bytes, opt);
      if (!m) return std::unexpected(m.error());
      a.module = *m;
    }
    return a;
  }
  // The magic check vouched for 8 bytes; the reads at fixed offsets below need all 42.
  if (bytes.size() < kFixedHeader) return std::unexpected(refuse("artefact is truncated"));
  const std::uint32_t format = get<std::uint32_t>(bytes.data() + 8);
  if (format != kArtefactFormat) {
    return std::unexpected(refuse("artefact format " + std::to_string(format) + " is not supported (expected " +
                                  std::to_string(kArtefactFormat) + ")"));
  }
  const std::uint16_t vlen = get<std::uint16_t>(bytes.data() + 40);
  if (bytes.size() < kFixedHeader + vlen) return std::unexpected(refuse("artefact is truncated"));
  const std::string_view version(reinterpret_cast<const char*>(bytes.data() + kFixedHeader), vlen);
  const std::uint64_t payload_len = get<std::uint64_t>(bytes.data() + 24);
  const std::size_t payload_at = kFixedHeader + vlen;
  // The check above keeps this subtraction from wrapping. The match must be exact: with a 5-byte
  // version the payload starts at 47, so a 147-byte file must state 100.
  if (payload_len != bytes.size() - payload_at) return std::unexpected(refuse("artefact is truncated or has trailing bytes"));
  std::uint8_t head[32];
  std::memcpy(head, bytes.data(), 32);
  std::uint64_t sum = fnv1a(std::span<const std::uint8_t>(head, 32));
  sum = fnv1a(bytes.subspan(40), sum);
  // Compared before version and settings, so that a flipped byte in those is reported as damage
  // and not as another engine's artefact.
  if (sum != get<std::uint64_t>(bytes.data() + 32)) return std::unexpected(refuse("artefact is damaged (checksum mismatch)"));
  if (version != kEngineVersion) {
    return std::unexpected(refuse("artefact was built by engine \"" + std::string(version) + "\", this engine is \"" +
                                  std::string(kEngineVersion) + "\""));
  }
  if (get<std::uint64_t>(bytes.data() + 16) != engine_settings_hash()) {
    return std::unexpected(refuse("artefact was built with other engine settings"));
  }
  const std::uint8_t kind = bytes[12];
  if (kind > 1) return std::unexpected(refuse("artefact has an unknown kind"));

  const auto payload = bytes.subspan(payload_at);
  const unsigned long long size = ZSTD_getFrameContentSize(payload.data(), payload.size());
  // The stated size is limited to 4 GiB before the body is allocated from it.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (std::uint64_t{1} << 32)) {
    return std::unexpected(refuse("artefact payload is damaged"));
  }
  std::vector<std::uint8_t> body(size);
  const std::size_t n = ZSTD_decompress(body.data(), body.size(), payload.data(), payload.size());
  if (ZSTD_isError(n) || n != size) return std::unexpected(refuse("artefact payload is damaged"));

  Artefact a;
  a.kind = static_cast<ArtefactKind>(kind);
  std::size_t p = 0;
  // `p` moves only after a successful need(), so it stays within the body and the subtraction
  // cannot wrap. Writing it as p + k could overflow on a huge stored length.
  auto need = [&](std::size_t k) { return body.size() - p >= k; };
  if (!need(4)) return std::unexpected(refuse("artefact payload is damaged"));
  const std::uint32_t count = get<std::uint32_t>(body.data());
  p = 4;
  bool have_original = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!need(12)) return std::unexpected(refuse("artefact payload is damaged"));
    const std::uint32_t id = get<std::uint32_t>(body.data() + p);
    const std::uint64_t len = get<std::uint64_t>(body.data() + p + 4);
    p += 12;
    if (!need(len)) return std::unexpected(refuse("artefact payload is damaged"));
    // Sections with other ids are stepped over by their length. If this id occurs twice, the later
    // section replaces the earlier.
    if (id == kSectionOriginal) {
      a.original.assign(body.begin() + static_cast<std::ptrdiff_t>(p), body.begin() + static_cast<std::ptrdiff_t>(p + len));
      have_original = true;
    }
    p += len;
  }
  if (!have_original) return std::unexpected(refuse("artefact holds no WebAssembly binary"));
  if (a.kind == ArtefactKind::Module) {
    // The binary is validated again (its functions are translated on their first calls):
    // nothing in the file is trusted beyond what the front accepts.
    auto m = compile_module(a.original, opt);
    if (!m) return std::unexpected(refuse("artefact holds an invalid module: " + m.error().display()));
    a.module = *m;
  }
  return a;
}

}  // namespace wasm
