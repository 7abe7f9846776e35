/*
 * Checks which kelv.toml texts load as a workspace and which are refused, and with what message. A
 * table pairs each text with either an expected error or a check on the loaded result, and a
 * shared runner takes the whole table, so a new form needs only a new row.
 */
#include "kelv-config/workspace.h"

#include <gtest/gtest.h>

#include "document_cases.h"

namespace kelv::config {
namespace {

using testing::Doc;
using testing::DocumentCase;
using testing::Loaded;

std::vector<std::string> components(const Loaded& l) {
  // Dereferences the workspace untested, so call it only from the check of a row whose document is
  // expected to load.
  return l.workspace->components;
}

// The keys and value forms of kelv.toml.
TEST(WorkspaceFile, DocumentForms) {
  // An empty message goes with a check on the loaded result, except in the last row, where the
  // text is not TOML and the final true sets it apart.
  const DocumentCase cases[] = {
      {"only an empty components list", Doc::Workspace, "components = []\n", "",
       [](const Loaded& l) {
         // An empty list is valid though a missing key is an error, and absent metadata stays
         // unset.
         EXPECT_TRUE(components(l).empty());
         EXPECT_FALSE(l.workspace->metadata);
       }},
      {"an empty file", Doc::Workspace, "", "missing field `components`"},
      {"only metadata", Doc::Workspace, "[metadata]\nauthor = \"a\"\n", "missing field `components`"},
      {"components as one text", Doc::Workspace, "components = \"a\"\n",
       "invalid type: string \"a\", expected a sequence"},
      {"components mixing texts and numbers", Doc::Workspace, "components = [\"a\", 1]\n",
       "invalid type: integer `1`, expected a string"},
      {"components as an array of tables", Doc::Workspace, "[[components]]\npath = \"a\"\n",
       "invalid type: map, expected a string"},
      {"entries kept as written, repetitions included", Doc::Workspace,
       "components = [\"b\", \"a\", \"b\", \"x/y\", \"\"]\n", "",
       [](const Loaded& l) { EXPECT_EQ(components(l), (std::vector<std::string>{"b", "a", "b", "x/y", ""})); }},
      {"unknown keys", Doc::Workspace, "name = \"ws\"\ncomponents = [\"a\"]\n[tools]\nx = 1\n", "",
       [](const Loaded& l) { EXPECT_EQ(components(l), std::vector<std::string>{"a"}); }},
      {"metadata inline and as a section read alike", Doc::Workspace,
       "components = []\nmetadata = { author = \"a\", source = \"s\" }\n", "",
       [](const Loaded& l) {
         // The two texts give author and source in opposite orders, so equality shows that keys
         // are matched by name; the array form in the next row goes by position and needs all six
         // values.
         EXPECT_EQ(l.workspace->metadata,
                   parse_workspace_file("components = []\n[metadata]\nsource = \"s\"\nauthor = \"a\"\n")->metadata);
       }},
      {"metadata as the positional array", Doc::Workspace,
       "components = []\nmetadata = [\"a\", \"d\", \"h\", \"l\", \"r\", \"s\"]\n", "",
       [](const Loaded& l) { EXPECT_EQ(l.workspace->metadata, (Metadata{"a", "d", "h", "l", "r", "s"})); }},
      {"metadata array too short", Doc::Workspace, "components = []\nmetadata = [\"a\"]\n",
       "invalid length 1, expected struct Metadata with 6 elements"},
      {"not TOML: an unclosed array", Doc::Workspace, "components = [\"a\"\n", "", {}, true},
  };
  testing::run_document_cases(cases);
}

}  // namespace
}  // namespace kelv::config
