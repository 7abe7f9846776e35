/*
 * Pins what a DeployError tells a user: its sentence, its debug form, its numeric code and its
 * chain of causes. Each test builds errors through the factory functions and compares the results
 * with literal texts, so a changed word, quote or space fails here. The table tests share one
 * pattern, in which a row holds an error with its expectations and a loop checks the rows one by
 * one. The last test follows a ServiceError into a DeployError, where its own name, sentence and
 * causes become links in the cause chain. The tests share no state and can run in any order.
 */
#include "kelv-command-deploy/deploy_error.h"

#include <gtest/gtest.h>

#include <set>

#include "kelv-command-deploy/deploy_services.h"

namespace kelv::deploy {
namespace {

TEST(DeployError, TextsOfTheProjectFileVariants) {
  struct Case {
    DeployError error;
    DeployErrorCode code;
    std::string display;
    // Empty means that the debug form is not compared for this row. It does not mean that the
    // debug form is expected to be empty.
    std::string debug;
  };
  // The `application_toml` row shows how the two forms treat the same reason, which is a "b"
  // followed by a newline. The display sentence carries the quotes and the newline raw, while the
  // debug form puts the reason in quotes and escapes both, giving \"b\" and \n. The `io` row takes
  // its sentence from the standard error code's own message, because that wording belongs to the
  // C++ library and may differ between platforms.
  const Case cases[] = {
      {DeployError::failed_to_locate_component(), DeployErrorCode::FailedToLocateComponent,
       "Failed to locate a `component.toml` that is required for Kelv-application. If you intended to deploy a "
       "workspace you need to add the '-w' or '--workspace' flag.",
       "FailedToLocateComponent"},
      {DeployError::failed_to_locate_application_toml(), DeployErrorCode::FailedToLocateApplicationToml,
       "Failed to locate a `application.toml` that is required for Kelv-application. If you intended to deploy a "
       "workspace you need to add the '-w' or '--workspace' flag.",
       "FailedToLocateApplicationToml"},
      {DeployError::component_toml("missing field `name`"), DeployErrorCode::KelvComponentTomlError,
       "We can't parse the component.toml. Reason: missing field `name`",
       "KelvComponentTomlError(\"missing field `name`\")"},
      {DeployError::application_toml("a \"b\"\n"), DeployErrorCode::KelvApplicationTomlError,
       "We can't parse the application.toml. Reason: a \"b\"\n", "KelvApplicationTomlError(\"a \\\"b\\\"\\n\")"},
      {DeployError::io(std::make_error_code(std::errc::is_a_directory)), DeployErrorCode::IoError,
       std::make_error_code(std::errc::is_a_directory).message(), ""},
  };
  for (const Case& c : cases) {
    // The trace adds the expected sentence to a failure message, which is how a failing row is
    // found, since the line number is the same for each row.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    if (!c.debug.empty()) {
      EXPECT_EQ(c.error.debug_string(), c.debug);
    }
    EXPECT_TRUE(c.error.cause_chain().empty());
  }
  // The two sentences differ only in the file name, and `application.toml` is two characters
  // longer than `component.toml`, hence 160 and 162. The lengths also catch a space lost or
  // doubled where the string literals are joined, even if the same slip were made in the table
  // above.
  EXPECT_EQ(DeployError::failed_to_locate_component().display().size(), 160u);
  EXPECT_EQ(DeployError::failed_to_locate_application_toml().display().size(), 162u);
}

// Transparent means that the wrapper adds no words: the display text is that of the wrapped error,
// and only the code tells which variant holds it.
TEST(DeployError, WrappedErrorsAreTransparent) {
  auto dir = config::DirectoryError::io("Permission denied (os error 13)");
  DeployError wrapped_dir = DeployError::config_dir(dir);
  // The code follows the factory that was called and not the kind of the wrapped error. This
  // directory error was made by its own `io`, yet it is filed as KelvConfigDirError, while a
  // config error passed to `DeployError::io` below becomes IoError.
  EXPECT_EQ(wrapped_dir.code(), DeployErrorCode::KelvConfigDirError);
  EXPECT_EQ(wrapped_dir.display(), "Permission denied (os error 13)");
  EXPECT_TRUE(wrapped_dir.cause_chain().empty());  // the DirectoryError itself is not a cause

  auto io = config::KelvConfigError::io("stream did not contain valid UTF-8");
  EXPECT_EQ(DeployError::io(io).code(), DeployErrorCode::IoError);
  EXPECT_EQ(DeployError::io(io).display(), "stream did not contain valid UTF-8");

  auto missing = config::KelvConfigError::failed_to_locate_kelv_toml();
  EXPECT_EQ(DeployError::config(missing).code(), DeployErrorCode::KelvConfigError);
  // Compared with the wrapped error's own text instead of a literal, so the wording of the config
  // library can change without breaking this test.
  EXPECT_EQ(DeployError::config(missing).display(), missing.display());
}

// Fixes the position of some variants as well as their names. The numbers count from zero in the
// order of declaration, so a variant inserted before KelvConfigDirError would move it from 9 to 10
// and shift the later ones too.
TEST(DeployError, VariantNamesInOrder) {
  EXPECT_EQ(debug_name(DeployErrorCode::NoIdFound), "NoIdFound");
  EXPECT_EQ(static_cast<int>(DeployErrorCode::KelvConfigDirError), 9);
  EXPECT_EQ(debug_name(DeployErrorCode::KelvConfigDirError), "KelvConfigDirError");
  EXPECT_EQ(static_cast<int>(DeployErrorCode::KelvComponentTomlError), 33);
  EXPECT_EQ(static_cast<int>(DeployErrorCode::FailedToLocateComponent), 36);
  EXPECT_EQ(debug_name(DeployErrorCode::NotAuthorizedToDeployToRegion), "NotAuthorizedToDeployToRegion");
}

// An error of another library, as the command library, registry or HTTP client give them.
struct InnerError {
  std::string text;
  std::shared_ptr<const support::Cause> cause;
  // A fixed name that differs from the text, so the two cannot be confused in a result. No
  // expected string below contains "Inner": where the wrapped error shows up, it does so with its
  // display text.
  std::string_view debug() const noexcept { return "Inner"; }
  const std::string& display() const noexcept { return text; }
  const std::shared_ptr<const support::Cause>& cause_ptr() const noexcept { return cause; }
};

// Each row states what one factory yields. A variant whose text depends on an optional argument
// has two rows, one with a value and one with `std::nullopt`.
TEST(DeployError, EveryVariantsTextCauseAndStructureForm) {
  // A Cause holds its debug name, its display text and a pointer to the next cause. The null
  // pointer ends the chain, so this one contributes exactly one entry, "disk on fire", to a list
  // of causes.
  auto io_cause = std::make_shared<const support::Cause>(support::Cause{"Os", "disk on fire", nullptr});
  const InnerError inner{"inner text", io_cause};
  const auto dir = config::DirectoryError::unable_to_find("home");
  struct Case {
    DeployError error;
    DeployErrorCode code;
    // Some sentences print an argument in its debug form, with quotes and escapes. The metadata
    // text a"b appears as "a\"b" in quotes, and an optional version appears as Some("1.0") or
    // None, whereas a plain path such as /a/b is printed bare.
    std::string display;
    std::string debug;
    // The expected chain, outermost cause first. The error's own sentence is not part of it.
    std::vector<std::string> causes;
  };
  // Wrapping an InnerError gives three different chains. `http_client`, `module_host`,
  // `command_lib` and `registry` take over its text, so only its own cause is left: "disk on
  // fire". `auth` has a sentence of its own, so the wrapped error becomes the first cause and the
  // chain is "inner text", "disk on fire". `failed_to_deploy_application` quotes the text in its
  // sentence and reports no cause at all.
  const Case cases[] = {
      {DeployError::no_id_found(), DeployErrorCode::NoIdFound, "Unable to find the component id", "NoIdFound", {}},
      {DeployError::config(config::KelvConfigError::parse_bool()), DeployErrorCode::KelvConfigError,
       "provided string was not `true` or `false`", "", {}},
      {DeployError::unable_to_find_output_file_in_path("/a/b"), DeployErrorCode::UnableToFindOutputFileInPath,
       "Unable to find wasm file in the path, parent path or grandfather path: /a/b",
       "UnableToFindOutputFileInPath(\"/a/b\")", {}},
      {DeployError::config_cache(config::KelvConfigCacheError::unable_to_add_triggers()),
       DeployErrorCode::KelvConfigCacheError, "Unable to add triggers to cache", "", {}},
      {DeployError::unable_to_validate_registry_metadata("a\"b"), DeployErrorCode::UnableToValidateRegistryMetadata,
       "Unable to validate registry metadata \"a\\\"b\"", "", {}},
      {DeployError::unable_to_write_metadata("m"), DeployErrorCode::UnableToWriteMetadata,
       "Unable to write metadata \"m\"", "", {}},
      {DeployError::unable_to_write_all_env_values("some text"), DeployErrorCode::UnableToWriteAllEnvValues,
       "some text", "", {}},
      {DeployError::unable_to_read_metadata_from_wasm(), DeployErrorCode::UnableToReadMetadataFromWasm,
       "Unable to parse metadata from the wasm file to deploy", "UnableToReadMetadataFromWasm", {}},
      {DeployError::config_dir(dir), DeployErrorCode::KelvConfigDirError, "Unable to find the home directory", "", {}},
      {DeployError::unable_to_parse_env_value("PORT", "U16", "abc"), DeployErrorCode::UnableToParseEnvValue,
       "Unable to parse env value for: name=PORT, type=U16, value=abc",
       "UnableToParseEnvValue(\"PORT\", \"U16\", \"abc\")", {}},
      {DeployError::missing_required_env_value("A"), DeployErrorCode::MissingRequiredEnvValue,
       "Missing the required env value for A", "", {}},
      {DeployError::unable_to_find_cache_path(), DeployErrorCode::UnableToFindCachePath, "Unable to find cache path",
       "UnableToFindCachePath", {}},
      {DeployError::http_client(inner), DeployErrorCode::HttpClientError, "inner text", "", {"disk on fire"}},
      {DeployError::json("expected value at line 1 column 1"), DeployErrorCode::JsonError,
       "expected value at line 1 column 1", "", {}},
      {DeployError::unable_to_deploy("m", "r"), DeployErrorCode::UnableToDeploy, "Unable to deploy module m, because: r",
       "UnableToDeploy(\"m\", \"r\")", {}},
      {DeployError::module_host(inner), DeployErrorCode::KelvModuleHostError, "inner text", "", {"disk on fire"}},
      {DeployError::exit_status("exit status: 2"), DeployErrorCode::ExitStatusError, "Exit Code exit status: 2", "", {}},
      {DeployError::from_utf8("invalid utf-8 sequence of 1 bytes from index 0"), DeployErrorCode::FromUtf8Error,
       "invalid utf-8 sequence of 1 bytes from index 0", "", {}},
      {DeployError::config_builder(config_builder::read_file_error("/p/.env", std::string_view("denied"))),
       DeployErrorCode::ConfigError, "Unable to read file `/p/.env`. Source: denied", "", {"denied"}},
      {DeployError::unknown_command("x"), DeployErrorCode::UnknownCommand, "Unkown Command: x", "", {}},
      {DeployError::toml("bad toml"), DeployErrorCode::TomlDeserializeError, "bad toml", "", {}},
      {DeployError::glob_pattern("error parsing glob"), DeployErrorCode::GlobPatternError, "error parsing glob", "", {}},
      {DeployError::failed_to_load_cache_directory(dir), DeployErrorCode::FailedToLoadKelvCacheDirectory,
       "Failed to load kelv cache-directory %HOME%/.kelv/cache: Unable to find the home directory", "",
       {"Unable to find the home directory"}},
      {DeployError::publish_module_doesnt_exist("acme/api", "1.0"), DeployErrorCode::PublishModuleDoesntExist,
       "Unable to publish the module acme/api/Some(\"1.0\"), it doesn't exist in the cache",
       "PublishModuleDoesntExist(\"acme/api\", Some(\"1.0\"))", {}},
      {DeployError::publish_module_doesnt_exist("api", std::nullopt), DeployErrorCode::PublishModuleDoesntExist,
       "Unable to publish the module api/None, it doesn't exist in the cache", "PublishModuleDoesntExist(\"api\", None)",
       {}},
      {DeployError::failed_to_read_component_path("c"), DeployErrorCode::FailedToReadComponentPath,
       "Failed to read the component path: c", "", {}},
      {DeployError::failed_to_find_application_toml_path("p"), DeployErrorCode::FailedToFindApplicationTomlPath,
       "Failed to find the application.toml at path: Some(\"p\")", "", {}},
      {DeployError::failed_to_find_application_toml_path(std::nullopt),
       DeployErrorCode::FailedToFindApplicationTomlPath, "Failed to find the application.toml at path: None",
       "FailedToFindApplicationTomlPath(None)", {}},
      {DeployError::unable_to_create_build_context(), DeployErrorCode::UnableToCreateBuildContext,
       "Unable to create build context, Build requires component.toml and application.toml", "", {}},
      {DeployError::unable_to_create_deploy_context(), DeployErrorCode::UnableToCreateDeployContext,
       "Unable to create deploy context, deploy requires application.toml", "", {}},
      {DeployError::failed_to_deploy_application("app", "proj", "org", inner),
       DeployErrorCode::FailedToDeployApplication,
       "Failed to deploy application \"app\", for project \"proj\" and organization  \"org\" with error 'inner text'",
       "FailedToDeployApplication(\"app\", \"proj\", \"org\", \"inner text\")", {}},
      {DeployError::cant_deploy_without_defined_project(), DeployErrorCode::CantDeployWithoutDefinedProject,
       "We can't deploy the application without a defined project, in either profile or by the --project argument.",
       "CantDeployWithoutDefinedProject", {}},
      {DeployError::command_lib(inner), DeployErrorCode::KelvCliCommandLibError, "inner text", "", {"disk on fire"}},
      {DeployError::registry(inner), DeployErrorCode::KelvCliCommandRegistryError, "inner text", "", {"disk on fire"}},
      {DeployError::auth(inner), DeployErrorCode::KelvAuthError,
       "Failed to authorize user for build and deployment: `inner text`", "", {"inner text", "disk on fire"}},
      {DeployError::not_authorized_to_deploy_to_region("api: eu"), DeployErrorCode::NotAuthorizedToDeployToRegion,
       "The following components in this workspace has regions you are not allowed to deploy to:\n\tapi: eu.", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    if (!c.debug.empty()) {
      EXPECT_EQ(c.error.debug_string(), c.debug);
    }
    // Holds for the rows without an expected debug form too, so each row has at least its variant
    // name checked.
    EXPECT_TRUE(c.error.debug_string().starts_with(debug_name(c.code)));
    EXPECT_EQ(c.error.cause_chain(), c.causes);
  }
}

TEST(DeployError, AllThirtyNineNamesAreDistinct) {
  std::set<std::string_view> names;
  // Casts each number from 0 to 38, which makes 39 values. The set drops duplicates, so two codes
  // sharing a name would leave fewer than 39 entries. A new variant needs both numbers raised, or
  // it goes unchecked.
  for (int i = 0; i <= 38; ++i) names.insert(debug_name(static_cast<DeployErrorCode>(i)));
  EXPECT_EQ(names.size(), 39u);
  EXPECT_FALSE(names.contains("Unknown"));
}

// A neighbour's failure is filed under the deploy variant of its neighbour, and told as a cause
// under the neighbour's own name with its sentence and causes.
TEST(ServiceError, IsFiledUnderItsNeighbourAndToldAsTheNeighboursError) {
  auto io_cause = std::make_shared<const support::Cause>(support::Cause{"Os", "disk on fire", nullptr});
  // The code says which deploy variant the failure belongs to, and the variant is the name the
  // neighbour itself uses. `debug` answers with the name of the code, so the neighbour's name has
  // to be read through `variant`.
  const ServiceError signed_out(DeployErrorCode::KelvAuthError, "OAuth2Error", "Sign-in interrupted", io_cause);
  EXPECT_EQ(signed_out.code(), DeployErrorCode::KelvAuthError);
  EXPECT_EQ(signed_out.debug(), "KelvAuthError");
  EXPECT_EQ(signed_out.variant(), "OAuth2Error");
  EXPECT_EQ(signed_out.cause_chain(), std::vector<std::string>{"disk on fire"});

  const DeployError wrapped = DeployError::auth(signed_out);
  // ASSERT stops the test here, because the next lines dereference the pointer. The same holds for
  // the check of `next` below.
  ASSERT_NE(wrapped.cause_ptr(), nullptr);
  // The cause carries the neighbour's name, OAuth2Error, and not KelvAuthError, which the wrapping
  // error already shows. The cause given to the ServiceError follows as the next link.
  EXPECT_EQ(wrapped.cause_ptr()->debug, "OAuth2Error");
  EXPECT_EQ(wrapped.cause_ptr()->display, "Sign-in interrupted");
  ASSERT_NE(wrapped.cause_ptr()->next, nullptr);
  EXPECT_EQ(wrapped.cause_ptr()->next->debug, "Os");

  // Converts an existing error: the given code replaces its code, while its old variant name and
  // sentence are kept. NoIdFound has no cause, so the cause pointer stays null.
  const ServiceError from = ServiceError::from(DeployErrorCode::KelvCliCommandLibError, DeployError::no_id_found());
  EXPECT_EQ(from.code(), DeployErrorCode::KelvCliCommandLibError);
  EXPECT_EQ(from.variant(), "NoIdFound");
  EXPECT_EQ(from.display(), "Unable to find the component id");
  EXPECT_EQ(from.cause_ptr(), nullptr);
}

}  // namespace
}  // namespace kelv::deploy
