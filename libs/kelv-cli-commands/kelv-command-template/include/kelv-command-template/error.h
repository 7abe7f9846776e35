// The one error of the template commands (`kelv new`, `kelv template ...`).
//
// A variant either carries its own data with a fixed sentence, or wraps an inner error and shows
// exactly that error's text ("forwarding"). What the error report lists as causes follows three
// groups: a few variants report the inner error itself, others pass on the inner error's own
// causes, and the rest report none (see `source` in error.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/error.h"

namespace kelv::config {
class DirectoryError;
}

namespace kelv::tpl {

// Variants in their fixed index order; the misspellings are part of the names.
enum class TemplateErrorCode : std::uint8_t {
  KelvDirError,                        // 0  forwards the DirectoryError
  FailedToCopyItems,                   // 1  forwards the copier's message
  IoError,                             // 2  forwards
  FmtError,                            // 3  forwards
  Utf8Error,                           // 4  forwards
  SemVerError,                         // 5  forwards
  FailedToClone,                       // 6  forwards the git client's text
  InvalidRemoteName,                   // 7
  FailedToFetch,                       // 8
  MainWorktreeError,                   // 9
  TemplateAlreadyInstalled,            // 10 "{0} is already installed"
  PathIsNotATemplate,                  // 11 "{0} does not point to a template"
  PromptError,                         // 12 forwards
  TomlDeserializeError,                // 13 forwards
  TomlSerializeError,                  // 14 forwards
  MissingExpectedValue,                // 15 "Missing expected value for {0}"
  InvalidType,                         // 16 "Invalid type for {0}, expected {1}"
  GlobPatternError,                    // 17 forwards
  TemplateIsNotInstalled,              // 18 "No template matching {0} is installed"
  TemplateEngineError,                 // 19 forwards
  PathAlreadyExists,                   // 20 "Unable to create {0} because it already exists"
  UnableToParseSchema,                 // 21
  UnableToWriteSchemaToFile,           // 22
  StripPrefixError,                    // 23 forwards ("prefix not found")
  GitIgnoreError,                      // 24 forwards
  UnableToFetchSpecification,          // 25 "Unable to fetch specification: {0}"
  KelvGenError,                        // 26 forwards
  SpecificationDoesnotExist,           // 27 "Unable to find specification: {0}"
  SpecificationHasUnsupportedFormat,   // 28 "Openapi specification has an unknown format: `{0}`"
  UnableToParseSpecification,          // 29 "Unable to fetch specification: {0}"
  TemplateCommandsFailed,              // 30 "Failed to perform the command `{0}` exited with code `{1}`"
  FailedMergingPackageJson,            // 31
  FailedToGetWorkspaceFileParentPath,  // 32
  // A fixed failure text of the `new` command that names what is missing or wrong ("Missing
  // parameter `force` or interactive prompt", an unsupported language, ...); shown as is.
  InvalidInput,                        // 33
};
std::string_view debug_name(TemplateErrorCode code) noexcept;

class [[nodiscard]] TemplateError : public support::Error<TemplateErrorCode> {
 public:
  using Base = support::Error<TemplateErrorCode>;
  using Code = TemplateErrorCode;

  static TemplateError kelv_dir(const config::DirectoryError& error);
  // `kind` is the copier's error kind (debug form), `message` its text.
  static TemplateError failed_to_copy(std::string kind, std::string message);
  static TemplateError io(std::error_code ec);
  static TemplateError io(std::string text);
  static TemplateError fmt_error();
  // Length of the valid prefix; length of the bad sequence (0: input ended inside a sequence).
  static TemplateError utf8(std::size_t valid_up_to, std::size_t error_len);
  static TemplateError semver(std::string text);
  // The four git steps: the git client's message.
  static TemplateError failed_to_clone(std::string text);
  static TemplateError invalid_remote_name(std::string text);
  static TemplateError failed_to_fetch(std::string text);
  static TemplateError main_worktree(std::string text);
  static TemplateError already_installed(std::string name);
  static TemplateError not_a_template(std::string path);
  static TemplateError prompt(std::string text);
  static TemplateError toml_deserialize(std::string text);
  static TemplateError missing_expected_value(std::string name);
  static TemplateError invalid_type(std::string name, std::string expected);
  static TemplateError glob_pattern(std::string text);
  static TemplateError not_installed(std::string name);
  // The engine's message; `cause` is the engine error's own cause (none for the engine's errors).
  static TemplateError engine(std::string text);
  static TemplateError path_already_exists(const std::filesystem::path& path);
  static TemplateError unable_to_parse_schema(std::string text);
  static TemplateError unable_to_write_schema(std::string folder, std::string file);
  static TemplateError strip_prefix();
  static TemplateError git_ignore(std::string text);
  static TemplateError unable_to_fetch(std::string client_text);
  // The generator's error: its text and its own cause chain.
  template <class Code>
  static TemplateError kelv_gen(const support::Error<Code>& error) {
    return TemplateError(Code_::KelvGenError, error.display(), {}, error.cause_ptr());
  }
  static TemplateError kelv_gen(std::string text);
  static TemplateError specification_does_not_exist(std::string text);
  static TemplateError unsupported_format(std::string format);
  static TemplateError unable_to_parse_specification();
  static TemplateError commands_failed(std::string command, std::string status);
  static TemplateError merging_package_json(std::string json_text);
  static TemplateError workspace_parent(std::string path);
  static TemplateError invalid_input(std::string text);

  // The data the variant carries, as texts (a wrapped error gives its text).
  const std::vector<std::string>& payload() const noexcept { return payload_; }
  // Variant name and payload, e.g. `TemplateIsNotInstalled("web")`.
  std::string debug_string() const;

 private:
  using Code_ = TemplateErrorCode;
  TemplateError(Code code, std::string display, std::vector<std::string> payload,
                std::shared_ptr<const support::Cause> cause = nullptr);
  std::vector<std::string> payload_;
};

template <class T = void>
using Result = std::expected<T, TemplateError>;

}  // namespace kelv::tpl
