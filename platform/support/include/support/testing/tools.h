// Outside tools the tests build their fixtures with (wat2wasm, clang-19, jco, ...). Every one of
// them is installed by scripts/setup, so a missing tool is a machine that skipped setup, not a
// reason for a test to pass quietly: with CI=true or KELV_REQUIRE_TOOLS=1 in the environment
// (scripts/test sets the latter) the test fails naming the tool; elsewhere it skips with the same
// text, which scripts/test lists at the end of its run.
//
//   auto bytes = build_with_jco(...);
//   if (bytes.empty()) KELV_MISSING_TOOL("clang-19", "jco");
//
// Header-only; for test executables (needs gtest and the KELV_SOURCE_DIR compile definition,
// which every test target of the project has).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace support::testing {

// True when the environment asks for every setup-installed tool to be present.
inline bool tools_required() {
  const auto is_set = [](const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return false;
    const std::string_view s(v);
    return s == "1" || s == "true" || s == "TRUE" || s == "True" || s == "yes";
  };
  return is_set("CI") || is_set("KELV_REQUIRE_TOOLS");
}

// The folder of the npm tools scripts/setup installs (tests/tools/node_modules).
inline std::filesystem::path npm_tools_dir() {
  return std::filesystem::path(KELV_SOURCE_DIR) / "tests" / "tools" / "node_modules";
}

// The tools that live in tests/tools rather than on PATH: programs under node_modules/.bin, and
// packages without a program (scoped names, or the few plain ones the tests load with node).
inline bool is_npm_tool(std::string_view name) {
  if (name.starts_with('@') || name.find('/') != std::string_view::npos) return true;
  for (std::string_view npm : {"jco", "componentize-js", "jsonwebtoken", "s3rver", "azurite", "azurite-blob"}) {
    if (name == npm) return true;
  }
  return false;
}

inline bool executable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Whether `name` can be run (or, for an npm package without a program, loaded) by the tests.
inline bool tool_present(std::string_view name) {
  if (is_npm_tool(name)) {
    const auto dir = npm_tools_dir();
    return executable(dir / ".bin" / name) || std::filesystem::exists(dir / name / "package.json");
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && executable(std::filesystem::path(entry) / name)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

struct MissingToolReport {
  bool fail = false;  // the test fails (a tool is missing where tools are required, or none is)
  std::string text;
};

// What a test whose fixture could not be made reports, given the tools the fixture needs.
inline MissingToolReport missing_tool_report(std::initializer_list<std::string_view> tools) {
  std::vector<std::string_view> missing;
  for (auto t : tools) {
    if (!tool_present(t)) missing.push_back(t);
  }
  std::string names;
  const auto& listed = missing.empty() ? std::vector<std::string_view>(tools) : missing;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) names += i + 1 == listed.size() ? " and " : ", ";
    names += listed[i];
  }
  if (missing.empty()) {
    // Every tool is there and the fixture still failed: a real fault, never a skip.
    return {true, names + (listed.size() == 1 ? " is" : " are") +
                      " installed but did not build the test's fixture"};
  }
  std::string text = "missing tool: " + names + (missing.size() == 1 ? " is" : " are") +
                     " not installed; scripts/setup installs " + (missing.size() == 1 ? "it" : "them");
  return {tools_required(), std::move(text)};
}

}  // namespace support::testing

// Ends the current test (a TEST body or SetUp) because the fixture needing `tools` could not be
// made: a failure naming the missing tools where tools are required, else a skip with that text;
// a failure whenever every tool is present.
#define KELV_MISSING_TOOL(...)                                                                   \
  do {                                                                                           \
    const auto kelv_missing_tool_ = ::support::testing::missing_tool_report({__VA_ARGS__});     \
    if (kelv_missing_tool_.fail) GTEST_FAIL() << kelv_missing_tool_.text;                        \
    GTEST_SKIP() << kelv_missing_tool_.text;                                                     \
  } while (false)
