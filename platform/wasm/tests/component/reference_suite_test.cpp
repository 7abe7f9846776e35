// The component model's reference test scripts (testdata/component-model, async/ left out), as far
// as they test decoding and validation: every `(component ...)` form of a script is converted to
// a binary with jco's text-to-binary converter (cached in the build folder), then
//  - a component the script expects to be valid must decode and pass pre-instantiation, and a
//    plain one (not a `definition`) without imports must instantiate;
//  - an `assert_invalid` or `assert_malformed` component must be refused by decoding or by
//    pre-instantiation.
// The other script commands (calls, traps, registrations) need a script runner and are counted
// as skipped. Cases that fail today are listed in reference_known_failures.txt with a reason; a
// listed case that passes fails the test, so the list only shrinks.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testing/fixture_build.h"
#include "support/testing/tools.h"
#include "wasm/component.h"
#include "wasm/component/runtime.h"
#include "wasm/store.h"

namespace wasm::component {
namespace {

namespace fs = std::filesystem;

const fs::path kSuite = fs::path(KELV_TESTDATA_DIR) / "component-model";

// ---- a small S-expression splitter ----------------------------------------------------------

// The end of the form that opens at `text[open]` ('('), skipping strings and comments; npos when
// it never closes.
std::size_t form_end(const std::string& text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == ';' && i + 1 < text.size() && text[i + 1] == ';') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '(' && i + 1 < text.size() && text[i + 1] == ';') {
      int nest = 1;
      for (i += 2; i < text.size() && nest > 0; ++i) {
        if (text[i] == '(' && i + 1 < text.size() && text[i + 1] == ';') ++nest, ++i;
        else if (text[i] == ';' && i + 1 < text.size() && text[i + 1] == ')') --nest, ++i;
      }
      --i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string::npos;
}

// The position of the next token at or after `i` (whitespace and comments skipped).
std::size_t skip_blank(const std::string& text, std::size_t i) {
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    } else if (text.compare(i, 2, ";;") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "(;") == 0) {
      int nest = 0;
      do {
        if (text.compare(i, 2, "(;") == 0) ++nest, i += 2;
        else if (text.compare(i, 2, ";)") == 0) --nest, i += 2;
        else ++i;
      } while (nest > 0 && i < text.size());
    } else {
      break;
    }
  }
  return i;
}

// The atom (keyword, identifier, number) at `i`.
std::string atom_at(const std::string& text, std::size_t i) {
  std::size_t j = i;
  while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != '(' && text[j] != ')' &&
         text[j] != '"')
    ++j;
  return text.substr(i, j - i);
}

// The contents of the string literal at `text[i]` ('"'), escapes resolved; `i` moves past it.
std::string string_at(const std::string& text, std::size_t& i) {
  std::string out;
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    const char e = text[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '"': case '\'': case '\\': out += e; break;
      case 'u': {  // \u{hex}: UTF-8 of the code point
        const std::size_t close = text.find('}', i);
        const unsigned long cp = std::stoul(text.substr(i + 2, close - i - 2), nullptr, 16);
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xc0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xe0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
          out += static_cast<char>(0xf0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (cp & 0x3f));
        }
        i = close;
        break;
      }
      default: out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)); ++i; break;
    }
  }
  ++i;
  return out;
}

// The converter of the test tools predates the option forms that name a core item by instance
// export (`(memory (core memory $i "mem"))`) or by a plain core index (`(memory (core memory
// 0))`): the first becomes an alias just before the definition that uses it, the second
// `(memory 0)`.
std::string hoist_inline_exports(std::string text) {
  int hoisted = 0;
  for (std::size_t at = 0; (at = text.find(" (core ", at)) != std::string::npos; ++at) {
    // `(<option> (core <sort> <item> ["name"]))`
    const std::size_t open = text.rfind('(', at);
    const std::string option = atom_at(text, open + 1);
    if (open + 1 + option.size() != at || (option != "memory" && option != "realloc" && option != "post-return" && option != "dtor"))
      continue;
    std::size_t i = at + 7;
    const std::string sort = atom_at(text, i);
    i = skip_blank(text, i + sort.size());
    const std::string item = atom_at(text, i);
    i = skip_blank(text, i + item.size());
    std::string name;
    if (text[i] == '"') {
      const std::size_t q = i;
      string_at(text, i);
      name = text.substr(q, i - q);
      i = skip_blank(text, i);
    }
    if (text.compare(i, 2, "))") != 0 || item.empty()) continue;
    if (name.empty()) {
      text.replace(open, i + 2 - open, fmt::format("({} {})", option, item));
      continue;
    }
    // The definition holding the option: the child of the innermost enclosing component.
    std::vector<std::pair<std::size_t, std::string>> stack;
    for (std::size_t j = 0; j < open; ++j) {
      if (text[j] == '"') {
        string_at(text, j);
        --j;
      } else if (text[j] == '(') {
        stack.emplace_back(j, atom_at(text, j + 1));
      } else if (text[j] == ')' && !stack.empty()) {
        stack.pop_back();
      }
    }
    std::size_t insert = std::string::npos;
    for (std::size_t d = stack.size(); d-- > 1;) {
      if (stack[d - 1].second == "component") {
        insert = stack[d].first;
        break;
      }
    }
    if (insert == std::string::npos) continue;
    const std::string id = fmt::format("$inline{}", hoisted++);
    text.replace(open, i + 2 - open, fmt::format("({} {})", option, id));
    const std::string alias = fmt::format("(alias core export {} {} (core {} {})) ", item, name, sort, id);
    text.insert(insert, alias);
    at = open + alias.size();
  }
  return text;
}

enum class Expect { Valid, Invalid, Malformed };

struct Case {
  std::size_t line = 0;      // of the script command
  Expect expect = Expect::Valid;
  bool definition = false;   // `(component definition ...)`: not instantiated by the script itself
  std::string text;          // the component, as the converter takes it
};

struct Script {
  std::vector<Case> cases;
  std::map<std::string, int> skipped;  // script commands this test does not run, by kind
};

// The component form at `open`, rewritten into what the converter reads: the script-only
// `definition` keyword dropped, a `quote` form's strings joined into text.
std::optional<std::string> component_text(const std::string& text, std::size_t open, std::size_t end, bool& definition) {
  std::size_t i = skip_blank(text, open + 1);
  if (atom_at(text, i) != "component") return std::nullopt;
  i = skip_blank(text, i + 9);
  std::string head = "(component";
  if (text[i] == '$') {
    head += " " + atom_at(text, i);
    i = skip_blank(text, i + atom_at(text, i).size());
  }
  if (atom_at(text, i) == "definition") {
    definition = true;
    i = skip_blank(text, i + 10);
    if (text[i] == '$') {
      head += " " + atom_at(text, i);  // outer aliases may name the component by it
      i = skip_blank(text, i + atom_at(text, i).size());
    }
  }
  if (atom_at(text, i) == "quote") {
    std::string body;
    for (i = skip_blank(text, i + 5); i < end && text[i] == '"'; i = skip_blank(text, i)) body += string_at(text, i) + " ";
    return head + " " + body + ")";
  }
  return head + " " + text.substr(i, end - i) + ")";
}

Script split(const std::string& text) {
  Script s;
  std::size_t line = 1, counted = 0;
  for (std::size_t i = skip_blank(text, 0); i < text.size(); i = skip_blank(text, i)) {
    const std::size_t end = text[i] == '(' ? form_end(text, i) : std::string::npos;
    if (end == std::string::npos) break;
    for (; counted < i; ++counted)
      if (text[counted] == '\n') ++line;
    const std::size_t k = skip_blank(text, i + 1);
    const std::string kind = atom_at(text, k);
    Case c;
    c.line = line;
    std::optional<std::string> comp;
    if (kind == "component") {
      const std::string next = atom_at(text, skip_blank(text, k + 9));
      if (next != "instance") comp = component_text(text, i, end - 1, c.definition);
    } else if (kind == "assert_invalid" || kind == "assert_malformed") {
      c.expect = kind == "assert_invalid" ? Expect::Invalid : Expect::Malformed;
      const std::size_t inner = skip_blank(text, k + kind.size());
      if (text[inner] == '(') comp = component_text(text, inner, form_end(text, inner) - 1, c.definition);
    }
    if (comp) {
      c.text = hoist_inline_exports(std::move(*comp));
      s.cases.push_back(std::move(c));
    } else {
      ++s.skipped[kind == "component" ? "component instance" : kind];
    }
    i = end;
  }
  return s;
}

// ---- conversion -----------------------------------------------------------------------------

std::string jco_dir() { return (support::testing::npm_tools_dir() / "@bytecodealliance" / "jco").string(); }

// Converts every case of `script` (named `stem` in the build folder) once per set of texts; the
// result of case i is `<folder>/<i>.wasm`, or `<i>.err` with the converter's refusal.
std::optional<fs::path> convert(const std::string& stem, const Script& script) {
  const fs::path dir = fs::path(KELV_BINARY_DIR) / "wasm_component_reference" / stem;
  fs::create_directories(dir);
  const std::string converter = std::string(KELV_SOURCE_DIR) + "/platform/wasm/tests/component/wat_to_component.mjs";
  std::string inputs = support::testing::read_text(converter);
  for (const Case& c : script.cases) inputs += '\0' + c.text;
  const auto done = support::testing::build_fixture(
      (dir / "converted").string(), inputs, [&](const std::string& tmp) {
        for (const auto& entry : fs::directory_iterator(dir)) {
          const auto ext = entry.path().extension();
          if (ext == ".wat" || ext == ".wasm" || ext == ".err") fs::remove(entry.path());
        }
        for (std::size_t i = 0; i < script.cases.size(); ++i)
          std::ofstream(dir / fmt::format("{}.wat", i)) << script.cases[i].text;
        const std::string cmd =
            fmt::format("node '{}' '{}' '{}' >/dev/null 2>&1", converter, jco_dir(), dir.string());
        if (std::system(cmd.c_str()) != 0) return false;
        std::ofstream(tmp) << "ok";
        return true;
      });
  if (done.empty()) return std::nullopt;
  return dir;
}

// ---- the check ------------------------------------------------------------------------------

// Why our decoder, pre-instantiation or (for `instantiate`) instantiation refuses the component;
// nullopt when it is accepted.
std::optional<std::string> refusal(const std::vector<std::uint8_t>& bytes, bool instantiate) {
  auto decoded = decode_component(bytes);
  if (!decoded) return decoded.error().display();
  if (!decoded->imports.empty()) return std::nullopt;  // the host defines none of them
  Linker linker;
  auto pre = InstancePre::create(linker, bytes);
  if (!pre) return pre.error().full_display();
  if (!instantiate) return std::nullopt;
  wasm::Store store;
  auto inst = (*pre)->instantiate(store);
  if (!inst) return inst.error().full_display();
  return std::nullopt;
}

// The known failures: "<script>:<line> <reason>" per line.
std::map<std::string, std::string> known_failures() {
  std::map<std::string, std::string> out;
  std::ifstream in(std::string(KELV_SOURCE_DIR) + "/platform/wasm/tests/component/reference_known_failures.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return out;
}

std::vector<std::string> scripts() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(kSuite, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), kSuite).generic_string();
    if (it->path().extension() == ".wast" && !rel.starts_with("async/")) out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool not_yet_expected(const std::string& rel) {
  std::ifstream in(kSuite / "nyi.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line == "./" + rel || line == rel) return true;
  }
  return false;
}

class ReferenceScript : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceScript, DecodesAndValidatesAsExpected) {
  const std::string rel = GetParam();
  if (not_yet_expected(rel)) GTEST_SKIP() << rel << " is listed in the suite's nyi.txt";
  const std::string text = support::testing::read_text((kSuite / rel).string());
  ASSERT_FALSE(text.empty()) << "cannot read " << rel;
  const Script script = split(text);
  std::string stem = rel;
  for (char& ch : stem)
    if (ch == '/' || ch == '.') ch = '_';
  const auto dir = convert(stem, script);
  if (!dir) KELV_MISSING_TOOL("node", "jco");

  const auto known = known_failures();
  int passed = 0, failed = 0, listed = 0, text_level = 0;
  for (std::size_t i = 0; i < script.cases.size(); ++i) {
    const Case& c = script.cases[i];
    const std::string key = fmt::format("{}:{}", rel, c.line);
    const bool is_known = known.contains(key);
    const std::string converter_error = support::testing::read_text((*dir / fmt::format("{}.err", i)).string());
    std::optional<std::string> fault;  // what is wrong with our answer
    if (!converter_error.empty()) {
      if (c.expect != Expect::Valid) {
        ++text_level;  // a fault of the text itself, which the converter already finds
        continue;
      }
      fault = "the converter refuses this valid component: " + converter_error;
    } else {
      const std::string wasm = support::testing::read_text((*dir / fmt::format("{}.wasm", i)).string());
      const auto why = refusal(std::vector<std::uint8_t>(wasm.begin(), wasm.end()), !c.definition);
      if (c.expect == Expect::Valid && why) fault = "refused: " + *why;
      if (c.expect != Expect::Valid && !why) fault = "accepted";
    }
    if (fault && is_known) {
      ++listed;
    } else if (fault) {
      ++failed;
      ADD_FAILURE() << key << ": " << *fault << "\n" << c.text;
    } else if (is_known) {
      ++failed;
      ADD_FAILURE() << key << " passes now: take it off reference_known_failures.txt";
    } else {
      ++passed;
    }
  }
  int other = 0;
  std::string kinds;
  for (const auto& [kind, n] : script.skipped) {
    other += n;
    kinds += fmt::format(" {} {}", n, kind);
  }
  std::printf("%s: %d passed, %d failed, %d known failures, %d refused as text by the converter, %d commands not run:%s\n",
              rel.c_str(), passed, failed, listed, text_level, other, kinds.c_str());
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(0, info.param.size() - 5);  // without ".wast"
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(ComponentModel, ReferenceScript, ::testing::ValuesIn(scripts()), test_name);

// The splitter itself, on the shapes the scripts use.
TEST(ReferenceScriptSplit, FindsComponentFormsAndCommands) {
  const Script s = split(R"WAST(;; a comment (component)
(component $a (core module))
(; block (; nested ;) comment ;)
(assert_invalid
  (component (type (record))) "record type must have at least one field")
(assert_malformed (component quote "(type \"x\")" "(core module)") "unexpected")
(component definition $D (import "f" (func)))
(component instance $i $D)
(assert_return (invoke "f" (str.const ")")) (u32.const 1))
)WAST");
  ASSERT_EQ(s.cases.size(), 4u);
  EXPECT_EQ(s.cases[0].line, 2u);
  EXPECT_EQ(s.cases[0].expect, Expect::Valid);
  EXPECT_EQ(s.cases[0].text, "(component $a (core module))");
  EXPECT_EQ(s.cases[1].line, 4u);
  EXPECT_EQ(s.cases[1].expect, Expect::Invalid);
  EXPECT_EQ(s.cases[1].text, "(component (type (record)))");
  EXPECT_EQ(s.cases[2].expect, Expect::Malformed);
  EXPECT_EQ(s.cases[2].text, "(component (type \"x\") (core module) )");
  EXPECT_TRUE(s.cases[3].definition);
  EXPECT_EQ(s.cases[3].text, "(component $D (import \"f\" (func)))");
  EXPECT_EQ(s.skipped.at("component instance"), 1);
  EXPECT_EQ(hoist_inline_exports("(component (core instance $i) (func (canon lift (core func $i \"f\") (memory (core memory $i \"m\")))))"),
            "(component (core instance $i) (alias core export $i \"m\" (core memory $inline0)) "
            "(func (canon lift (core func $i \"f\") (memory $inline0))))");
  EXPECT_EQ(s.skipped.at("assert_return"), 1);
}

}  // namespace
}  // namespace wasm::component
