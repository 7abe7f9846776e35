// Table tests over whole project-file documents (application.toml, component.toml, kelv.toml).
//
// Each case is one document: it either reads (and an optional check looks at the record) or
// fails with exactly the given message (the reader's message, without the position block). Every
// text is also handed to python3's tomllib, an independent TOML reader: a case marked as a syntax
// error must fail there as well, every other case must load there, so no fixture tests the
// record readers with text that is not TOML.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelv-config/app_definition.h"
#include "kelv-config/component.h"
#include "kelv-config/workspace.h"
#include "test_util.h"

namespace kelv::config::testing {

enum class Doc { App, Component, Workspace };

// The smallest application.toml / component.toml heads, followed by `rest`.
inline std::string app_with(const std::string& rest) {
  return "name = \"a\"\ncomponent_target = \"o/c:1\"\n" + rest;
}
inline std::string component_with(const std::string& rest) {
  return "name = \"c\"\nversion = \"1\"\nbuild = {}\n" + rest;
}

struct Loaded {
  std::optional<AppDefinition> app;
  std::optional<RawComponent> component;
  std::optional<WorkspaceFile> workspace;
};

struct DocumentCase {
  std::string what;  // what the case shows
  Doc doc;
  std::string text;
  // Empty: the document reads. Otherwise the exact message of the failure.
  std::string message;
  std::function<void(const Loaded&)> check = {};
  bool syntax_error = false;  // not TOML at all: refused by both readers
};

// For each text, whether python3's tomllib loads it. Every text goes through one interpreter.
inline std::vector<bool> tomllib_loads(const std::vector<std::string>& texts) {
  TempDir tmp;
  std::filesystem::path input = tmp.path() / "texts.json";
  std::ofstream(input) << nlohmann::json(texts).dump();
  std::string command =
      "python3 -c 'import json, sys, tomllib\n"
      "for t in json.load(open(sys.argv[1], encoding=\"utf-8\")):\n"
      "    try:\n"
      "        tomllib.loads(t)\n"
      "        print(\"ok\")\n"
      "    except tomllib.TOMLDecodeError:\n"
      "        print(\"err\")\n' '" +
      input.string() + "'";
  std::vector<bool> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[16];
  while (std::fgets(line, sizeof line, pipe) != nullptr) out.push_back(std::string_view(line).starts_with("ok"));
  ::pclose(pipe);
  return out;
}

inline void run_document_cases(std::span<const DocumentCase> cases) {
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text);
  std::vector<bool> valid = tomllib_loads(texts);
  ASSERT_EQ(valid.size(), cases.size()) << "python3 with tomllib must be installed (scripts/setup)";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DocumentCase& c = cases[i];
    SCOPED_TRACE(c.what + "\n" + c.text);
    EXPECT_EQ(valid[i], !c.syntax_error) << "tomllib disagrees about this text being TOML";
    Loaded loaded;
    std::optional<reader::ReadError> error;
    switch (c.doc) {
      case Doc::App: {
        auto r = parse_app_definition(c.text);
        if (r) loaded.app = std::move(*r);
        else error = r.error();
        break;
      }
      case Doc::Component: {
        auto r = parse_raw_component(c.text);
        if (r) loaded.component = std::move(*r);
        else error = r.error();
        break;
      }
      case Doc::Workspace: {
        auto r = parse_workspace_file(c.text);
        if (r) loaded.workspace = std::move(*r);
        else error = r.error();
        break;
      }
    }
    if (c.syntax_error) {
      EXPECT_TRUE(error) << "a syntax error must not read";
      continue;
    }
    if (c.message.empty()) {
      ASSERT_FALSE(error) << error->display();
      if (c.check) c.check(loaded);
    } else {
      ASSERT_TRUE(error) << "read, but expected: " << c.message;
      EXPECT_EQ(error->message(), c.message);
    }
  }
}

}  // namespace kelv::config::testing
