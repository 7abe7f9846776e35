// Test helper: the official WebAssembly core test suite, converted by `wast2json` and loaded as
// a list of commands. Header-only; for test executables (needs nlohmann/json and a KELV_BINARY_DIR
// and KELV_TESTDATA_DIR compile definition, which every test target of the project has).
//
//   for (const auto& wast : wasm::testing::spec_wast_files()) {
//     auto script = wasm::testing::load_spec_script(wast);   // converts once per build folder
//     if (!script) continue;                                  // wast2json can't read it
//     for (const auto& cmd : script->commands) { ... cmd.type, cmd.module_bytes() ... }
//   }
//
// Converted files are cached under <build>/wasm-spec-json/<name>/ and refreshed when the .wast is
// newer. Conversion of one script is done by the test that uses it, so parallel tests of
// different scripts don't race.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wasm::testing {

inline std::filesystem::path spec_suite_dir() {
  return std::filesystem::path(KELV_TESTDATA_DIR) / "wasm-spec-testsuite";
}

// A stable short name for a script: "i32", "legacy-exceptions/try_catch" -> "legacy-exceptions_try_catch".
inline std::string spec_script_name(const std::filesystem::path& wast) {
  auto rel = std::filesystem::relative(wast, spec_suite_dir());
  std::string name = rel.replace_extension().generic_string();
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Every .wast of the suite's top level and of legacy-exceptions/, sorted.
inline std::vector<std::filesystem::path> spec_wast_files() {
  std::vector<std::filesystem::path> out;
  for (const auto& sub : {std::filesystem::path(), std::filesystem::path("legacy-exceptions")}) {
    const auto dir = spec_suite_dir() / sub;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().extension() == ".wast") out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct SpecCommand {
  std::string type;         // "module", "assert_invalid", "assert_return", ...
  int line = 0;
  std::string filename;     // module file (relative to the script's folder), if any
  std::string module_type;  // "binary" or "text" for assert_malformed/invalid/...
  std::string text;         // expected message of assert_* commands
  std::string name;         // module name ("$M") of module/register commands
  nlohmann::json raw;       // the whole command (action, expected values, ...)
  std::filesystem::path dir;

  bool has_binary_module() const {
    return !filename.empty() && (module_type.empty() || module_type == "binary");
  }
  std::vector<std::uint8_t> module_bytes() const { return read_file_bytes(dir / filename); }
};

struct SpecScript {
  std::string name;
  std::filesystem::path dir;
  std::vector<SpecCommand> commands;
};

// Converts (if needed) and loads one script; nullopt when wast2json cannot convert it.
inline std::optional<SpecScript> load_spec_script(const std::filesystem::path& wast) {
  const std::string name = spec_script_name(wast);
  const auto dir = std::filesystem::path(KELV_BINARY_DIR) / "wasm-spec-json" / name;
  const auto json_path = dir / (name + ".json");
  const auto failed_marker = dir / "wast2json-failed";
  std::error_code ec;
  const auto wast_time = std::filesystem::last_write_time(wast, ec);
  const bool fresh = std::filesystem::exists(json_path) && std::filesystem::last_write_time(json_path) >= wast_time;
  if (std::filesystem::exists(failed_marker) && std::filesystem::last_write_time(failed_marker) >= wast_time) {
    return std::nullopt;
  }
  if (!fresh) {
    std::filesystem::create_directories(dir);
    const std::string cmd = "wast2json --enable-all '" + wast.string() + "' -o '" + json_path.string() +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::ofstream(failed_marker) << "wast2json failed\n";
      return std::nullopt;
    }
  }
  std::ifstream in(json_path);
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.contains("commands")) return std::nullopt;
  SpecScript script;
  script.name = name;
  script.dir = dir;
  for (const auto& c : j["commands"]) {
    SpecCommand cmd;
    cmd.type = c.value("type", "");
    cmd.line = c.value("line", 0);
    cmd.filename = c.value("filename", "");
    cmd.module_type = c.value("module_type", "");
    cmd.text = c.value("text", "");
    cmd.name = c.value("name", "");
    cmd.raw = c;
    cmd.dir = dir;
    script.commands.push_back(std::move(cmd));
  }
  return script;
}

}  // namespace wasm::testing
