/*
 * Fixes the exact wording, variant names and cause chains of AuthorizationError and
 * CommandLibError, and the layout in which ErrorReport prints them. The tables compare display()
 * and debug() character by character, so a change of wording or spelling in the library has to be
 * made here too. The later tests separate errors that hide a wrapped error behind its own text
 * from those that add a sentence and keep the wrapped error as their cause. The last test follows
 * such chains into the printed report, with and without detail and colour.
 */
#include <gtest/gtest.h>

#include "kelv-command-lib/error.h"

namespace kelv::command {
namespace {

using support::Cause;

TEST(AuthorizationErrorTest, TextsAndVariantNames) {
  struct Case {
    AuthorizationError error;
    std::string_view name;
    std::string text;
  };
  // Arguments go into the sentence unchanged: " P " keeps its spaces between the backquotes. The
  // trailing space in the server-address text is part of the expected value.
  const Case cases[] = {
      {AuthorizationError::server_url_connection("x"), "ServerUrlConnnectionError",
       "Unable to connect to server-address `x` "},
      {AuthorizationError::connection("h", 443), "ConnectionError",
       "Unable to connect to authorization-server, host: `h` port: `443`"},
      {AuthorizationError::unauthorized(), "UnAuthorized", "Unauthorized"},
      {AuthorizationError::unable_to_create_deployment_token("bad key"), "UnableToCreateDeploymentToken",
       "Unable to create deployment-token: `bad key`"},
      {AuthorizationError::invalid_authorization_for_url("http://h:80"), "InvalidAuthorizationForUrl",
       "Unable to connect to authorization-server, url: `http://h:80`"},
      {AuthorizationError::oauth2("t"), "OAuth2Error", "Unable to process the oauth2 login-request: `t`"},
      {AuthorizationError::cant_deploy_without_defined_project(), "CantDeployWithoutDefinedProject",
       "We can't deploy the application without a defined project, in either profile or by the --project argument."},
      {AuthorizationError::unknown_project(" P "), "UnknownProjectedDeclared",
       "The defined project ` P ` can't be found the users scope."},
      {AuthorizationError::unknown_organization("o"), "UnknownOrganizationDeclared",
       "The defined organization `o` can't be found the users scope."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.name);
    EXPECT_EQ(c.error.display(), c.text);
    // Text passed to a factory, such as "t" for oauth2, becomes part of the sentence and does not
    // turn into a cause.
    EXPECT_EQ(c.error.cause_ptr(), nullptr) << c.name;
  }
  // This variant takes a real error object instead of text, so its message appears twice: inside
  // the sentence and as a linked cause.
  auto client = AuthorizationError::unable_to_create_client(net::Error(net::ErrorCode::Tls, "no CA file"));
  EXPECT_EQ(client.debug(), "UnableToCreateAuthurizationClient");
  EXPECT_EQ(client.display(), "Unable to initialize authorization client: `no CA file`");
  ASSERT_NE(client.cause_ptr(), nullptr);
  EXPECT_EQ(client.cause_ptr()->display, "no CA file");
}

// Smallest error type that the wrapping functions accept. It lets a test choose the text and the
// cause separately, and so see which of the two a wrapper passes on.
struct Inner {
  std::string text;
  std::shared_ptr<const Cause> cause;
  const std::string& display() const { return text; }
  const std::shared_ptr<const Cause>& cause_ptr() const { return cause; }
  std::string_view debug() const { return "Inner"; }
  // Makes a new link for this error on top of its existing cause. The deeper chain is shared
  // through the pointer, not copied.
  std::shared_ptr<const Cause> as_link() const { return std::make_shared<const Cause>(Cause{"Inner", text, cause}); }
};

TEST(CommandLibErrorTest, TextsOfOwnSentences) {
  struct Case {
    CommandLibError error;
    std::string_view name;
    std::string text;
  };
  // Paths are made valid UTF-8: the stray byte FF turns into the replacement character, bytes EF
  // BF BD. The metadata variants put their text in quotes with escapes, so a tab becomes backslash
  // and t. In the unable_to_write_metadata row the literal is read as a C string and ends at its
  // zero byte, so nothing after "c" is expected.
  const Case cases[] = {
      {CommandLibError::no_id_found(), "NoIdFound", "Unable to find the component id"},
      {CommandLibError::unable_to_find_output_file("a/\xff.wasm"), "UnableToFindOutputFileInPath",
       "Unable to find wasm file in the path, parent path or grandfather path: a/\xEF\xBF\xBD.wasm"},
      {CommandLibError::unable_to_find_cache_path(), "UnableToFindCachePath", "Unable to find cache path"},
      {CommandLibError::unable_to_deploy("m", "r"), "UnableToDeploy", "Unable to deploy module m, because: r"},
      {CommandLibError::unable_to_validate_registry_metadata("say \"hi\""), "UnableToValidateRegistryMetadata",
       "Unable to validate registry metadata \"say \\\"hi\\\"\""},
      {CommandLibError::unable_to_write_metadata("a\tb\\c\0d'é\x01"), "UnableToWriteMetadata",
       "Unable to write metadata \"a\\tb\\\\c\""},
      {CommandLibError::unable_to_write_all_env_values(""), "UnableToWriteAllEnvValues", ""},
      {CommandLibError::unable_to_read_metadata_from_wasm(), "UnableToReadMetadataFromWasm",
       "Unable to parse metadata from the wasm file to deploy"},
      {CommandLibError::unable_to_parse_env_value("N", "U8", "300"), "UnableToParseEnvValue",
       "Unable to parse env value for: name=N, type=U8, value=300"},
      {CommandLibError::missing_required_env_value("N"), "MissingRequiredEnvValue",
       "Missing the required env value for N"},
      {CommandLibError::invalid_component_target("acme/shop"), "InvalidComponentTarget",
       "Invalid component_target path 'acme/shop'. Expected format: organization/component:version."},
      {CommandLibError::missing_organization(), "MissingOrganizationError", "No organization was found in profile"},
      {CommandLibError::deployment_pipeline("e", "p1"), "DeploymentPipelineError",
       "Deployment pipeline failed with error e for pipeline with id p1"},
      {CommandLibError::http_trigger_missing_export("shop", "wasi:http/incoming-handler"),
       "ApplicationHasHttpTriggerButMissingTheRequiredExport",
       "Application `shop` has a http-trigger defined, but is missing the required wasi-exports: "
       "`wasi:http/incoming-handler`"},
      {CommandLibError::cron_trigger_missing_export("shop", "wasi:cli/run", "_start"),
       "ApplicationHasCronJobTriggerButMissingTheRequiredExport",
       "Application `shop` has a cronjob-trigger defined, but is missing the required wasi-exports: "
       "`wasi:cli/run` or `_start`"},
      {CommandLibError::long_running_trigger_missing_export("shop", "wasi:cli/run", "_start"),
       "ApplicationHasLongRunningTriggerButMissingTheRequiredExport",
       "Application `shop` has a long-running-trigger defined, but is missing the required wasi-exports: "
       "`wasi:cli/run` or `_start`"},
      {CommandLibError::invalid_cron_schedule("* *"), "InvalideCronJobSchedule", "Invalid cronjob-trigger schedule `* *`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.name);
    EXPECT_EQ(c.error.display(), c.text) << c.name;
    // These variants hold just their own sentence, so a report on them has no list of causes.
    EXPECT_EQ(c.error.cause_ptr(), nullptr) << c.name;
  }
}

TEST(CommandLibErrorTest, QuotedFormEscapesControlsAndKeepsLetters) {
  // The explicit length of 13 carries the text past its embedded zero byte. Without it the view
  // would end at "f", and the \0 escape and the "g" would go untested.
  EXPECT_EQ(quoted_text(std::string_view("a\"b\\c\td\re\nf\0g", 13)), "\"a\\\"b\\\\c\\td\\re\\nf\\0g\"");
  EXPECT_EQ(quoted_text("it's é \x01 \x7f \xc2\x85"), "\"it's é \\u{1} \\u{7f} \\u{85}\"");
  EXPECT_EQ(quoted_text(""), "\"\"");
}

TEST(CommandLibErrorTest, TransparentVariantsShowTheWrappedTextAndPassOnItsCause) {
  auto deeper = std::make_shared<const Cause>(Cause{"Io", "disk full", nullptr});
  // The wrapped error has both a text and a cause, so the loop can tell whether a wrapper exposes
  // the error itself or what lies beneath it.
  Inner inner{"config broke", deeper};
  for (auto code : {CommandLibErrorCode::KelvConfigError, CommandLibErrorCode::KelvConfigDirError,
                    CommandLibErrorCode::KelvConfigCacheError, CommandLibErrorCode::HttpClientError,
                    CommandLibErrorCode::KelvModuleHostError, CommandLibErrorCode::KelvRegistryError,
                    CommandLibErrorCode::KelvRunnerError}) {
    auto e = CommandLibError::wrap(code, inner);
    EXPECT_EQ(e.display(), "config broke");
    ASSERT_NE(e.cause_ptr(), nullptr);
    // The cause must be "disk full", not "config broke". The wrapper already shows the inner text
    // as its own, so linking the inner error as well would print the same line twice in a report.
    EXPECT_EQ(e.cause_ptr()->display, "disk full");
  }
  auto none = CommandLibError::wrap(CommandLibErrorCode::KelvConfigError, Inner{"plain", nullptr});
  EXPECT_EQ(none.cause_ptr(), nullptr);
  // The expected text is taken from the standard library at run time because the message for an
  // error code differs between platforms.
  EXPECT_EQ(CommandLibError::io(std::make_error_code(std::errc::no_such_file_or_directory)).display(),
            std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(CommandLibErrorTest, WasmLoadVariantsKeepTheWrappedErrorAsCause) {
  // The inner error has no cause of its own, so a cause found on the wrapper can just be the inner
  // error itself. That is the opposite of the transparent variants, whose cause would be null
  // here.
  Inner inner{"bad magic", nullptr};
  auto engine = CommandLibError::unable_to_load_wasm_engine(inner);
  EXPECT_EQ(engine.display(), "Unable to initiate the kelv-wasm-engine: `bad magic`");
  ASSERT_NE(engine.cause_ptr(), nullptr);
  EXPECT_EQ(engine.cause_ptr()->display, "bad magic");
  auto module = CommandLibError::unable_to_load_wasm_module(inner);
  EXPECT_EQ(module.display(), "Unable load the compiled wasm-module: `bad magic`");
  ASSERT_NE(module.cause_ptr(), nullptr);
}

TEST(ErrorReportTest, LayoutWithAndWithoutVerbose) {
  auto c = std::make_shared<const Cause>(Cause{"C", "C", nullptr});
  auto b = std::make_shared<const Cause>(Cause{"B", "B", c});
  std::string a = "A";
  // ErrorReport receives a raw pointer, so ownership stays with b, which in turn keeps c alive for
  // the calls below.
  ErrorReport report(a, b.get());
  // The first flag asks for the causes and the second for styling. Styling has no effect without
  // the first flag, so these two results are the same.
  EXPECT_EQ(report.to_string(false, false), "\n\tA\n");
  EXPECT_EQ(report.to_string(false, true), "\n\tA\n");
  // Causes are numbered from 0 beginning with the nearest one, and each sits one tab deeper than
  // the heading.
  EXPECT_EQ(report.to_string(true, false), "\n\tA\n\tCaused by:\n\t\t0: B\n\t\t1: C\n");
  // Code 31 is red for the error, 1;96 is bold bright cyan for the heading, and 1 is bold for the
  // number and the colon, which are styled separately. Cause text has no colour of its own but
  // still ends with a reset.
  EXPECT_EQ(report.to_string(true, true),
            "\n\t\x1b[31mA\x1b[0m\n\t\x1b[1;96mCaused by:\x1b[0m\n"
            "\t\t\x1b[1m0\x1b[0m\x1b[1m:\x1b[0m B\x1b[0m\n\t\t\x1b[1m1\x1b[0m\x1b[1m:\x1b[0m C\x1b[0m\n");

  // Puts two more links above the same c to show that the walk goes on to the end of the chain,
  // giving E, D, C as 0, 1, 2.
  auto d = std::make_shared<const Cause>(Cause{"D", "D", c});
  auto three = std::make_shared<const Cause>(Cause{"E", "E", d});
  EXPECT_EQ(ErrorReport(a, three.get()).to_string(true, false),
            "\n\tA\n\tCaused by:\n\t\t0: E\n\t\t1: D\n\t\t2: C\n");

  // Without a cause the lines are the same either way; styling only colours the text.
  auto lone = AuthorizationError::unauthorized();
  // With no cause the heading is left out too, not printed above an empty list.
  EXPECT_EQ(ErrorReport(lone).to_string(true, false), ErrorReport(lone).to_string(false, false));
  EXPECT_EQ(ErrorReport(lone).to_string(true, true), "\n\t\x1b[31mUnauthorized\x1b[0m\n");

  // The client error shows in the variant's text and again as cause 0.
  auto client = AuthorizationError::unable_to_create_client(net::Error(net::ErrorCode::Tls, "no CA file"));
  EXPECT_EQ(ErrorReport(client).to_string(true, false),
            "\n\tUnable to initialize authorization client: `no CA file`\n\tCaused by:\n\t\t0: no CA file\n");
}

}  // namespace
}  // namespace kelv::command
