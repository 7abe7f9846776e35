// Runs the core test suite scripts that the outside converter (wast2json) can't read as a whole,
// through our own script reader and the same execution harness as the converted scripts. Modules
// arrive as bytes from our text reader; the commands are rebuilt in the converter's JSON shape so
// that one harness judges both.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "spec_runner.h"
#include "wasm/text/reader.h"
#include "wasm/text/wast.h"

namespace {

namespace fs = std::filesystem;
using wasm::testing::Harness;
using wasm::testing::SpecCommand;
using wasm::text::WastCommand;
using wasm::text::WastValue;

// The scripts the converter rejects (its release lacks the syntax of newer proposals: typed
// references in tables and globals, exnref, memory64 tables, annotations, instance commands).
// Kept as a list rather than found by converting, so the test needs no conversion and stays fast.
// File names, without ".wast".
const std::vector<std::string>& unconvertible_scripts() {
  static const std::vector<std::string> names = {
      "align",      "align64",       "annotations",       "br_if",          "br_table",     "call_indirect64",
      "comments",   "elem",          "global",            "id",             "if",           "instance",
      "linking",    "local_tee",     "memory",            "memory64",       "memory64-imports", "ref",
      "ref_is_null", "ref_null",     "select",            "table",          "table64",      "table_copy64",
      "table_copy_mixed", "table_fill", "table_fill64",   "table_get",      "table_get64",  "table_grow",
      "table_grow64", "table_init",  "table_init64",      "table_set",      "table_set64",  "table_size",
      "table_size64", "tag",         "throw",             "throw_ref",      "try_table",    "unreached-invalid",
      "unreached-valid",
      // GC and typed function references
      "array", "array_copy", "array_fill", "array_init_data", "array_init_elem", "array_new_data",
      "array_new_elem", "binary-gc", "br_on_cast", "br_on_cast_fail", "i31", "ref_cast", "ref_eq",
      "ref_test", "struct", "type-canon", "type-equivalence", "type-rec", "type-subtyping",
      "call_ref", "return_call_ref", "br_on_non_null", "br_on_null", "ref_as_non_null",
      "table-sub", "extern", "local_init", "type"};
  return names;
}

// Whole scripts that need what the engine doesn't execute, with the reason. (Single modules that
// need a switched-off proposal are left out command by command, see needs_disabled_proposal.)
const std::map<std::string, std::string>& skip_list() {
  static const std::map<std::string, std::string> skips = {};
  return skips;
}

// Known engine faults: scripts that fail because of the engine, not yet mended. Script -> the
// failing command and message. They still run, and are expected to fail until mended.
const std::map<std::string, std::string>& known_engine_faults() {
  static const std::map<std::string, std::string> faults = {};
  return faults;
}

// Known text reader faults: scripts our own reader reads wrongly, not yet mended.
const std::map<std::string, std::string>& known_reader_faults() {
  static const std::map<std::string, std::string> faults = {};
  return faults;
}

// True when the engine turned a module down only because it uses a proposal the engine settings
// switch off (typed function references, GC, threads, ...): such modules and the commands on them
// are left out and counted, not failed.
bool needs_disabled_proposal(const std::vector<std::uint8_t>& bytes) {
  auto m = wasm::compile_module(bytes);
  if (m) return false;
  const std::string& why = m.error().display();
  for (const char* marker : {"need typed function references", "need GC", "proposal, which is switched off",
                             "needs a proposal that is switched off"}) {
    if (why.find(marker) != std::string::npos) return true;
  }
  return false;
}

nlohmann::json value_json(const WastValue& v) {
  // A bare `ref.null` pattern matches a null of any reference type, as the harness's funcref does.
  nlohmann::json j{{"type", v.type == "refnull" ? std::string("funcref") : v.type}};
  if (v.type == "v128") {
    j["lane_type"] = v.lane_type;
    j["value"] = v.values;
  } else if (!v.values.empty()) {
    j["value"] = v.values.front();
  }
  return j;
}

// One of our commands in the converter's shape; `module_index` points at its bytes.
SpecCommand to_spec(const WastCommand& c, int module_index) {
  SpecCommand s;
  s.type = c.type;
  s.line = c.line;
  s.name = c.name;
  s.text = c.text;
  s.module_type = c.module_type;
  s.raw = {{"type", c.type}, {"line", c.line}, {"module_index", module_index}};
  if (!c.as.empty()) s.raw["as"] = c.as;
  if (c.action) {
    nlohmann::json a{{"type", c.action->type}, {"field", c.action->field}, {"args", nlohmann::json::array()}};
    if (!c.action->module.empty()) a["module"] = c.action->module;
    for (const auto& v : c.action->args) a["args"].push_back(value_json(v));
    s.raw["action"] = a;
  }
  s.raw["expected"] = nlohmann::json::array();
  for (const auto& v : c.expected) s.raw["expected"].push_back(value_json(v));
  return s;
}

struct Outcome {
  std::vector<std::string> failures;
  int passed = 0;
  int skipped = 0;  // commands left out: their module needs a proposal the engine doesn't run
};

Outcome run_script(const fs::path& wast) {
  Outcome out;
  std::ifstream in(wast, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto script = wasm::text::read_wast(text);
  if (!script) {
    out.failures.push_back("script does not read: " + script.error().display());
    return out;
  }
  std::vector<std::vector<std::uint8_t>> modules;
  std::map<std::string, std::size_t> definitions;  // module definitions by $name
  Harness h;
  h.module_source = [&](const SpecCommand& cmd) { return modules.at(cmd.raw["module_index"].get<std::size_t>()); };
  bool stale = false;  // the current module could not be read: its commands are left out
  for (const WastCommand& c : script->commands) {
    if (c.type == "assert_invalid" || c.type == "assert_malformed") {
      // Refused by the reader (malformed text) or by the engine's compile step; a module that
      // needs a switched-off proposal is refused for that reason and proves nothing either way.
      std::vector<std::uint8_t> bytes = c.module_bytes;
      if (c.module_type == "text") {
        auto r = wasm::text::read_module(c.module_text);
        if (!r) {
          ++out.passed;
          continue;
        }
        bytes = std::move(*r);
      } else if (c.module_type != "binary") {
        ++out.passed;  // the script's own text does not read: malformed as the script says
        continue;
      }
      if (needs_disabled_proposal(bytes)) {
        ++out.skipped;
      } else if (wasm::compile_module(bytes)) {
        out.failures.push_back("line " + std::to_string(c.line) + " " + c.type + " module compiles (expected \"" +
                               c.text + "\")");
      } else {
        ++out.passed;
      }
      continue;
    }
    if (c.type == "skipped") continue;
    const bool has_module = !c.action && (c.type == "module" || c.type == "module_definition" || c.type == "assert_trap" ||
                            c.type == "assert_uninstantiable" || c.type == "assert_unlinkable" ||
                            c.type == "assert_exhaustion");
    if (has_module) {
      std::vector<std::uint8_t> bytes = c.module_bytes;
      if (c.module_type == "text") {
        auto r = wasm::text::read_module(c.module_text);
        if (!r) {
          out.failures.push_back("line " + std::to_string(c.line) + " quoted module does not read: " +
                                 r.error().display());
          continue;
        }
        bytes = std::move(*r);
      } else if (c.module_type.empty()) {
        out.failures.push_back("line " + std::to_string(c.line) + " module does not read: " + c.read_error);
        if (c.type == "module") stale = true;
        continue;
      }
      if (needs_disabled_proposal(bytes)) {
        ++out.skipped;
        if (c.type == "module") stale = true;
        continue;
      }
      modules.push_back(std::move(bytes));
      if (c.type == "module_definition") {
        definitions[c.name] = modules.size() - 1;
        continue;
      }
      if (c.type == "module") stale = false;
    }
    if (c.type == "module_instance") {
      auto it = definitions.find(c.as);
      if (it == definitions.end()) {
        out.failures.push_back("line " + std::to_string(c.line) + " no module definition " + c.as);
        continue;
      }
      WastCommand m = c;
      m.type = "module";
      m.module_type = "binary";
      h.run(to_spec(m, static_cast<int>(it->second)));
      stale = false;
      continue;
    }
    if (stale && !has_module) {
      ++out.skipped;
      continue;
    }
    h.run(to_spec(c, static_cast<int>(modules.size()) - 1));
  }
  out.passed = h.passed;
  out.failures.insert(out.failures.end(), h.failures.begin(), h.failures.end());
  return out;
}

class SpecWast : public ::testing::TestWithParam<std::string> {};

TEST_P(SpecWast, Script) {
  const std::string& name = GetParam();
  if (auto it = skip_list().find(name); it != skip_list().end()) GTEST_SKIP() << it->second;
  const fs::path wast = wasm::testing::spec_suite_dir() / (name + ".wast");
  if (!fs::exists(wast)) GTEST_SKIP() << "test suite not present";
  const Outcome out = run_script(wast);
  RecordProperty("passed", out.passed);
  RecordProperty("left_out", out.skipped);
  std::string report;
  for (const auto& f : out.failures) report += "\n  " + f;
  if (known_engine_faults().count(name) != 0 || known_reader_faults().count(name) != 0) {
    EXPECT_FALSE(out.failures.empty()) << name << ": a known fault no longer fails, take it off its list";
    return;
  }
  EXPECT_TRUE(out.failures.empty()) << name << ": " << out.passed << " commands passed, " << out.skipped
                                    << " left out, failures:" << report;
}

INSTANTIATE_TEST_SUITE_P(Suite, SpecWast, ::testing::ValuesIn(unconvertible_scripts()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
