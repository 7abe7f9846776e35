#include "kelv-command-deploy/deploy_error.h"

#include <gtest/gtest.h>

namespace kelv::deploy {
namespace {

TEST(DeployError, TextsOfTheProjectFileVariants) {
  struct Case {
    DeployError error;
    DeployErrorCode code;
    std::string display;
    std::string debug;
  };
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
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    if (!c.debug.empty()) {
      EXPECT_EQ(c.error.debug_string(), c.debug);
    }
    EXPECT_TRUE(c.error.cause_chain().empty());
  }
  EXPECT_EQ(DeployError::failed_to_locate_component().display().size(), 160u);
  EXPECT_EQ(DeployError::failed_to_locate_application_toml().display().size(), 162u);
}

TEST(DeployError, WrappedErrorsAreTransparent) {
  auto dir = config::DirectoryError::io("Permission denied (os error 13)");
  DeployError wrapped_dir = DeployError::config_dir(dir);
  EXPECT_EQ(wrapped_dir.code(), DeployErrorCode::KelvConfigDirError);
  EXPECT_EQ(wrapped_dir.display(), "Permission denied (os error 13)");
  EXPECT_TRUE(wrapped_dir.cause_chain().empty());  // the DirectoryError itself is not a cause

  auto io = config::KelvConfigError::io("stream did not contain valid UTF-8");
  EXPECT_EQ(DeployError::io(io).code(), DeployErrorCode::IoError);
  EXPECT_EQ(DeployError::io(io).display(), "stream did not contain valid UTF-8");

  auto missing = config::KelvConfigError::failed_to_locate_kelv_toml();
  EXPECT_EQ(DeployError::config(missing).code(), DeployErrorCode::KelvConfigError);
  EXPECT_EQ(DeployError::config(missing).display(), missing.display());
}

TEST(DeployError, VariantNamesInOrder) {
  EXPECT_EQ(debug_name(DeployErrorCode::NoIdFound), "NoIdFound");
  EXPECT_EQ(static_cast<int>(DeployErrorCode::KelvConfigDirError), 9);
  EXPECT_EQ(debug_name(DeployErrorCode::KelvConfigDirError), "KelvConfigDirError");
  EXPECT_EQ(static_cast<int>(DeployErrorCode::KelvComponentTomlError), 33);
  EXPECT_EQ(static_cast<int>(DeployErrorCode::FailedToLocateComponent), 36);
  EXPECT_EQ(debug_name(DeployErrorCode::NotAuthorizedToDeployToRegion), "NotAuthorizedToDeployToRegion");
}

}  // namespace
}  // namespace kelv::deploy
