/*
 * Pins the outward form of the configuration errors: code, display text, debug text and cause.
 * Each error is built by a named factory function and then read back through its accessors, with
 * no file or environment involved. A directory error is built on its own first and then wrapped,
 * to show that the wrapper adds nothing to the text. Texts are compared character for character,
 * so rewording a message or respelling a name breaks these tests.
 */
#include "kelv-config/error.h"

#include <gtest/gtest.h>

namespace kelv::config {
namespace {

// One row per factory: the error it builds, the code it must carry and the full text with the
// payload filled in. The payload for missing values is one ready-made string, so \"A, B\" is
// joined by the caller.
TEST(KelvConfigError, FixedTextsWithPayload) {
  struct Case {
    KelvConfigError error;
    KelvConfigErrorCode code;
    std::string display;
  };
  const Case cases[] = {
      {KelvConfigError::missing_environment_value("A, B"), KelvConfigErrorCode::MissingEnviromentValue,
       "Missing enviroment value for A, B"},
      {KelvConfigError::unknown_version_format("Environment"), KelvConfigErrorCode::UnknownVersionFormatInBytes,
       "Unhandled version for the data type Environment"},
      {KelvConfigError::unknown_data_format(), KelvConfigErrorCode::UnknownDataFormatInBytes,
       "Unknown data format specified in the wasm-file"},
      {KelvConfigError::unknown_command("Unknown command id \"x\""), KelvConfigErrorCode::UnkownCommand,
       "Unknown command: Unknown command id \"x\""},
      {KelvConfigError::exit_code("1"), KelvConfigErrorCode::ExitCode, "Exit code 1"},
      {KelvConfigError::no_package_matching_id("p"), KelvConfigErrorCode::NoPackageMatchningIdInWorkspace,
       "Workspace does not contain a package matching p"},
      {KelvConfigError::malformed_url("example", "relative URL without a base"), KelvConfigErrorCode::MalformedURL,
       "URL 'example' was malformed. Inner error: relative URL without a base"},
      {KelvConfigError::invalid_license("FOO", "unknown term"), KelvConfigErrorCode::InvalidLicense,
       "License 'FOO' is not a valid SPDX license. Inner error: unknown term"},
      {KelvConfigError::env_option_in_option("x"), KelvConfigErrorCode::EnvOptionInOptionError, "Option"},
      {KelvConfigError::failed_to_locate_kelv_toml(), KelvConfigErrorCode::FailedToLocateKelvToml,
       "Failed to locate a `kelv.toml` that is required for workspaces."},
      {KelvConfigError::failed_to_locate_component_in_workspace("a, b"),
       KelvConfigErrorCode::FailedToLocateComponentInWorkspace,
       "The following components were defined in kelv.toml but could not be found in the workspace: a, b."},
      {KelvConfigError::failed_to_locate_component_toml("c"), KelvConfigErrorCode::FailedToLocateComponentToml,
       "Could not find a component.toml for workspace component c."},
      {KelvConfigError::component_toml("bad"), KelvConfigErrorCode::KelvComponentTomlError,
       "We can't parse the component.toml. Reason: bad"},
      {KelvConfigError::failed_to_locate_application_toml("c"), KelvConfigErrorCode::FailedToLocateApplicationToml,
       "Could not find a application.toml for workspace component c."},
      {KelvConfigError::application_toml("bad"), KelvConfigErrorCode::KelvApplicationTomlError,
       "We can't parse the application.toml. Reason: bad"},
      {KelvConfigError::component_not_found_in_workspace("x"), KelvConfigErrorCode::ComponentNotFoundInWorkspace,
       "Component x was not found in workspace. To target components not part of a workspace, use the components "
       "path instead of the `-c` flag."},
      {KelvConfigError::multiple_components_with_name("x"), KelvConfigErrorCode::MultipleComponentsWithNameInWorkspace,
       "More than one component with the name x was found in workspace."},
      {KelvConfigError::parse_bool(), KelvConfigErrorCode::ParseBoolError, "provided string was not `true` or `false`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    // Even texts that mention an inner error, such as the malformed URL, carry it as plain text in
    // the message; no separate cause object hangs behind them.
    EXPECT_EQ(c.error.cause_ptr(), nullptr) << c.display;
  }
}

// Spot checks spread over the enumeration: inserting, removing or moving an enumerator before one
// of these shifts its number. For example, a new entry ahead of DirError would turn its 3 into 4.
TEST(KelvConfigError, VariantIndexOrderIsFixed) {
  EXPECT_EQ(static_cast<int>(KelvConfigErrorCode::IoError), 0);
  EXPECT_EQ(static_cast<int>(KelvConfigErrorCode::DirError), 3);
  EXPECT_EQ(static_cast<int>(KelvConfigErrorCode::MalformedURL), 10);
  EXPECT_EQ(static_cast<int>(KelvConfigErrorCode::EnvOptionInOptionError), 16);
  EXPECT_EQ(static_cast<int>(KelvConfigErrorCode::MultipleComponentsWithNameInWorkspace), 24);
  EXPECT_EQ(debug_name(KelvConfigErrorCode::UnkownCommand), "UnkownCommand");
}

TEST(KelvConfigError, DirErrorIsTransparent) {
  auto dir = DirectoryError::missing_env("KELV_HOME");
  EXPECT_EQ(dir.display(), "Missing KELV_HOME env");
  // Wrapping changes the code to DirError, while the display text stays that of the inner error.
  auto err = KelvConfigError::dir(dir);
  EXPECT_EQ(err.code(), KelvConfigErrorCode::DirError);
  EXPECT_EQ(err.display(), "Missing KELV_HOME env");
  EXPECT_EQ(err.cause_ptr(), nullptr);  // the directory error has no cause of its own
}

TEST(KelvConfigError, IoErrorShowsTheIoTextAndNoExtraCause) {
  auto err = KelvConfigError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  // The system text differs between platforms, so the expected value is taken from the same error
  // code instead of a literal.
  EXPECT_EQ(err.display(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(err.cause_ptr(), nullptr);
}

TEST(KelvConfigError, DebugForm) {
  EXPECT_EQ(KelvConfigError::missing_environment_value("A, B").debug_string(), "MissingEnviromentValue(\"A, B\")");
  EXPECT_EQ(KelvConfigError::unknown_data_format().debug_string(), "UnknownDataFormatInBytes");
  // The two payloads print differently: the URL as a quoted string, the inner reason bare. A
  // variant without payload prints as its name alone.
  EXPECT_EQ(KelvConfigError::malformed_url("u", "why").debug_string(), "MalformedURL(\"u\", why)");
}

TEST(DirectoryError, Texts) {
  // The argument is only the middle word; the error supplies the rest of the sentence around it.
  EXPECT_EQ(DirectoryError::unable_to_find("home").display(), "Unable to find the home directory");
  EXPECT_EQ(DirectoryError::glob("/a[", "unclosed character class; missing ']'").display(),
            "error parsing glob '/a[': unclosed character class; missing ']'");
  EXPECT_EQ(DirectoryError::missing_env("KELV_HOME").debug_string(), "MissingEnv(\"KELV_HOME\")");
}

}  // namespace
}  // namespace kelv::config
