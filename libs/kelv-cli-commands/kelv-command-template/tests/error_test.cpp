/*
 * Pins the exact texts that a TemplateError produces. A table pairs errors, built by their factory
 * functions, with the expected message, debug form and list of causes, and one loop compares all
 * three for each row. Two last checks fix the number of one error code and the name of another.
 */
#include <gtest/gtest.h>

#include "kelv-command-template/error.h"
#include "kelv-config/error.h"

namespace kelv::tpl {
namespace {

// The rows show the pattern a new error has to follow: the debug form is the variant's name with
// its arguments as quoted strings, numbers included, so utf8(3, 1) gives Utf8Error("3", "1"). A
// variant without arguments, such as StripPrefixError, has no parentheses.
TEST(TemplateError, TextsDebugFormsAndCauses) {
  struct Case {
    // An error wrapped from the config library keeps its own debug form inside the outer one, as
    // the kelv_dir row shows.
    TemplateError error;
    std::string display;
    std::string debug;
    // Where a cause is expected, it is the inner text that the message also contains, as with
    // "connection refused". Containing such a text is not enough: commands_failed shows the exit
    // status in its message but has no cause.
    std::vector<std::string> causes;
  } cases[] = {
      {TemplateError::already_installed("web"), "web is already installed", "TemplateAlreadyInstalled(\"web\")", {}},
      {TemplateError::not_a_template("./x"), "./x does not point to a template", "PathIsNotATemplate(\"./x\")", {}},
      {TemplateError::missing_expected_value("name"), "Missing expected value for name",
       "MissingExpectedValue(\"name\")", {}},
      {TemplateError::invalid_type("name", "string"), "Invalid type for name, expected string",
       "InvalidType(\"name\", \"string\")", {}},
      {TemplateError::not_installed("web"), "No template matching web is installed", "TemplateIsNotInstalled(\"web\")",
       {}},
      {TemplateError::path_already_exists("/a b/demo"), "Unable to create /a b/demo because it already exists",
       "PathAlreadyExists(\"/a b/demo\")", {}},
      {TemplateError::unable_to_parse_schema("s"), "Graphql error while parsing schema s", "UnableToParseSchema(\"s\")",
       {}},
      {TemplateError::unable_to_write_schema("out", "api"), "Unable to write parsed schema to file out/src/api.ts",
       "UnableToWriteSchemaToFile(\"out\", \"api\")", {}},
      {TemplateError::strip_prefix(), "prefix not found", "StripPrefixError", {}},
      {TemplateError::unable_to_fetch("connection refused"), "Unable to fetch specification: connection refused",
       "UnableToFetchSpecification(\"connection refused\")", {"connection refused"}},
      {TemplateError::unable_to_parse_specification(),
       "Unable to fetch specification: failed to convert header to a str",
       "UnableToParseSpecification(\"failed to convert header to a str\")", {"failed to convert header to a str"}},
      {TemplateError::specification_does_not_exist("api.json"), "Unable to find specification: api.json",
       "SpecificationDoesnotExist(\"api.json\")", {}},
      {TemplateError::unsupported_format("txt"), "Openapi specification has an unknown format: `txt`",
       "SpecificationHasUnsupportedFormat(\"txt\")", {}},
      {TemplateError::commands_failed("npm install", "exit status: 1"),
       "Failed to perform the command `npm install` exited with code `exit status: 1`",
       "TemplateCommandsFailed(\"npm install\", \"exit status: 1\")", {}},
      {TemplateError::merging_package_json("EOF while parsing at line 1 column 1"),
       "Failed merging the template package.json together with the selected frontend-template. Error: `EOF while "
       "parsing at line 1 column 1`",
       "FailedMergingPackageJson(\"EOF while parsing at line 1 column 1\")", {"EOF while parsing at line 1 column 1"}},
      {TemplateError::workspace_parent("kelv.toml"),
       "Could not resolve the parent path for kelv.toml file at path `kelv.toml`",
       "FailedToGetWorkspaceFileParentPath(\"kelv.toml\")", {}},
      // forwarding variants show the inner text alone and report no cause of their own
      {TemplateError::io("No such file or directory"), "No such file or directory", "IoError(\"No such file or directory\")",
       {}},
      {TemplateError::prompt("IO error: not a terminal"), "IO error: not a terminal",
       "PromptError(\"IO error: not a terminal\")", {}},
      {TemplateError::fmt_error(), "an error occurred when formatting an argument", "FmtError", {}},
      {TemplateError::utf8(3, 1), "invalid utf-8 sequence of 1 bytes from index 3", "Utf8Error(\"3\", \"1\")", {}},
      {TemplateError::utf8(5, 0), "incomplete utf-8 byte sequence from index 5", "Utf8Error(\"5\", \"0\")", {}},
      {TemplateError::kelv_dir(config::DirectoryError::missing_env("KELV_HOME")), "Missing KELV_HOME env",
       "KelvDirError(MissingEnv(\"KELV_HOME\"))", {}},
  };
  for (const auto& c : cases) {
    // The comparison is exact, so punctuation and spacing count. The two utf8 rows cover both
    // wordings: length 0 selects "incomplete", while length 1 gives "invalid utf-8 sequence of 1
    // bytes". These are the two lengths that the dependency check passes.
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // The message is added to the failure output because the lists alone, often empty, would not
    // tell which row failed.
    EXPECT_EQ(c.error.cause_chain(), c.causes) << c.display;
  }
  // The variant order is part of the interface.
  EXPECT_EQ(static_cast<int>(TemplateErrorCode::FailedToGetWorkspaceFileParentPath), 32);
  // The table has no row for this variant, so its name is checked here directly from the code.
  EXPECT_EQ(debug_name(TemplateErrorCode::TemplateEngineError), "TemplateEngineError");
}

}  // namespace
}  // namespace kelv::tpl
