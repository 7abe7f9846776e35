#include "kelv-file/wasi_target.h"

namespace kelv::file {

std::expected<TargetTriple, KelvFileError> wasi_target_from_exports(std::vector<std::string> export_names) {
  enum class State { Wasi, Wasip1, Wasip2 } state = State::Wasi;
  for (const std::string& name : export_names) {
    if (name == "_start") {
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
      return std::unexpected(unmapped_wasi_version(name));
    }
  }
  switch (state) {
    case State::Wasi: return TargetTriple::wasi();
    case State::Wasip1: return TargetTriple::wasip1();
    case State::Wasip2: return TargetTriple::wasip2();
  }
  return TargetTriple::wasi();
}

}  // namespace kelv::file
