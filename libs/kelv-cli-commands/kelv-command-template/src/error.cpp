/*
 * Builds every template error from three parts settled at creation: the sentence shown to the
 * user, the payload texts and an optional cause. The factories all go through one private
 * constructor, so the sentence is already formatted when the error travels up, and only
 * debug_string puts text together later, from the variant name and the payload. A factory that
 * forwards an inner text uses it as both sentence and payload. The cause stays empty unless a
 * factory passes on an inner error's chain or wraps the inner text with `itself`.
 */
#include "kelv-command-template/error.h"

#include <fmt/format.h>

#include "kelv-config/error.h"
#include "support/debug_text.h"

namespace kelv::tpl {

std::string_view debug_name(TemplateErrorCode code) noexcept {
  using C = TemplateErrorCode;
  // There is no default branch, so a compiler that checks switches over enums can point out a
  // variant added without a name. The "Unknown" below is reached only by a value outside the
  // listed variants.
  switch (code) {
    case C::KelvDirError: return "KelvDirError";
    case C::FailedToCopyItems: return "FailedToCopyItems";
    case C::IoError: return "IoError";
    case C::FmtError: return "FmtError";
    case C::Utf8Error: return "Utf8Error";
    case C::SemVerError: return "SemVerError";
    case C::FailedToClone: return "FailedToClone";
    case C::InvalidRemoteName: return "InvalidRemoteName";
    case C::FailedToFetch: return "FailedToFetch";
    case C::MainWorktreeError: return "MainWorktreeError";
    case C::TemplateAlreadyInstalled: return "TemplateAlreadyInstalled";
    case C::PathIsNotATemplate: return "PathIsNotATemplate";
    case C::PromptError: return "PromptError";
    case C::TomlDeserializeError: return "TomlDeserializeError";
    case C::TomlSerializeError: return "TomlSerializeError";
    case C::MissingExpectedValue: return "MissingExpectedValue";
    case C::InvalidType: return "InvalidType";
    case C::GlobPatternError: return "GlobPatternError";
    case C::TemplateIsNotInstalled: return "TemplateIsNotInstalled";
    case C::TemplateEngineError: return "TemplateEngineError";
    case C::PathAlreadyExists: return "PathAlreadyExists";
    case C::UnableToParseSchema: return "UnableToParseSchema";
    case C::UnableToWriteSchemaToFile: return "UnableToWriteSchemaToFile";
    case C::StripPrefixError: return "StripPrefixError";
    case C::GitIgnoreError: return "GitIgnoreError";
    case C::UnableToFetchSpecification: return "UnableToFetchSpecification";
    case C::KelvGenError: return "KelvGenError";
    case C::SpecificationDoesnotExist: return "SpecificationDoesnotExist";
    case C::SpecificationHasUnsupportedFormat: return "SpecificationHasUnsupportedFormat";
    case C::UnableToParseSpecification: return "UnableToParseSpecification";
    case C::TemplateCommandsFailed: return "TemplateCommandsFailed";
    case C::FailedMergingPackageJson: return "FailedMergingPackageJson";
    case C::FailedToGetWorkspaceFileParentPath: return "FailedToGetWorkspaceFileParentPath";
    case C::InvalidInput: return "InvalidInput";
  }
  return "Unknown";
}

namespace {

// The inner error reported as the cause itself.
std::shared_ptr<const support::Cause> itself(std::string debug, std::string text) {
  // The null last field ends the chain here: the inner error is listed once, with nothing beneath
  // it.
  return std::make_shared<const support::Cause>(support::Cause{std::move(debug), std::move(text), nullptr});
}

using C = TemplateErrorCode;

}  // namespace

// The cause defaults to null in the declaration, so a factory that passes three arguments yields
// an error that reports no cause.
TemplateError::TemplateError(Code code, std::string display, std::vector<std::string> payload,
                             std::shared_ptr<const support::Cause> cause)
    : Base(code, std::move(display), std::move(cause)), payload_(std::move(payload)) {}

TemplateError TemplateError::kelv_dir(const config::DirectoryError& error) {
  // The directory error's own text is already the sentence, so its causes are passed on instead of
  // the error itself, which would otherwise show up twice. The payload holds its debug form, and
  // debug_string relies on that.
  return TemplateError(C::KelvDirError, error.display(), {error.debug_string()}, error.cause_ptr());
}
TemplateError TemplateError::failed_to_copy(std::string kind, std::string message) {
  // `message` is needed for both the sentence and the payload, so it is copied. Moving it into one
  // argument could leave the other empty, because the order in which arguments are evaluated is
  // not fixed. `kind` is used once and can be moved. The same holds for the factories below that
  // use a text twice.
  return TemplateError(C::FailedToCopyItems, message, {std::move(kind), message});
}
// Only the message survives; the numeric code and its category are not kept, so callers cannot
// test for a particular system error afterwards.
TemplateError TemplateError::io(std::error_code ec) { return io(ec.message()); }
TemplateError TemplateError::io(std::string text) { return TemplateError(C::IoError, text, {text}); }
TemplateError TemplateError::fmt_error() {
  // With an empty payload, debug_string gives the bare variant name without parentheses.
  return TemplateError(C::FmtError, "an error occurred when formatting an argument", {});
}
TemplateError TemplateError::utf8(std::size_t valid_up_to, std::size_t error_len) {
  // A length of 0 selects the second sentence. For example, (2, 1) reads "invalid utf-8 sequence
  // of 1 bytes from index 2", while (2, 0) reads "incomplete utf-8 byte sequence from index 2".
  // Both numbers go into the payload as decimal texts.
  std::string text = error_len != 0
                         ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to)
                         : fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return TemplateError(C::Utf8Error, text, {std::to_string(valid_up_to), std::to_string(error_len)});
}
TemplateError TemplateError::semver(std::string text) { return TemplateError(C::SemVerError, text, {text}); }
// The four git factories add no words of their own, so the sentence does not tell which step
// failed; only the code and the debug form do.
TemplateError TemplateError::failed_to_clone(std::string text) {
  return TemplateError(C::FailedToClone, text, {text});
}
TemplateError TemplateError::invalid_remote_name(std::string text) {
  return TemplateError(C::InvalidRemoteName, text, {text});
}
TemplateError TemplateError::failed_to_fetch(std::string text) {
  return TemplateError(C::FailedToFetch, text, {text});
}
TemplateError TemplateError::main_worktree(std::string text) {
  return TemplateError(C::MainWorktreeError, text, {text});
}
TemplateError TemplateError::already_installed(std::string name) {
  // The payload keeps the bare name, not the sentence: for "web" the user sees "web is already
  // installed" and the debug form is `TemplateAlreadyInstalled("web")`.
  return TemplateError(C::TemplateAlreadyInstalled, fmt::format("{} is already installed", name), {name});
}
TemplateError TemplateError::not_a_template(std::string path) {
  return TemplateError(C::PathIsNotATemplate, fmt::format("{} does not point to a template", path), {path});
}
TemplateError TemplateError::prompt(std::string text) { return TemplateError(C::PromptError, text, {text}); }
TemplateError TemplateError::toml_deserialize(std::string text) {
  return TemplateError(C::TomlDeserializeError, text, {text});
}
TemplateError TemplateError::missing_expected_value(std::string name) {
  return TemplateError(C::MissingExpectedValue, fmt::format("Missing expected value for {}", name), {name});
}
TemplateError TemplateError::invalid_type(std::string name, std::string expected) {
  // The payload order follows the sentence, name first and then the expected type: ("port", "int")
  // reads "Invalid type for port, expected int".
  return TemplateError(C::InvalidType, fmt::format("Invalid type for {}, expected {}", name, expected),
                       {name, expected});
}
TemplateError TemplateError::glob_pattern(std::string text) {
  return TemplateError(C::GlobPatternError, text, {text});
}
TemplateError TemplateError::not_installed(std::string name) {
  return TemplateError(C::TemplateIsNotInstalled, fmt::format("No template matching {} is installed", name), {name});
}
TemplateError TemplateError::engine(std::string text) { return TemplateError(C::TemplateEngineError, text, {text}); }
TemplateError TemplateError::path_already_exists(const std::filesystem::path& path) {
  return TemplateError(C::PathAlreadyExists,
                       fmt::format("Unable to create {} because it already exists", path.string()), {path.string()});
}
TemplateError TemplateError::unable_to_parse_schema(std::string text) {
  return TemplateError(C::UnableToParseSchema, fmt::format("Graphql error while parsing schema {}", text), {text});
}
TemplateError TemplateError::unable_to_write_schema(std::string folder, std::string file) {
  // `file` is given without its extension, since the sentence adds both the `src` folder and
  // `.ts`: ("web", "api") names web/src/api.ts.
  return TemplateError(C::UnableToWriteSchemaToFile,
                       fmt::format("Unable to write parsed schema to file {}/src/{}.ts", folder, file), {folder, file});
}
TemplateError TemplateError::strip_prefix() { return TemplateError(C::StripPrefixError, "prefix not found", {}); }
TemplateError TemplateError::git_ignore(std::string text) { return TemplateError(C::GitIgnoreError, text, {text}); }
TemplateError TemplateError::unable_to_fetch(std::string client_text) {
  // The sentence puts its own words before the client's text, so the plain text is also reported
  // as a cause of its own.
  return TemplateError(C::UnableToFetchSpecification, fmt::format("Unable to fetch specification: {}", client_text),
                       {client_text}, itself("Error", client_text));
}
// This overload has only a text, so it reports no cause and keeps the text as payload. The
// template overload in the header does the reverse: it passes on the generator error's cause chain
// and leaves the payload empty.
TemplateError TemplateError::kelv_gen(std::string text) { return TemplateError(C::KelvGenError, text, {text}); }
TemplateError TemplateError::specification_does_not_exist(std::string text) {
  return TemplateError(C::SpecificationDoesnotExist, fmt::format("Unable to find specification: {}", text), {text});
}
TemplateError TemplateError::unsupported_format(std::string format) {
  return TemplateError(C::SpecificationHasUnsupportedFormat,
                       fmt::format("Openapi specification has an unknown format: `{}`", format), {format});
}
TemplateError TemplateError::unable_to_parse_specification() {
  // The inner text is constant because the factory takes no argument; sentence, payload and cause
  // all repeat it.
  const std::string inner = "failed to convert header to a str";
  return TemplateError(C::UnableToParseSpecification, fmt::format("Unable to fetch specification: {}", inner), {inner},
                       itself("ToStrError", inner));
}
TemplateError TemplateError::commands_failed(std::string command, std::string status) {
  // The status arrives as text and is inserted unchanged: ("npm ci", "1") ends in "`npm ci` exited
  // with code `1`".
  return TemplateError(C::TemplateCommandsFailed,
                       fmt::format("Failed to perform the command `{}` exited with code `{}`", command, status),
                       {command, status});
}
TemplateError TemplateError::merging_package_json(std::string json_text) {
  // The JSON reader's text is used three times: quoted in the sentence, as the payload, and as the
  // cause.
  return TemplateError(
      C::FailedMergingPackageJson,
      fmt::format("Failed merging the template package.json together with the selected frontend-template. Error: `{}`",
                  json_text),
      {json_text}, itself("Error", json_text));
}
TemplateError TemplateError::workspace_parent(std::string path) {
  return TemplateError(C::FailedToGetWorkspaceFileParentPath,
                       fmt::format("Could not resolve the parent path for kelv.toml file at path `{}`", path), {path});
}
TemplateError TemplateError::invalid_input(std::string text) { return TemplateError(C::InvalidInput, text, {text}); }

std::string TemplateError::debug_string() const {
  // Variants without data, such as StripPrefixError, print as a name alone rather than with empty
  // parentheses.
  if (payload_.empty()) return std::string(debug());
  std::string out = fmt::format("{}(", debug());
  for (std::size_t i = 0; i < payload_.size(); ++i) {
    // The separator goes before every text but the first, giving `InvalidType("port", "int")`. A
    // directory error's payload is already in debug form, and quoting it again would wrap the
    // whole of it in a second pair of quotes.
    if (i != 0) out += ", ";
    // A wrapped directory error is shown in its own debug form, texts quoted.
    out += code() == C::KelvDirError ? payload_[i] : support::debug_quoted(payload_[i]);
  }
  out += ')';
  return out;
}

}  // namespace kelv::tpl
