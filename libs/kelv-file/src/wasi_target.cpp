/*
 * Chooses a WASI target triple from the names a wasm binary exports. The preamble decides whether
 * the binary is read as a component or as a module, and the collected names then drive a small
 * state machine that only moves upward, from plain WASI to 0.1 to 0.2. Read errors come back as
 * record decode errors.
 */
#include "kelv-file/wasi_target.h"

#include "wasm/binary_reader.h"

namespace kelv::file {

std::expected<TargetTriple, KelvFileError> wasi_target_from_exports(std::vector<std::string> export_names) {
  enum class State { Wasi, Wasip1, Wasip2 } state = State::Wasi;
  for (const std::string& name : export_names) {
    if (name == "_start") {
      // A `_start` export raises only the initial state, so it cannot pull a target already found
      // to be 0.2 back down.
      if (state == State::Wasi) state = State::Wasip1;
      continue;
    }
    const std::string_view view(name);
    if (!view.starts_with("wasi:http/incoming-handler") && !view.starts_with("wasi:cli/run")) continue;
    if (state == State::Wasi && view.find("@0.1") != std::string_view::npos) {
      state = State::Wasip1;
    } else if (state != State::Wasip2 && view.find("@0.2") != std::string_view::npos) {
      state = State::Wasip2;
    } else if (view.find("@0.3") != std::string_view::npos) {
      // One 0.3 entry point fails the whole call, even when an earlier name had already settled on
      // a target.
      return std::unexpected(unmapped_wasi_version(name));
    }
  }
  switch (state) {
    case State::Wasi:
      return TargetTriple::wasi();
    case State::Wasip1:
      return TargetTriple::wasip1();
    case State::Wasip2:
      return TargetTriple::wasip2();
  }
  return TargetTriple::wasi();
}

std::expected<std::vector<std::string>, KelvFileError> export_names_of(std::span<const std::uint8_t> binary) {
  auto preamble = wasm::read_preamble(binary);
  if (!preamble) return std::unexpected(record_decode_error(preamble.error().display()));
  std::vector<std::string> names;
  if (preamble->kind == wasm::BinaryKind::Component) {
    auto iface = wasm::read_component_interface(binary);
    if (!iface) return std::unexpected(record_decode_error(iface.error().display()));
    // The names are copied into owned strings, so the result does not depend on `iface`, which
    // ends with this block.
    for (const auto& e : iface->exports) names.emplace_back(e.name);
  } else {
    auto iface = wasm::read_module_interface(binary);
    if (!iface) return std::unexpected(record_decode_error(iface.error().display()));
    for (const auto& e : iface->exports) names.emplace_back(e.name);
  }
  return names;
}

std::expected<TargetTriple, KelvFileError> wasi_target_from_binary(std::span<const std::uint8_t> binary) {
  auto names = export_names_of(binary);
  if (!names) return std::unexpected(std::move(names.error()));
  return wasi_target_from_exports(std::move(*names));
}

}  // namespace kelv::file
