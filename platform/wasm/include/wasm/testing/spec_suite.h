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
//
// Scripts that wast2json cannot read as a whole (a few forms use newer syntax) are converted
// without those forms: each top-level form wast2json reports an error in is blanked out (lines
// kept, so line numbers stay those of the original) and the conversion retried. Every dropped
// form appears in the command list as {"type": "skipped", "form": "<keyword>", "line": N} at its
// place; the commands acting on the current module (action, register, assert_return, assert_trap
// on an action, ...) that follow a skipped `module`, or a skipped command that invoked a function
// (the module's state is then unknown), are left out up to the next module.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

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

namespace detail {

struct Form {
  std::size_t begin = 0, end = 0;  // byte range of the top-level form
  int first_line = 0, last_line = 0;
  std::string keyword;
};

// The top-level forms of a script (comments and strings respected).
inline std::vector<Form> top_level_forms(const std::string& text) {
  std::vector<Form> forms;
  int depth = 0, line = 1;
  Form cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
    } else if (c == ';' && i + 1 < text.size() && text[i + 1] == ';') {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i < text.size()) ++line;
    } else if (c == '(' && i + 1 < text.size() && text[i + 1] == ';') {
      int nest = 1;
      for (i += 2; i < text.size() && nest > 0; ++i) {
        if (text[i] == '\n') ++line;
        if (text[i] == '(' && i + 1 < text.size() && text[i + 1] == ';') { ++nest; ++i; }
        else if (text[i] == ';' && i + 1 < text.size() && text[i + 1] == ')') { --nest; ++i; }
      }
      --i;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '\n') ++line;
      }
    } else if (c == '(') {
      if (depth++ == 0) {
        cur = Form{};
        cur.begin = i;
        cur.first_line = line;
        std::size_t k = i + 1;
        while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '_')) {
          cur.keyword += text[k++];
        }
      }
    } else if (c == ')') {
      if (--depth == 0) {
        cur.end = i + 1;
        cur.last_line = line;
        forms.push_back(cur);
      }
      if (depth < 0) depth = 0;
    }
  }
  return forms;
}

// Runs wast2json; on failure returns the first line it reports an error on (0 if none found).
inline bool run_wast2json(const std::filesystem::path& in, const std::filesystem::path& out, int& error_line) {
  const auto log = out.parent_path() / "wast2json.log";
  const std::string cmd = "wast2json --enable-all '" + in.string() + "' -o '" + out.string() + "' >'" +
                          log.string() + "' 2>&1";
  if (std::system(cmd.c_str()) == 0) return true;
  error_line = 0;
  std::ifstream logf(log);
  std::string l;
  const std::string marker = in.filename().string() + ":";
  while (std::getline(logf, l)) {
    const auto at = l.find(marker);
    if (at == std::string::npos || l.find("error") == std::string::npos) continue;
    error_line = std::atoi(l.c_str() + at + marker.size());
    if (error_line > 0) break;
  }
  return false;
}

// Converts `text` (written to `work`), blanking each top-level form wast2json reports an error in
// and retrying; the dropped forms are appended to `skipped`. False when a failure can't be
// attributed to a form.
inline bool convert_dropping(std::string text, const std::vector<Form>& forms, const std::filesystem::path& work,
                             const std::filesystem::path& json_path, nlohmann::json& skipped) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::ofstream(work, std::ios::binary) << text;
    int line = 0;
    if (run_wast2json(work, json_path, line)) return true;
    auto it = std::find_if(forms.begin(), forms.end(),
                           [&](const Form& f) { return line >= f.first_line && line <= f.last_line; });
    if (it == forms.end() || text[it->begin] != '(') return false;  // not attributable, or already dropped
    const bool invokes =
        std::string_view(text).substr(it->begin, it->end - it->begin).find("(invoke") != std::string_view::npos;
    for (std::size_t k = it->begin; k < it->end; ++k) {
      if (text[k] != '\n') text[k] = ' ';
    }
    skipped.push_back({{"type", "skipped"}, {"form", it->keyword}, {"line", it->first_line}, {"invokes", invokes}});
  }
  return false;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The installed wast2json's version line; empty when it is not installed.
inline std::string wast2json_version() {
  std::string out;
  if (FILE* p = ::popen("wast2json --version 2>/dev/null", "r")) {
    char buf[256];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) out.clear();
  }
  return out;
}

}  // namespace detail

// Converts (if needed) and loads one script; nullopt when wast2json is not installed. A
// conversion is kept with the version of the wast2json that made it and redone when that is not
// the installed one, so a conversion made without the tool (every form blanked) or by an older
// one never stands in for the suite.
inline std::optional<SpecScript> load_spec_script(const std::filesystem::path& wast) {
  const std::string name = spec_script_name(wast);
  const auto dir = std::filesystem::path(KELV_BINARY_DIR) / "wasm-spec-json" / name;
  const auto json_path = dir / (name + ".json");
  std::error_code ec;
  // Build folders of older versions may hold a marker that once meant "cannot convert" and hid
  // the script for good.
  std::filesystem::remove(dir / "wast2json-failed", ec);
  const std::string converter = detail::wast2json_version();
  if (converter.empty()) return std::nullopt;
  const auto wast_time = std::filesystem::last_write_time(wast, ec);
  const bool fresh = std::filesystem::exists(json_path) && std::filesystem::last_write_time(json_path) >= wast_time &&
                     detail::read_text(dir / "converter.txt") == converter;
  const auto skipped_path = dir / "skipped-forms.json";
  if (!fresh) {
    // Convert into a private folder and move it into place, so that test processes converting
    // the same script at the same time never see each other's half-written files.
    const auto final_dir = dir;
    const auto dir = final_dir.parent_path() / (name + ".tmp" + std::to_string(::getpid()));
    const auto json_path = dir / (name + ".json");
    const auto skipped_path = dir / "skipped-forms.json";
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    std::ifstream src(wast, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(src)), {});
    const auto forms = detail::top_level_forms(text);
    nlohmann::json skipped = nlohmann::json::array();
    bool ok = detail::convert_dropping(text, forms, dir / (name + ".wast"), json_path, skipped);
    if (!ok) {
      // wast2json crashed or failed somewhere it can't attribute: convert each module with the
      // commands that follow it on its own (other forms blanked, so lines stay the same).
      nlohmann::json merged = {{"source_filename", wast.filename().string()}, {"commands", nlohmann::json::array()}};
      skipped = nlohmann::json::array();
      std::size_t start = 0;
      int chunk = 0;
      while (start < forms.size()) {
        std::size_t end = start + 1;
        while (end < forms.size() && forms[end].keyword != "module") ++end;
        std::string piece = text;
        for (std::size_t f = 0; f < forms.size(); ++f) {
          if (f >= start && f < end) continue;
          for (std::size_t k = forms[f].begin; k < forms[f].end; ++k) {
            if (piece[k] != '\n') piece[k] = ' ';
          }
        }
        const auto sub = dir / ("chunk" + std::to_string(chunk++));
        std::filesystem::create_directories(sub);
        const auto sub_json = sub / (name + ".json");
        nlohmann::json sub_skipped = nlohmann::json::array();
        if (detail::convert_dropping(piece, forms, sub / (name + ".wast"), sub_json, sub_skipped)) {
          std::ifstream sj(sub_json);
          nlohmann::json part = nlohmann::json::parse(sj, nullptr, false);
          if (!part.is_discarded() && part.contains("commands")) {
            for (auto c : part["commands"]) {
              c["_dir"] = sub.filename().string();
              merged["commands"].push_back(c);
            }
          }
          for (const auto& sk : sub_skipped) skipped.push_back(sk);
        } else {
          for (std::size_t f = start; f < end; ++f) {
            const bool invokes = text.substr(forms[f].begin, forms[f].end - forms[f].begin).find("(invoke") != std::string::npos;
            skipped.push_back({{"type", "skipped"}, {"form", forms[f].keyword}, {"line", forms[f].first_line}, {"invokes", invokes}});
          }
        }
        start = end;
      }
      std::ofstream(json_path) << merged.dump();
    }
    std::ofstream(skipped_path) << skipped.dump();
    std::ofstream(dir / "converter.txt", std::ios::binary) << converter;
    const auto final_json = final_dir / (name + ".json");
    const bool done_elsewhere = std::filesystem::exists(final_json) &&
                                std::filesystem::last_write_time(final_json, ec) >= wast_time &&
                                detail::read_text(final_dir / "converter.txt") == converter;
    if (!done_elsewhere) {
      std::filesystem::remove_all(final_dir, ec);  // a stale conversion
      std::filesystem::rename(dir, final_dir, ec);
    }
    if (done_elsewhere || ec) std::filesystem::remove_all(dir, ec);  // another process got there first
  }
  std::ifstream in(json_path);
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.contains("commands")) return std::nullopt;
  // Merge the dropped forms in by line.
  nlohmann::json all = j["commands"];
  if (std::ifstream sk(skipped_path); sk) {
    nlohmann::json skipped = nlohmann::json::parse(sk, nullptr, false);
    if (skipped.is_array()) {
      for (const auto& s : skipped) all.push_back(s);
      std::stable_sort(all.begin(), all.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a.value("line", 0) < b.value("line", 0);
      });
    }
  }
  // Commands that act on the current module can't run after a dropped module: they are removed
  // until the next module, so no harness runs them against the previous one.
  nlohmann::json kept = nlohmann::json::array();
  bool no_module = false;
  for (const auto& c : all) {
    const std::string type = c.value("type", "");
    if (type == "module") no_module = false;
    // After a dropped module, or a dropped command that called into the module (its state is
    // then unknown), nothing that acts on the module can be trusted until the next module.
    if (type == "skipped" && (c.value("form", "") == "module" || c.value("invokes", false))) no_module = true;
    const bool acts = type == "action" || type == "register" || type == "assert_return" ||
                      type == "assert_exhaustion" || type == "assert_exception" ||
                      (type == "assert_trap" && !c.contains("filename"));
    if (no_module && acts) continue;
    kept.push_back(c);
  }
  SpecScript script;
  script.name = name;
  script.dir = dir;
  for (const auto& c : kept) {
    SpecCommand cmd;
    cmd.type = c.value("type", "");
    cmd.line = c.value("line", 0);
    cmd.filename = c.value("filename", "");
    cmd.module_type = c.value("module_type", "");
    cmd.text = c.value("text", "");
    cmd.name = c.value("name", "");
    cmd.raw = c;
    cmd.dir = c.contains("_dir") ? dir / c["_dir"].get<std::string>() : dir;
    script.commands.push_back(std::move(cmd));
  }
  return script;
}

}  // namespace wasm::testing
