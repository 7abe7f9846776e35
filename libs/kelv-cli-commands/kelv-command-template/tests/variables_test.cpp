/*
 * Checks how template variables turn into question texts and how typed answers turn into the
 * values of a TemplateContext. prompt_template_variables walks the definition in order and takes
 * its answers from a Script, so the order of variables and the order of answer lines must match.
 * The last test covers a missing terminal, a choice without options and a definition without
 * variables.
 */
#include <gtest/gtest.h>

#include "kelv-command-template/variables.h"
#include "test_util.h"

namespace kelv::tpl {
namespace {

using namespace testing;

// Sets just the key and type; the other fields keep their defaults, so each test spells out what
// it depends on.
TemplateVariable var(std::string key, VariableType type) { return TemplateVariable{.key = std::move(key), .var_type = type}; }

// The ending depends on the variable: "Default" if it has a default of its own type, "(optional)"
// if it is optional, else "(Required)". A description replaces the generated wording but not the
// ending.
TEST(Variables, Questions) {
  auto port = var("port", VariableType::Int);
  auto tls = var("tls", VariableType::Bool);
  tls.toggle = true;
  tls.optional = true;
  auto ports = var("ports", VariableType::ArrayInt);
  // For an array type, arr is the default list; for a plain string it is the list of choices.
  ports.arr = std::vector<VariableValue>{std::int64_t{80}, std::int64_t{443}};
  auto with_default = port;
  with_default.value = std::int64_t{8080};
  auto wrong_default = var("port", VariableType::String);
  // An integer default on a string variable is ignored, so the question still says "(Required)".
  wrong_default.value = std::int64_t{8080};
  auto flt = var("f", VariableType::Float);
  // No widening takes place: the integer 1 is not a usable default for a float.
  flt.value = std::int64_t{1};
  struct Case {
    TemplateVariable v;
    std::string question;
  } cases[] = {
      {var("port", VariableType::String), "Input a string for value port, (Required)"},
      {TemplateVariable{.key = "name", .desc = "Package name"}, "Package name, (Required)"},
      {with_default, "Input a int for value port, Default"},
      {wrong_default, "Input a string for value port, (Required)"},
      {flt, "Input a float for value f, (Required)"},
      {tls, "Input a Bool value\nToggle tls, (optional)"},
      {var("tls", VariableType::Bool), "Input a Bool value for tls, (Required)"},
      {ports, "Input comma seperated int array for value:\nports, Default"},
  };
  for (const auto& c : cases) EXPECT_EQ(variable_question(c.v), c.question);
  // Whole floats print without a fraction, and large ones without an exponent.
  EXPECT_EQ(value_text(2.0), "2");
  EXPECT_EQ(value_text(0.5), "0.5");
  EXPECT_EQ(value_text(1e21), "1000000000000000000000");
  EXPECT_EQ(value_text(std::int64_t{-3}), "-3");
  EXPECT_EQ(value_text(true), "true");
}

TEST(Variables, AnswersBecomeTypedValues) {
  TemplateDefinition def;
  auto path = var("http_trigger_path", VariableType::String);
  path.required_prefix = "/";
  path.required_suffix = "/";
  auto method = var("http_trigger_method", VariableType::String);
  // A string with a list becomes a numbered choice counted from 1, so the answer 4 picks PATCH.
  method.arr = std::vector<VariableValue>{std::string("GET"), std::string("POST"), std::string("PUT"), std::string("PATCH")};
  auto port = var("port", VariableType::Int);
  port.value = std::int64_t{8080};
  auto ratio = var("ratio", VariableType::Float);
  auto ok = var("ok", VariableType::Bool);
  auto ints = var("ints", VariableType::ArrayInt);
  auto strs = var("strs", VariableType::ArrayString);
  auto floats = var("floats", VariableType::ArrayFloat);
  // Entries of another type are dropped from the default, leaving [2, 0.5]. The bool list below
  // loses its only entry and ends up empty.
  floats.arr = std::vector<VariableValue>{2.0, 0.5, std::string("skip")};
  auto bools = var("bools", VariableType::ArrayBool);
  bools.arr = std::vector<VariableValue>{std::string("only text")};
  auto opt = var("opt", VariableType::String);
  opt.optional = true;
  // An optional variable does not fall back on its value: a blank answer gives the empty string.
  opt.value = std::string("unused");
  // A repeated key is asked again and the later answer wins, so ok ends as false after true.
  auto dup = var("ok", VariableType::Bool);
  // A variable of type Unkown is passed over without a question and leaves no key in the result,
  // so the script below has no line for it.
  def.variable = {path, method, var("skipped", VariableType::Unkown), port, ratio, ok, ints, strs, floats, bools, opt, dup};
  Script s(
      "/api\n/\n"        // prefix and suffix both needed; "/" alone satisfies both
      "4\n"              // the fourth method
      "\n"               // the integer default
      "x\nnan\n"         // refused, then a float
      "yes\ntrue\n"      // only true/false
      "1, 2,x,,3\n"
      "a,,b\n"
      "\n"               // the float list's default text "2, 0.5"
      "\n"               // the bool list's empty default
      "\n"               // optional text: empty
      "false\n");
  auto ctx = prompt_template_variables(def, s.term());
  ASSERT_TRUE(ctx) << ctx.error().display();
  // nan is accepted as a float but ends up as null. Number lists drop parts that do not parse, so
  // "1, 2,x,,3" gives 1, 2, 3, while string lists keep empty parts, so "a,,b" gives three strings.
  const TemplateContext expected = {
      {"http_trigger_path", "/"}, {"http_trigger_method", "PATCH"}, {"port", 8080}, {"ratio", nullptr},
      {"ok", false},              {"ints", {1, 2, 3}},               {"strs", {"a", "", "b"}},
      {"floats", {2.0, 0.5}},     {"bools", nlohmann::json::array()}, {"opt", ""}};
  EXPECT_EQ(*ctx, expected);
  const std::string shown = s.written();
  EXPECT_NE(shown.find("The value needs to start with `/` and end with `/`"), std::string::npos);
  EXPECT_NE(shown.find("invalid float literal"), std::string::npos);
  EXPECT_NE(shown.find("provided string was not `true` or `false`"), std::string::npos);
  EXPECT_NE(shown.find("[2, 0.5]"), std::string::npos);
  EXPECT_EQ(shown.find("skipped"), std::string::npos);
}

TEST(Variables, Failures) {
  TemplateDefinition def;
  def.variable = {var("a", VariableType::String), var("b", VariableType::String)};
  Script none("");
  auto term = none.term();
  // Turns on the terminal check in a copy of the Script's terminal; the first question then fails
  // and no context is returned.
  term.check_tty = true;
  term.in = stdin;
  auto r = prompt_template_variables(def, term);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "IO error: not a terminal");
  EXPECT_EQ(r.error().code(), TemplateErrorCode::PromptError);

  auto empty_choice = var("c", VariableType::String);
  // With no options no answer can be valid, so the prompt returns an error instead of asking
  // again.
  empty_choice.arr = std::vector<VariableValue>{};
  def.variable = {empty_choice};
  Script s("1\n");
  auto e = prompt_template_variables(def, s.term());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), TemplateErrorCode::PromptError);

  // No variables means success with an empty context and nothing drawn.
  TemplateDefinition empty;
  Script quiet("");
  auto ok = prompt_template_variables(empty, quiet.term());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());
  EXPECT_EQ(quiet.written(), "");
}

}  // namespace
}  // namespace kelv::tpl
