/*
 * Checks the script reader in three ways: field by field on a small script written here, against a
 * converter's output for each suite script, and by feeding the suite's malformed quoted modules to
 * read_module. The suite test first reads a script and indexes its commands by line, then decodes
 * and validates the modules meant to run. After that it walks the converter's commands, takes one
 * of ours from the same line for each, and compares type, module, arguments and results. Modules
 * are compared by structure with module_diff, so two encodings of the same module may differ in
 * their bytes.
 */
#include "wasm/text/wast.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "text_compare.h"
#include "wasm/testing/spec_suite.h"
#include "wasm/text/reader.h"
#include "wasm/validator.h"

namespace wasm::text {
namespace {

// Binary mode keeps the bytes as they are, so line ends reach the reader unchanged. A file that
// can't be opened gives an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Wast, CommandsAndValues) {
  auto s = read_wast(R"wast(
(module $M (func (export "f") (param i32) (result i32) local.get 0))
(register "m" $M)
(assert_return (invoke $M "f" (i32.const -1)) (i32.const 0xffff_ffff))
(assert_return (invoke "g" (f32.const -0x1p0)) (f64.const nan:canonical) (v128.const i16x8 1 2 3 4 5 6 7 -1))
(assert_trap (invoke "f" (i32.const 0)) "unreachable")
(assert_malformed (module quote "(func") "unexpected token")
(assert_invalid (module (func (result i32))) "type mismatch")
(assert_return (get "g") (ref.null extern) (ref.extern 7))
)wast");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  const auto& c = s->commands;
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[0].type, "module");
  EXPECT_EQ(c[0].name, "$M");
  EXPECT_EQ(c[0].module_type, "binary");
  EXPECT_FALSE(c[0].module_bytes.empty());
  EXPECT_EQ(c[1].as, "m");
  EXPECT_EQ(c[1].name, "$M");
  ASSERT_TRUE(c[2].action.has_value());
  EXPECT_EQ(c[2].action->module, "$M");
  // Integers are kept as the unsigned decimal of their bit pattern, so -1 and 0xffff_ffff both
  // become 4294967295. The same holds for lanes: -1 as an i16 is 65535 below.
  EXPECT_EQ(c[2].action->args[0].values[0], "4294967295");
  EXPECT_EQ(c[2].expected[0].values[0], "4294967295");
  // Floats are kept as bits too: sign 0x80000000 plus exponent 127 << 23 gives 0xbf800000, which
  // is 3212836864.
  EXPECT_EQ(c[3].action->args[0].values[0], "3212836864");  // -1.0f
  EXPECT_EQ(c[3].expected[0].values[0], "nan:canonical");
  EXPECT_EQ(c[3].expected[1].lane_type, "i16");
  EXPECT_EQ(c[3].expected[1].values[7], "65535");
  EXPECT_EQ(c[4].text, "unreachable");
  EXPECT_EQ(c[5].module_type, "text");
  // A quoted module is kept as text and not parsed with the script, so its broken syntax doesn't
  // make read_wast fail.
  EXPECT_EQ(c[5].module_text, "(func");
  EXPECT_EQ(c[6].module_type, "binary");
  EXPECT_EQ(c[7].expected[0].type, "externref");
  EXPECT_EQ(c[7].expected[0].values[0], "null");
  EXPECT_EQ(c[7].expected[1].values[0], "7");
  EXPECT_EQ(c[2].line, 4);

  auto bad = read_wast("(module (func)\n(assert_return");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), TextErrorCode::Syntax);
}

// The official suite: where wast2json converts a script, we find the same commands on the same
// lines with the same modules and values; every script, including those it can't convert, reads,
// and every module of it that the front can decode and validate with all proposals on does so.
class WastSpec : public ::testing::TestWithParam<std::filesystem::path> {};

// Syntax our reader doesn't read yet, by script.
const std::map<std::string, std::string>& not_yet() {
  // Keyed by script name; the value is printed as the reason for the skip. An entry drops all of
  // ReadsLikeTheConverter for that script, but QuotedModulesAreRefused still reads it.
  static const std::map<std::string, std::string> m = {
      {"comments", "converter numbers modules after leading comments differently"},
      {"simd_lane", "wast2json truncates -0x1.fffffffffffffp-1023 where round-to-nearest-even (ours) gives the smallest normal"},
  };
  return m;
}

TEST_P(WastSpec, ReadsLikeTheConverter) {
  const std::string name = wasm::testing::spec_script_name(GetParam());
  if (auto it = not_yet().find(name); it != not_yet().end()) GTEST_SKIP() << it->second;
  auto ours = read_wast(read_text(GetParam()));
  ASSERT_TRUE(ours.has_value()) << ours.error().display();
  // Several commands may share a line: they are taken in order.
  std::multimap<int, const WastCommand*> by_line;
  for (const auto& c : ours->commands) {
    // The map points into ours->commands, which must stay unchanged while by_line is in use.
    by_line.emplace(c.line, &c);
    if (c.target_line != 0 && c.target_line != c.line) by_line.emplace(c.target_line, &c);  // converters number some by their module
  }
  Features all = testing::all_on();
  int unreadable = 0;
  for (const auto& c : ours->commands) {
    if (c.type == "module" && !c.read_error.empty()) {
      ++unreadable;
      ADD_FAILURE() << name << ".wast:" << c.line << ": " << c.read_error;
    }
    // Every module a script means to run is valid: ours must decode and validate (modules the
    // script gives as bytes are the front's business, not the reader's).
    if ((c.type == "module" || c.type == "module_definition") && c.module_type == "binary" && !c.binary_form) {
      auto m = decode(c.module_bytes, all);
      if (!m) {
        ADD_FAILURE() << name << ".wast:" << c.line << ": doesn't decode: " << m.error().display();
        continue;
      }
      if (auto v = validate(*m, all); !v)
        ADD_FAILURE() << name << ".wast:" << c.line << ": doesn't validate: " << v.error().display();
    }
  }
  auto script = wasm::testing::load_spec_script(GetParam());
  // Without converter output there is nothing to compare with, and the checks above decide the
  // result.
  if (!script) return;
  for (const auto& cmd : script->commands) {
    if (cmd.type == "skipped") continue;
    const std::string where = name + ".wast:" + std::to_string(cmd.line);
    auto it = by_line.find(cmd.line);
    if (it == by_line.end()) {
      ADD_FAILURE() << where << ": no command of ours on this line (" << cmd.type << ")";
      continue;
    }
    // c refers to the command itself and not to the map entry, so it stays valid after the erase.
    // Erasing lets the next converter command on this line take another of ours.
    const WastCommand& c = *it->second;
    by_line.erase(it);
    EXPECT_EQ(c.type, cmd.type) << where;
    if (cmd.type == "module" && cmd.has_binary_module() && c.module_type == "binary") {
      auto a = decode(cmd.module_bytes(), all);
      auto b = decode(c.module_bytes, all);
      // Ours has to decode only where the converter's module does.
      if (a) {
        ASSERT_TRUE(b.has_value()) << where << ": " << b.error().display();
        EXPECT_EQ(testing::module_diff(*a, *b), "") << where;
      }
    }
    const auto& raw = cmd.raw;
    if (raw.contains("action") && raw["action"].contains("args") && c.action) {
      const auto& args = raw["action"]["args"];
      ASSERT_EQ(args.size(), c.action->args.size()) << where;
      EXPECT_EQ(raw["action"].value("field", std::string()), c.action->field) << where;
      for (std::size_t k = 0; k < args.size(); ++k) {
        if (!args[k].contains("value") || !args[k]["value"].is_string()) continue;
        ASSERT_FALSE(c.action->args[k].values.empty()) << where;
        EXPECT_EQ(args[k]["value"].get<std::string>(), c.action->args[k].values[0]) << where;
      }
    }
    if (raw.contains("expected") && cmd.type == "assert_return") {
      const auto& exp = raw["expected"];
      ASSERT_EQ(exp.size(), c.expected.size()) << where;
      for (std::size_t k = 0; k < exp.size(); ++k) {
        // A string is a single value and an array holds lanes, compared one by one. An entry with
        // neither counts only towards the size check above.
        if (exp[k].contains("value") && exp[k]["value"].is_string()) {
          ASSERT_FALSE(c.expected[k].values.empty()) << where;
          EXPECT_EQ(exp[k]["value"].get<std::string>(), c.expected[k].values[0]) << where;
        } else if (exp[k].contains("value") && exp[k]["value"].is_array()) {
          ASSERT_EQ(exp[k]["value"].size(), c.expected[k].values.size()) << where;
          for (std::size_t l = 0; l < c.expected[k].values.size(); ++l)
            EXPECT_EQ(exp[k]["value"][l].get<std::string>(), c.expected[k].values[l]) << where;
        }
      }
    }
  }
}

// Makes one test per script, named after it. GoogleTest needs these names to be unique within the
// suite.
INSTANTIATE_TEST_SUITE_P(Suite, WastSpec, ::testing::ValuesIn(wasm::testing::spec_wast_files()),
                         [](const auto& info) { return wasm::testing::spec_script_name(info.param); });

}  // namespace
}  // namespace wasm::text


namespace wasm::text {
namespace {

// Every quoted module the suite calls malformed is refused by our reader (exceptions would be
// listed here, script:line -> why).
TEST(WastSpecMalformed, QuotedModulesAreRefused) {
  // Keys have the form of where below, the script name, a colon and the line, without ".wast".
  static const std::map<std::string, std::string> accepted = {};
  int refused = 0;
  for (const auto& p : wasm::testing::spec_wast_files()) {
    const std::string name = wasm::testing::spec_script_name(p);
    auto s = read_wast(read_text(p));
    ASSERT_TRUE(s.has_value()) << name << ": " << s.error().display();
    for (const auto& c : s->commands) {
      if (c.type != "assert_malformed" || c.module_type != "text") continue;
      const std::string where = name + ":" + std::to_string(c.line);
      // Only the refusal counts: c.text, the message the suite gives, is printed but not compared
      // with our error.
      if (read_module(c.module_text)) {
        EXPECT_TRUE(accepted.contains(where)) << where << ": a module the suite calls malformed (" << c.text
                                              << ") reads";
      } else {
        ++refused;
      }
    }
  }
  // Keeps the test from passing when few or no scripts are found, as the loops would then check
  // next to nothing.
  EXPECT_GT(refused, 500);
}

}  // namespace
}  // namespace wasm::text
