// Checks a generated crate with the installed Rust toolchain, since no crate registry and no
// WebAssembly standard library can be reached here: every .rs must parse with rustfmt, and the
// crate must type-check against small stub crates for wstd, serde and serde_json plus a stub of
// the bindings module (the file the build script would write).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ast-core/testing/project_files.h"
#include "support/testing/tools.h"

namespace kelv::rustgen::testing {

using namespace gentest;

namespace fs = std::filesystem;

inline const fs::path kFixtures = RUST_GENERATOR_FIXTURES;

inline bool rust_tools_present() {
  return support::testing::tool_present("rustc") && support::testing::tool_present("rustfmt");
}

// Fails the current test with the tool's output when a file does not parse or the crate does not
// type-check. `bindings` is the text of the bindings module.
inline void expect_crate_checks(const std::map<std::string, std::string>& files, const std::string& bindings,
                                const std::string& name) {
  const fs::path dir = scratch(name);
  write_project(dir / "crate", files);
  const auto& mod = files.at("src/kelv/generated/mod.rs");  // "pub mod <world>;\n"
  std::string world = mod.substr(8, mod.size() - 10);
  if (world.starts_with("r#")) world.erase(0, 2);
  write_file(dir / "crate/src/kelv/generated" / (world + ".rs"), bindings);
  for (const auto& [path, text] : files) {
    if (!path.ends_with(".rs")) continue;
    const auto formatted = run("rustfmt --edition 2021 --emit stdout " + quoted(dir / "crate" / path));
    EXPECT_EQ(formatted.status, 0) << name << ": " << path << ":\n" << formatted.output;
  }
  const fs::path stubs = kFixtures / "stubs";
  const fs::path out = dir / "deps";
  fs::create_directories(out);
  const std::string rustc = "rustc --edition 2021 --out-dir " + quoted(out) + " -L " + quoted(out) + " ";
  for (const auto& [crate, type] : {std::pair{"wstd_macro", "proc-macro"}, std::pair{"serde", "rlib"},
                                   std::pair{"serde_json", "rlib"}, std::pair{"wstd", "rlib"}}) {
    const auto built = run(rustc + "--crate-type " + type + " --crate-name " + crate + " " +
                           quoted(stubs / (std::string(crate) + ".rs")));
    ASSERT_EQ(built.status, 0) << crate << ":\n" << built.output;
  }
  const auto checked = run(rustc + "--crate-type lib --crate-name generated_check --emit=metadata --cap-lints allow "
                                   "--extern wstd --extern serde --extern serde_json " +
                           quoted(dir / "crate/src/lib.rs"));
  EXPECT_EQ(checked.status, 0) << name << ":\n" << checked.output;
  fs::remove_all(dir);
}

}  // namespace kelv::rustgen::testing
