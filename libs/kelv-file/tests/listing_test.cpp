/*
 * Compares the human-readable listing of an application with exact text, indentation and trailing
 * spaces included. Styling is a global switch in support::term, so each test sets it before
 * formatting, and the last one leaves it off.
 */
#include "kelv-file/listing.h"

#include <gtest/gtest.h>

#include "support/term.h"
#include "test_support.h"

namespace kelv::file {
namespace {

TEST(Listing, OneHttpTriggerApplicationLineByLine) {
  support::term::set_styling(false);
  KelvApplication app;
  app.triggers = {Http{"/hello", "GET", V1CorsTrigger{{"*"}, {}}}};
  app.application_env_table.env["PORT"] = ApplicationEnvValue::u16(8080);
  app.scaling = V1Scaling{std::nullopt, std::string("128"), std::nullopt, std::string("30")};
  app.capabilities = V1Capabilities{{"https://api.example.com"}};
  EXPECT_EQ(format_application_metadata(app),
            "Metadata:\nTriggers:\n  - type: http\n    path: /hello\n    method: GET\nEnvironment:\n  PORT\n"
            "    type: U16\n    value: 8080\nScaling:\n  max_memory: 128\n  timeout: 30\nCapabilities: \n"
            "  allowed outgoing urls: \n    - https://api.example.com\n");
}

TEST(Listing, EdgeForms) {
  support::term::set_styling(false);
  KelvApplication app;
  // The first three headings appear even for an empty application, while Scaling and Capabilities
  // need their optional to be set.
  EXPECT_EQ(format_application_metadata(app), "Metadata:\nTriggers:\nEnvironment:\n");

  // Covers the trigger kinds missing from the first test. Expected output shows a timeout of -1 as
  // it is, and nothing for the job's allow_parallel.
  app.triggers = {LongRunning{}, LongRunning{std::string("d.example")}, GraphQl{"/g", "s"}, CronJob{"* * * * *", -1},
                  Job{9, true}};
  // Floats use the shortest plain form: 2.0 prints as 2, and 0.1f as 0.1 without the digits that
  // widening to double would add.
  app.application_env_table.env = {{"B", ApplicationEnvValue::boolean(true)},
                                   {"C", ApplicationEnvValue::character(U'x')},
                                   {"F", ApplicationEnvValue::f64(2.0)},
                                   {"G", ApplicationEnvValue::f32(0.1f)},
                                   {"S", ApplicationEnvValue::string("a b")}};
  // Set but empty records print their heading and nothing below it.
  app.scaling = V1Scaling{};
  app.capabilities = V1Capabilities{};
  EXPECT_EQ(format_application_metadata(app),
            "Metadata:\nTriggers:\n  - type: long_running\n  - type: long_running\n    domain: d.example\n"
            "  - type: graphql\n    path: /g\n    schema: s\n  - type: cronjob\n    schedule: * * * * *\n"
            "    timeout: -1\n  - type: job\n    timeout: 9\nEnvironment:\n"
            "  B\n    type: Bool\n    value: true\n  C\n    type: Char\n    value: x\n"
            "  F\n    type: F64\n    value: 2\n  G\n    type: F32\n    value: 0.1\n"
            "  S\n    type: String\n    value: a b\nScaling:\nCapabilities: \n");

  // Four different values expose a mix-up of members, as the listing's order differs from the
  // initialiser's: max_cpu is third here but printed first.
  app.scaling = V1Scaling{1, std::string("2"), 3, std::string("4")};
  auto text = format_application_metadata(app);
  EXPECT_NE(text.find("Scaling:\n  max_cpu: 3\n  max_memory: 2\n  max_parallel: 1\n  timeout: 4\n"), std::string::npos);
}

TEST(Listing, HeadingsAreStyledOnlyWhenStylingIsOn) {
  support::term::set_styling(true);
  auto styled = format_application_metadata(KelvApplication{});
  // Switched off before the checks, so the plain output below is formatted without styling.
  // "\x1b[" opens a terminal escape sequence.
  support::term::set_styling(false);
  EXPECT_NE(styled.find("\x1b["), std::string::npos);
  EXPECT_EQ(format_application_metadata(KelvApplication{}).find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace kelv::file
