// The official core test suite, front half: every module must decode and validate, every binary
// assert_malformed must fail to decode and every assert_invalid must fail validation, with the
// expected message.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "wasm/decoder.h"
#include "wasm/testing/spec_suite.h"
#include "wasm/validator.h"
#include "support/testing/tools.h"

namespace wasm {
namespace {

// Scripts whose subject is a proposal this engine does not enable; each with its reason.
const std::map<std::string, std::string>& skip_list() {
  static const std::map<std::string, std::string> skips = {
      {"address64", "memory64 is not enabled"},
      {"align64", "memory64 is not enabled"},
      {"binary_leb128_64", "memory64 is not enabled"},
      {"bulk64", "memory64 is not enabled"},
      {"memory_copy64", "memory64 is not enabled"},
      {"memory_fill64", "memory64 is not enabled"},
      {"memory_init64", "memory64 is not enabled"},
      {"call_indirect64", "memory64 (table64) is not enabled"},
      {"endianness64", "memory64 is not enabled"},
      {"float_memory64", "memory64 is not enabled"},
      {"load64", "memory64 is not enabled"},
      {"memory64", "memory64 is not enabled"},
      {"memory64_imports", "memory64 is not enabled"},
      {"memory_grow64", "memory64 is not enabled"},
      {"memory_redundancy64", "memory64 is not enabled"},
      {"memory_trap64", "memory64 is not enabled"},
      {"table64", "memory64 (table64) is not enabled"},
  };
  return skips;
}

// Commands whose binary module the installed wast2json (wabt 1.0.32) writes wrongly, so the
// module no longer says what the script means.
const std::map<std::string, std::string>& known_converter_faults() {
  static const std::map<std::string, std::string> faults = {
      {"ref:28", "(ref 1) is written as a bare type index byte"},
      {"ref:32", "(ref 1) is written as a bare type index byte"},
      {"ref:52", "(ref 1) is written as a bare type index byte"},
      {"ref:56", "(ref 1) is written as a bare type index byte"},
      {"ref:78", "(ref 1) is written as a bare type index byte"},
      {"type_rec:22", "(ref 1) is written as a bare type index byte"},
      {"select:368", "(select (result)) is written as a plain select"},
  };
  return faults;
}

// The expected text matches when our sentence starts with it, ignoring details the reference
// tools append (": instruction requires ...", a trailing index).
bool message_matches(const std::string& expected, const std::string& got) {
  std::string core = expected.substr(0, expected.find(':'));
  while (!core.empty() && (std::isdigit(static_cast<unsigned char>(core.back())) || core.back() == ' ')) core.pop_back();
  return got.starts_with(core);
}

class SpecFront : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(SpecFront, DecodeAndValidate) {
  const auto& wast = GetParam();
  const std::string name = testing::spec_script_name(wast);
  if (auto it = skip_list().find(name); it != skip_list().end()) GTEST_SKIP() << it->second;
  auto script = testing::load_spec_script(wast);
  if (!script) KELV_MISSING_TOOL("wast2json");
  Features features;
  int checked = 0;
  int unsupported = 0;
  for (const auto& cmd : script->commands) {
    const std::string where = name + ".wast:" + std::to_string(cmd.line);
    if (known_converter_faults().contains(name + ":" + std::to_string(cmd.line))) continue;
    if (cmd.type == "module" || cmd.type == "assert_uninstantiable" || cmd.type == "assert_unlinkable" ||
        (cmd.type == "assert_trap" && !cmd.filename.empty())) {
      if (!cmd.has_binary_module()) continue;
      auto m = decode_and_validate(cmd.module_bytes(), features);
      if (!m && m.error().code() == FrontErrorCode::Unsupported) {
        ++unsupported;  // a proposal that is switched off (GC, typed function references)
        continue;
      }
      EXPECT_TRUE(m.has_value()) << where << ": " << (m ? "" : m.error().display());
      ++checked;
    } else if (cmd.type == "assert_malformed" && cmd.module_type == "binary") {
      auto m = decode_and_validate(cmd.module_bytes(), features);
      ++checked;
      if (m) {
        ADD_FAILURE() << where << ": decoded a malformed module (expected \"" << cmd.text << "\")";
        continue;
      }
      if (m.error().code() == FrontErrorCode::Unsupported) {
        ++unsupported;  // refused for a switched-off proposal before the fault was reached
        continue;
      }
      EXPECT_TRUE(message_matches(cmd.text, m.error().display()))
          << where << ": expected \"" << cmd.text << "\", got \"" << m.error().display() << "\"";
    } else if (cmd.type == "assert_invalid" && cmd.has_binary_module()) {
      auto m = decode(cmd.module_bytes(), features);
      ++checked;
      if (!m && m.error().code() == FrontErrorCode::Unsupported) {
        ++unsupported;
        continue;
      }
      if (!m) {
        ADD_FAILURE() << where << ": expected invalid (\"" << cmd.text << "\") but decoding failed: "
                      << m.error().display();
        continue;
      }
      auto v = validate(*m, features);
      if (!v && v.error().code() == FrontErrorCode::Unsupported) {
        ++unsupported;
        continue;
      }
      if (v) {
        ADD_FAILURE() << where << ": validated an invalid module (expected \"" << cmd.text << "\")";
        continue;
      }
      EXPECT_EQ(v.error().code(), FrontErrorCode::Invalid) << where << ": " << v.error().display();
      EXPECT_TRUE(message_matches(cmd.text, v.error().display()))
          << where << ": expected \"" << cmd.text << "\", got \"" << v.error().display() << "\"";
    }
  }
  if (checked == 0 && unsupported == 0) GTEST_SKIP() << "wast2json converts none of this script's modules";
  RecordProperty("checked", checked);
  RecordProperty("unsupported", unsupported);
}

INSTANTIATE_TEST_SUITE_P(Suite, SpecFront, ::testing::ValuesIn(testing::spec_wast_files()),
                         [](const auto& info) { return testing::spec_script_name(info.param); });

}  // namespace
}  // namespace wasm
