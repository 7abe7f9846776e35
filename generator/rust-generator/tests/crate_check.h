// Checks a generated crate with the installed Rust toolchain. The bindings generator and the HTTP
// runtime crate are not packaged here, so the check stands in for them: the bindings module is
// written from the generated WIT by the bindings' own naming rules (types and cases in upper camel
// case, fields in snake case, a keyword field with a trailing "_", serde derived on every type as
// the build script asks), and the runtime is a small working stand-in (`fixtures/stubs`). serde
// and serde_json are Debian's, reached offline through a source replacement. Then:
//  - every .rs must parse with rustfmt;
//  - `cargo test` builds the crate and runs checks appended to its router: JSON written with the
//    document's member names read into the wire structs, through the bindings' types and written
//    back; and requests handed to the router's own entry with the answer compared.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ast-core/testing/project_files.h"
#include "support/testing/tools.h"

namespace kelv::rustgen::testing {

using namespace gentest;

namespace fs = std::filesystem;

inline const fs::path kFixtures = RUST_GENERATOR_FIXTURES;
inline const fs::path kDebianCrates = "/usr/share/cargo/registry";

// cargo, rustfmt and Debian's serde, serde_derive and serde_json crates (any version).
inline bool rust_tools_present() {
  if (!support::testing::tool_present("cargo") || !support::testing::tool_present("rustfmt")) return false;
  std::error_code ec;
  bool serde = false, derive = false, json = false;
  for (const auto& entry : fs::directory_iterator(kDebianCrates, ec)) {
    const std::string name = entry.path().filename().string();
    serde = serde || name.starts_with("serde-1.");
    derive = derive || name.starts_with("serde_derive-1.");
    json = json || name.starts_with("serde_json-1.");
  }
  return serde && derive && json;
}

// JSON written as the document writes it, read into the wire struct `type` and written back;
// `written` is what must come out (the same text when empty), compared as JSON values. With
// `refused` the text must not read.
struct JsonCase {
  std::string type;
  std::string text;
  std::string written;
  bool refused = false;
};

// A request for the router's entry and what it must answer. `body_json` compares as JSON;
// `body_contains` looks for a part of a text answer.
struct RouterCase {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 200;
  std::string content_type;
  std::string body_json;
  std::string body_contains;
};

namespace detail {

// The tokens of a WIT file: identifiers (a leading "%" dropped) and single punctuation marks;
// comments and doc comments are skipped.
inline std::vector<std::string> wit_tokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '-' || c == '_' || c == '.' ||
               c == '@') {
      std::size_t j = i;
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '%' || text[j] == '-' ||
                                 text[j] == '_' || text[j] == '.' || text[j] == '@')) {
        ++j;
      }
      std::string word = text.substr(i, j - i);
      if (word.starts_with('%')) word.erase(0, 1);
      tokens.push_back(std::move(word));
      i = j;
    } else {
      tokens.emplace_back(1, c);
      ++i;
    }
  }
  return tokens;
}

inline bool rust_keyword(const std::string& word) {
  static const char* const kKeywords[] = {
      "as",     "break",  "const",  "continue", "crate", "else",  "enum",    "extern", "false",   "fn",    "for",
      "if",     "impl",   "in",     "let",      "loop",  "match", "mod",     "move",   "mut",     "pub",   "ref",
      "return", "self",   "Self",   "static",   "struct", "super", "trait",  "true",   "type",    "unsafe", "use",
      "where",  "while",  "async",  "await",    "dyn",   "abstract", "become", "box",  "do",      "final", "macro",
      "override", "priv", "typeof", "unsized",  "virtual", "yield", "try",   "gen"};
  for (const char* k : kKeywords) {
    if (word == k) return true;
  }
  return false;
}

// The bindings' names: "photo-urls" -> "photo_urls" ("type" -> "type_"), "add-pet-ok" -> "AddPetOk".
inline std::string snake(const std::string& id) {
  std::string out;
  for (char c : id) out += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return rust_keyword(out) ? out + "_" : out;
}
inline std::string camel(const std::string& id) {
  std::string out;
  bool start = true;
  for (char c : id) {
    if (c == '-') {
      start = true;
      continue;
    }
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    start = false;
  }
  return out;
}

struct WitReader {
  std::vector<std::string> tokens;
  std::size_t at = 0;
  const std::string& next() { return tokens.at(at++); }
  const std::string& peek() const { return tokens.at(at); }
  void expect(const std::string& token) {
    if (next() != token) throw std::runtime_error("WIT: expected `" + token + "` before token " + std::to_string(at));
  }
  std::string type() {
    static const std::map<std::string, std::string> kPrimitive = {
        {"bool", "bool"}, {"s8", "i8"},   {"s16", "i16"}, {"s32", "i32"}, {"s64", "i64"},  {"u8", "u8"},
        {"u16", "u16"},   {"u32", "u32"}, {"u64", "u64"}, {"f32", "f32"}, {"f64", "f64"}, {"string", "String"},
        {"char", "char"}};
    const std::string word = next();
    if (auto it = kPrimitive.find(word); it != kPrimitive.end()) return it->second;
    if (word == "list" || word == "option" || word == "tuple" || word == "result") {
      expect("<");
      std::vector<std::string> args{type()};
      while (peek() == ",") {
        next();
        args.push_back(type());
      }
      expect(">");
      if (word == "list") return "Vec<" + args[0] + ">";
      if (word == "option") return "Option<" + args[0] + ">";
      std::string joined;
      for (const auto& a : args) joined += a + ", ";
      if (word == "result") return "Result<" + args[0] + ", " + args[1] + ">";
      return "(" + joined + ")";
    }
    return camel(word);
  }
};

// The types interface of `types_wit` as the bindings declare it.
inline std::string bindings_types(const std::string& types_wit) {
  WitReader r{wit_tokens(types_wit)};
  const std::string derive = "#[derive(Clone, Debug, serde::Serialize, serde::Deserialize)]\n";
  std::string out;
  r.expect("interface");
  r.expect("types");
  r.expect("{");
  while (r.peek() != "}") {
    const std::string kind = r.next();
    const std::string name = camel(r.next());
    if (kind == "type") {
      r.expect("=");
      out += "pub type " + name + " = " + r.type() + ";\n";
      r.expect(";");
      continue;
    }
    r.expect("{");
    if (kind == "record") out += derive + "pub struct " + name + " {\n";
    else if (kind == "flags") out += derive + "pub struct " + name + " {\n    pub bits: u32,\n}\n";
    else out += derive + "pub enum " + name + " {\n";
    while (r.peek() != "}") {
      const std::string label = r.next();
      if (kind == "record") {
        r.expect(":");
        out += "    pub " + snake(label) + ": " + r.type() + ",\n";
      } else if (kind == "variant" && r.peek() == "(") {
        r.next();
        out += "    " + camel(label) + "(" + r.type() + "),\n";
        r.expect(")");
      } else if (kind != "flags") {
        out += "    " + camel(label) + ",\n";
      }
      if (r.peek() == ",") r.next();
    }
    r.next();
    if (kind != "flags") out += "}\n";
  }
  return out;
}

}  // namespace detail

// The bindings module of a generated project (the file the build script would write) from its two
// WIT files, and the path of its types module.
struct Bindings {
  std::string text;
  std::string types_path;
};
inline Bindings bindings_from_wit(const std::map<std::string, std::string>& files) {
  const auto& world = files.at("wit/world.wit");
  detail::WitReader r{detail::wit_tokens(world)};
  r.expect("package");
  std::string package = r.next();  // "kelv:name@version" is one word and two marks
  std::string package_name;
  if (r.peek() == ":") {
    r.next();
    package_name = r.next();
  }
  package_name = package_name.substr(0, package_name.find('@'));
  const std::string module = detail::snake(package_name);
  Bindings b;
  b.text = "#![allow(dead_code)]\npub mod " + std::string(package) + " {\n    pub mod " + module +
           " {\n        pub mod types {\n" + detail::bindings_types(files.at("wit/types.wit")) + "        }\n    }\n}\n";
  b.types_path = package + "::" + module + "::types";
  return b;
}

inline std::string raw_string(const std::string& text) { return "r####\"" + text + "\"####"; }

inline std::string check_module(const std::vector<JsonCase>& json, const std::vector<RouterCase>& router) {
  std::string out = "\n#[cfg(test)]\nmod document_checks {\n    use super::*;\n\n";
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto& c = json[i];
    out += "    #[test]\n    fn json_" + std::to_string(i) + "() {\n";
    if (c.refused) {
      out += "        assert!(serde_json::from_str::<wire::" + c.type + ">(" + raw_string(c.text) + ").is_err());\n    }\n";
      continue;
    }
    out += "        let read: wire::" + c.type + " = serde_json::from_str(" + raw_string(c.text) +
           ").expect(\"the document's JSON reads\");\n"
           "        let bindings: " + c.type + " = read.into();\n"
           "        let written = serde_json::to_value(&wire::" + c.type + "::from(bindings)).unwrap();\n"
           "        let expected: serde_json::Value = serde_json::from_str(" +
           raw_string(c.written.empty() ? c.text : c.written) + ").unwrap();\n"
           "        assert_eq!(written, expected);\n    }\n";
  }
  for (std::size_t i = 0; i < router.size(); ++i) {
    const auto& c = router[i];
    std::string headers;
    for (const auto& [k, v] : c.headers) headers += "(" + raw_string(k) + ", " + raw_string(v) + "), ";
    out += "    #[test]\n    fn router_" + std::to_string(i) + "() {\n"
           "        let (responder, answer) = wstd::http::responder();\n"
           "        let request = wstd::http::request(\"" + c.method + "\", " + raw_string(c.target) + ", &[" + headers +
           "], " + raw_string(c.body) + ");\n"
           "        wstd::testing::run(main(request, responder));\n"
           "        let answer = answer.borrow().clone();\n"
           "        assert_eq!(answer.status, " + std::to_string(c.status) + ", \"{answer:?}\");\n";
    if (!c.content_type.empty()) {
      out += "        assert!(answer.headers.iter().any(|(k, v)| k == \"Content-Type\" && v == \"" + c.content_type +
             "\"), \"{answer:?}\");\n";
    }
    if (!c.body_json.empty()) {
      out += "        let body: serde_json::Value = serde_json::from_str(&answer.body).expect(\"a JSON answer\");\n"
             "        let expected: serde_json::Value = serde_json::from_str(" + raw_string(c.body_json) + ").unwrap();\n"
             "        assert_eq!(body, expected);\n";
    }
    if (!c.body_contains.empty()) {
      out += "        assert!(answer.body.contains(" + raw_string(c.body_contains) + "), \"{answer:?}\");\n";
    }
    out += "    }\n";
  }
  return out + "}\n";
}

// Fails the current test with the tools' output when a file does not parse, the crate does not
// build or one of the cases does not hold.
inline void expect_crate_checks(const std::map<std::string, std::string>& files, const std::string& name,
                                const std::vector<JsonCase>& json = {}, const std::vector<RouterCase>& router = {}) {
  const fs::path dir = scratch(name);
  write_project(dir / "crate", files);
  // The generated manifest names the serialisation crates the router needs.
  const auto& manifest = files.at("Cargo.toml");
  EXPECT_NE(manifest.find("\nserde = { version = \"1."), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("features = [\"derive\"]"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\nserde_json = \"1."), std::string::npos) << manifest;

  const auto& mod = files.at("src/kelv/generated/mod.rs");  // "pub mod <world>;\n"
  std::string world = mod.substr(8, mod.size() - 10);
  if (world.starts_with("r#")) world.erase(0, 2);
  write_file(dir / "crate/src/kelv/generated" / (world + ".rs"), bindings_from_wit(files).text);
  // rustfmt follows `mod` lines, so the bindings module is there first.
  for (const auto& [path, text] : files) {
    if (!path.ends_with(".rs")) continue;
    const auto formatted = run("rustfmt --edition 2021 --emit stdout " + quoted(dir / "crate" / path));
    EXPECT_EQ(formatted.status, 0) << name << ": " << path << ":\n" << formatted.output;
  }
  if (!json.empty() || !router.empty()) {
    write_file(dir / "crate/src/kelv/router.rs", files.at("src/kelv/router.rs") + check_module(json, router));
  }
  // The crate's own manifest with the stand-ins for what is not packaged: no build script (its
  // build dependencies are the bindings generator) and the runtime stand-in by path.
  write_file(dir / "crate/Cargo.toml",
             "[package]\nname = \"generated-check\"\nversion = \"0.1.0\"\nedition = \"2021\"\nbuild = false\n\n"
             "[lib]\npath = \"src/lib.rs\"\n\n[dependencies]\nserde = { version = \"1\", features = [\"derive\"] }\n"
             "serde_json = \"1\"\nwstd = { path = \"../wstd\" }\n");
  write_file(dir / "wstd/Cargo.toml",
             "[package]\nname = \"wstd\"\nversion = \"0.5.3\"\nedition = \"2021\"\n\n[lib]\npath = \"lib.rs\"\n\n"
             "[dependencies]\nserde = \"1\"\nserde_json = \"1\"\nwstd_macro = { path = \"../wstd_macro\" }\n");
  write_file(dir / "wstd/lib.rs", read_file(kFixtures / "stubs/wstd.rs"));
  write_file(dir / "wstd_macro/Cargo.toml",
             "[package]\nname = \"wstd_macro\"\nversion = \"0.5.3\"\nedition = \"2021\"\n\n[lib]\npath = \"lib.rs\"\n"
             "proc-macro = true\n");
  write_file(dir / "wstd_macro/lib.rs", read_file(kFixtures / "stubs/wstd_macro.rs"));
  write_file(dir / ".cargo/config.toml", "[source.crates-io]\nreplace-with = \"debian\"\n\n[source.debian]\ndirectory = \"" +
                                             kDebianCrates.string() + "\"\n\n[net]\noffline = true\n");
  // One target folder for every check, so that serde's build is shared.
  const fs::path target = fs::temp_directory_path() / ("kelv-rust-check-target-" + std::to_string(::getuid()));
  const auto tested = run("cd " + quoted(dir / "crate") + " && CARGO_TARGET_DIR=" + quoted(target) +
                          " cargo test --offline --quiet --lib 2>&1");
  EXPECT_EQ(tested.status, 0) << name << ":\n" << tested.output;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace kelv::rustgen::testing
