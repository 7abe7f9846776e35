/*
 * Tests the typed inputs of components and applications: environment values, secrets and files,
 * and with them build profiles, scaling overrides and CORS settings. Values come in as TOML or
 * JSON through the record readers, can be set from plain text or checked for gaps and limits, and
 * go out as JSON that is read back behind a binary header. The first half calls these functions
 * directly on small fragments. The second half wraps short snippets into whole documents and
 * passes them as tables to run_document_cases, which compares failure messages exactly.
 */
#include "kelv-config/input.h"

#include <gtest/gtest.h>

#include <cmath>

#include "document_cases.h"
#include "test_util.h"

namespace kelv::config {
namespace {

using reader::Format;

// Builds a section as the section readers expect it: four version bytes, one format byte, then the
// JSON text. The default header is the accepted one, so a test passes its own header only to
// provoke a header error.
Bytes payload(std::string_view json, std::initializer_list<std::uint8_t> header = {1, 0, 0, 0, 1}) {
  Bytes out(header);
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// Turns the bytes into a string so that a failed comparison prints readable JSON.
std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Reads one environment entry on its own, with the document's top level as the entry, so no
// surrounding input table is needed.
reader::ReadResult<Env> toml_env(const std::string& t) {
  return reader::read_document<Env>(Format::Toml, t, read_env);
}

// The two enumerations hold the same names in a different order: Bool is number 0 in EnvType but
// 12 in ValueType. A plain cast between them would therefore pick the wrong type, and the
// conversion functions have to be used.
TEST(Input, TypeOrders) {
  EXPECT_EQ(static_cast<int>(EnvType::Bool), 0);
  EXPECT_EQ(static_cast<int>(ValueType::Bool), 12);
  EXPECT_EQ(to_value_type(EnvType::S8), ValueType::S8);
  EXPECT_EQ(to_value_type(EnvType::Bool), ValueType::Bool);
  EXPECT_EQ(to_env_type(ValueType::String), EnvType::String);
  // Names match by exact spelling, including case: `String` and `U8` are names, these two are not.
  EXPECT_FALSE(env_type_from_name("string"));
  EXPECT_FALSE(value_type_from_name("u8"));
}

TEST(Input, EnvEntries) {
  auto env = toml_env("type = \"U16\"\ndefault = 8080\n").value();
  EXPECT_EQ(env.value.type(), EnvType::U16);
  EXPECT_EQ(std::get<std::uint16_t>(*env.value.default_value()), 8080);
  EXPECT_FALSE(env.optional);
  // The default stands before the type here, so the reader cannot interpret 8080 until the whole
  // entry has been seen. The result must equal the one read from TOML with the type first.
  auto json_env =
      reader::read_document<Env>(Format::Json, R"({"default":8080,"optional":true,"type":"U16"})", read_env).value();
  EXPECT_EQ(json_env.value, env.value);
  EXPECT_TRUE(json_env.optional);
  // A null default in JSON means the same as leaving the key out.
  auto no_default = reader::read_document<Env>(Format::Json, R"({"type":"String","default":null})", read_env);
  EXPECT_FALSE(no_default->value.has_default());
  // A float type takes a whole number as its default; the opposite direction, a fraction for an
  // integer type, is an error.
  auto f = toml_env("type = \"F32\"\ndefault = 2\n").value();
  EXPECT_EQ(std::get<float>(*f.value.default_value()), 2.0f);
  // The two bytes are the UTF-8 form of U+00E9. A Char default is counted in characters, not
  // bytes, so this is one character.
  auto c = toml_env("type = \"Char\"\ndefault = \"\xC3\xA9\"\n").value();
  EXPECT_EQ(std::get<char32_t>(*c.value.default_value()), U'\u00e9');
}

// Each row is a fragment that must fail, with a part of the expected message. Range errors are
// \"invalid value\", such as 300 for U8, while a wrong kind of value is \"invalid type\", such as
// 1.5 for S32. The repeated-key rows use JSON, since TOML itself forbids a key given twice. The
// last row shows that Env, unlike secrets and files, has no array form.
TEST(Input, EnvEntryErrors) {
  struct Case {
    Format format;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {Format::Toml, "default = 1\n", "missing field `type`"},
      {Format::Toml, "type = \"string\"\n",
       "unknown variant `string`, expected one of `Bool`, `S8`, `S16`, `S32`, `S64`, `U8`, `U16`, `U32`, `U64`, "
       "`F32`, `F64`, `Char`, `String`"},
      {Format::Toml, "type = \"u8\"\n", "unknown variant `u8`"},
      {Format::Toml, "type = \"U8\"\ndefault = 300\n", "invalid value: integer `300`, expected u8"},
      {Format::Toml, "type = \"U16\"\ndefault = -1\n", "invalid value: integer `-1`, expected u16"},
      {Format::Toml, "type = \"S32\"\ndefault = 1.5\n", "invalid type: floating point `1.5`, expected i32"},
      {Format::Toml, "type = \"U16\"\ndefault = \"8080\"\n", "invalid type: string \"8080\", expected u16"},
      {Format::Toml, "type = \"F64\"\ndefault = inf\n", "invalid value: floating point `inf`, expected a finite f64"},
      {Format::Toml, "type = \"F64\"\ndefault = nan\n", "expected a finite f64"},
      {Format::Toml, "type = \"Char\"\ndefault = \"ab\"\n", "invalid value: string \"ab\", expected a character"},
      {Format::Toml, "type = \"Bool\"\ndefault = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {Format::Toml, "type = \"Bool\"\noptional = 1\n", "invalid type: integer `1`, expected a boolean"},
      {Format::Json, R"({"type":"Bool","type":"Bool"})", "duplicate field `type`"},
      {Format::Json, R"({"type":"Bool","default":true,"default":false})", "duplicate field `default`"},
      {Format::Json, R"({"type":"Bool","optional":true,"optional":true})", "duplicate field `optional`"},
      {Format::Json, R"(["U8", 5])", "invalid type: sequence, expected struct Env"},
  };
  for (const auto& c : cases) {
    auto env = reader::read_document<Env>(c.format, c.text, read_env);
    ASSERT_FALSE(env) << c.text;
    // Searches for the expected text instead of comparing whole messages, so a row may give just
    // the telling part, as the `u8` row does without its list of names.
    EXPECT_NE(env.error().message().find(c.message), std::string::npos) << c.text << " -> " << env.error().message();
  }
}

TEST(Input, SecretsAndFilesHaveArrayForms) {
  // Entry `a` gives its type by position and `b` by key; the extra key `x` in `b` is skipped.
  auto secrets =
      reader::read_document<Secrets>(Format::Json, R"({"a":["U8"],"b":{"type":"String","x":1}})", read_secrets).value();
  EXPECT_EQ(secrets["a"].type, ValueType::U8);
  EXPECT_EQ(secrets["b"].type, ValueType::String);
  auto files =
      reader::read_document<Files>(Format::Json, R"({"f":["/out"],"f":{"output_path":"/later"}})", read_files).value();
  EXPECT_EQ(files["f"].output_path, "/later");  // the later entry of a repeated key wins
  // Neither form loosens the record: an empty object still lacks its type, and an array with two
  // values is too long for a file entry, which has one field.
  EXPECT_FALSE((reader::read_document<Secrets>(Format::Json, R"({"a":{}})", read_secrets)));
  EXPECT_FALSE((reader::read_document<Files>(Format::Json, R"({"a":["/x","/y"]})", read_files)));
}

// An unknown key in the input table is ignored, and the tables that are left out read as empty
// maps instead of failing.
TEST(Input, InputSection) {
  auto input =
      reader::read_document<Input>(Format::Toml, "other = 1\n[env.PORT]\ntype = \"U16\"\ndefault = 8080\n", read_input)
          .value();
  EXPECT_EQ(input.env.size(), 1u);
  EXPECT_TRUE(input.secrets.empty());
  EXPECT_TRUE(input.files.empty());
}

TEST(Input, WriteEnvValues) {
  EnvValues values;
  // The C++ type of the argument selects the EnvType, so the explicit std::uint16_t is what makes
  // this a U16. A bare 8080 would be an int.
  values["PORT"] = Env{EnvValue::with_default(std::uint16_t{8080}), false};
  EXPECT_EQ(text(env_values_to_json(values).value()), R"({"PORT":{"type":"U16","default":8080,"optional":false}})");
  values["NAN"] = Env{EnvValue::with_default(std::nan("")), true};
  values["F"] = Env{EnvValue::with_default(0.1f), false};
  values["C"] = Env{EnvValue::with_default(U'\u00e9'), false};
  values["S"] = Env{EnvValue(EnvType::String), true};
  // Entries come out sorted by name, not in the order they were added. The float 0.1f is written
  // as 0.1 rather than with the extra digits it has as a double, and NaN, which JSON cannot
  // express, becomes null.
  EXPECT_EQ(text(env_values_to_json(values).value()),
            "{\"C\":{\"type\":\"Char\",\"default\":\"\xC3\xA9\",\"optional\":false},"
            R"("F":{"type":"F32","default":0.1,"optional":false},)"
            R"("NAN":{"type":"F64","default":null,"optional":true},)"
            R"("PORT":{"type":"U16","default":8080,"optional":false},)"
            R"("S":{"type":"String","default":null,"optional":true}})");
  EXPECT_EQ(text(env_values_to_json({}).value()), "{}");
}

TEST(Input, PayloadRoundTrip) {
  EnvValues values;
  values["A"] = Env{EnvValue::with_default(std::int64_t{-5}), false};
  // The largest 64-bit unsigned number. A double cannot hold it exactly, so the round trip works
  // only if the value stays an integer in both directions.
  values["B"] = Env{EnvValue::with_default(std::uint64_t{18446744073709551615ull}), false};
  values["C"] = Env{EnvValue::with_default(1.25), true};
  values["D"] = Env{EnvValue::with_default(std::string("x\"y")), false};
  // A float must come back as the same float after its short decimal form has been parsed again.
  values["E"] = Env{EnvValue::with_default(0.3f), false};
  values["G"] = Env{EnvValue::with_default(true), false};
  auto back = read_env_section(payload(text(env_values_to_json(values).value())));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, values);

  Secrets secrets{{"k", Secret{ValueType::F64}}};
  EXPECT_EQ(read_secrets_section(payload(text(secrets_to_json(secrets).value()))).value(), secrets);
  Files files{{"f", File{"/data/x"}}};
  EXPECT_EQ(text(files_to_json(files).value()), R"({"f":{"output_path":"/data/x"}})");
  EXPECT_EQ(read_files_section(payload(text(files_to_json(files).value()))).value(), files);
}

// Files stand in for the header rules here. Four bytes are too short to hold a header and count as
// an unknown data format. The version is checked before the format: {2, 0, 0, 0, 2} is wrong in
// both and reports the version. With a good header, an empty body, trailing text or an array
// instead of an object is a JSON error.
TEST(Input, PayloadHeaderErrors) {
  struct Case {
    Bytes bytes;
    KelvConfigErrorCode code;
  };
  const Case cases[] = {
      {Bytes{1, 0, 0, 0}, KelvConfigErrorCode::UnknownDataFormatInBytes},
      {payload("{}", {1, 0, 0, 0, 2}), KelvConfigErrorCode::UnknownDataFormatInBytes},
      {payload("{}", {1, 0, 0, 0, 0}), KelvConfigErrorCode::UnknownDataFormatInBytes},
      {payload("{}", {1, 0, 1, 0, 1}), KelvConfigErrorCode::UnknownVersionFormatInBytes},
      {payload("{}", {2, 0, 0, 0, 2}), KelvConfigErrorCode::UnknownVersionFormatInBytes},
      {payload(""), KelvConfigErrorCode::JsonError},
      {payload("{} x"), KelvConfigErrorCode::JsonError},
      {payload("[]"), KelvConfigErrorCode::JsonError},
  };
  for (const auto& c : cases) {
    auto r = read_files_section(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().display();
  }
  // Blank space after the closing brace is allowed, unlike the trailing `x` in the table above.
  EXPECT_TRUE(read_files_section(payload("{}  \n")));
}

TEST(Input, EnvironmentVersionErrorPrintsALine) {
  ::testing::internal::CaptureStdout();
  // Only the environment reader prints on a version mismatch, and the exact line, including the
  // newline, is part of what is pinned. The returned error itself does not repeat the numbers.
  auto env = read_env_section(payload("{}", {2, 0, 0, 0, 1}));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Value read [2, 0], value in constant [1, 0]\n");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().display(), "Unhandled version for the data type Environment");

  ::testing::internal::CaptureStdout();
  // Same wrong header, other section: nothing is printed, and the error names its own data type.
  auto files = read_files_section(payload("{}", {2, 0, 0, 0, 1}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(files.error().display(), "Unhandled version for the data type Files");
  EXPECT_EQ(read_secrets_section(payload("{}", {2, 0, 0, 0, 1})).error().display(),
            "Unhandled version for the data type Secrets");
}

TEST(Input, PayloadJsonErrorNamesThePosition) {
  auto r = read_env_section(payload(R"({"A":{"type":"U8","default":300}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), KelvConfigErrorCode::JsonError);
  // Column 31 is the last digit of 300, counted from 1 at the opening brace. The five header bytes
  // do not count, so the position fits the JSON text by itself.
  EXPECT_EQ(r.error().display(), "invalid value: integer `300`, expected u8 at line 1 column 31");
}

TEST(Input, SetFromText) {
  // A row without a result expects failure with the given code. The message is compared only when
  // it is not empty, so some float rows pin the code alone. For rows that succeed the code is not
  // looked at.
  struct Case {
    EnvType type;
    std::string text;
    std::optional<std::string> result;  // display after success
    KelvConfigErrorCode code = KelvConfigErrorCode::ParseIntError;
    std::string message = {};
  };
  using C = KelvConfigErrorCode;
  // Covers the edges of each type. An unsigned type treats the minus sign as an invalid digit, so
  // -1 for U8 is not \"too small\", whereas -129 for S8 is. Spaces are not trimmed. An empty text
  // is a valid String but an error for Char, integers and floats. Floats must be finite: 1e400 is
  // too large for a double, and 1e39 fits a double but not an F32, so both are refused.
  const Case cases[] = {
      {EnvType::U8, "255", "255"},
      {EnvType::U8, "+7", "7"},
      {EnvType::U8, "256", std::nullopt, C::ParseIntError, "number too large to fit in target type"},
      {EnvType::U8, "-1", std::nullopt, C::ParseIntError, "invalid digit found in string"},
      {EnvType::U8, " 1", std::nullopt, C::ParseIntError, "invalid digit found in string"},
      {EnvType::U8, "", std::nullopt, C::ParseIntError, "cannot parse integer from empty string"},
      {EnvType::S8, "-128", "-128"},
      {EnvType::S8, "-129", std::nullopt, C::ParseIntError, "number too small to fit in target type"},
      {EnvType::S64, "-", std::nullopt, C::ParseIntError, "invalid digit found in string"},
      {EnvType::S64, "-9223372036854775808", "-9223372036854775808"},
      {EnvType::U64, "18446744073709551615", "18446744073709551615"},
      {EnvType::U64, "18446744073709551616", std::nullopt, C::ParseIntError, "number too large to fit in target type"},
      {EnvType::Bool, "true", "true"},
      {EnvType::Bool, "True", std::nullopt, C::ParseBoolError, "provided string was not `true` or `false`"},
      {EnvType::Char, "ab", std::nullopt, C::ParseCharError, "too many characters in string"},
      {EnvType::Char, "", std::nullopt, C::ParseCharError, "cannot parse char from empty string"},
      {EnvType::Char, "\xC3\xA9", "\xC3\xA9"},
      {EnvType::String, "", "", C::ParseIntError},
      {EnvType::F64, "1.5e3", "1500"},
      {EnvType::F64, "-.5", "-0.5"},
      {EnvType::F64, "1.", "1"},
      {EnvType::F64, "", std::nullopt, C::ParseFloatError, "cannot parse float from empty string"},
      {EnvType::F64, "1e", std::nullopt, C::ParseFloatError, "invalid float literal"},
      {EnvType::F64, "abc", std::nullopt, C::ParseFloatError, "invalid float literal"},
      {EnvType::F64, "inf", std::nullopt, C::ParseFloatError},
      {EnvType::F64, "-Infinity", std::nullopt, C::ParseFloatError},
      {EnvType::F64, "NaN", std::nullopt, C::ParseFloatError},
      {EnvType::F64, "1e400", std::nullopt, C::ParseFloatError},
      {EnvType::F32, "1e39", std::nullopt, C::ParseFloatError},
      {EnvType::F32, "0.1", "0.1"},
  };
  for (const auto& c : cases) {
    EnvValue v = EnvValue::with_default(std::string("old"));
    // Assigning a fresh value replaces both type and default, so \"old\" must be gone. The
    // has_default check in the failure branch relies on this: it shows that nothing was left over
    // and that the failed set stored nothing.
    v = EnvValue(c.type);
    auto r = v.set_from_text(c.text);
    if (c.result) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      // The display text is in normal form, not an echo of the input: \"+7\" shows as 7, \"1.5e3\"
      // as 1500 and \"-.5\" as -0.5.
      EXPECT_EQ(v.display(), *c.result) << c.text;
      EXPECT_EQ(v.type(), c.type);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().code(), c.code) << c.text;
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().display(), c.message) << c.text;
      }
      EXPECT_FALSE(v.has_default());
    }
  }
}

// Setting from text is all or nothing: after \"5\" succeeds, the failing \"x\" leaves 5 in place.
// Clearing drops the default but keeps the type, so the value can be set again under the same
// rules.
TEST(Input, FailedSetKeepsEarlierDefaultAndClear) {
  EnvValue v(EnvType::U8);
  ASSERT_TRUE(v.set_from_text("5"));
  EXPECT_FALSE(v.set_from_text("x"));
  EXPECT_EQ(v.display(), "5");
  v.clear();
  EXPECT_FALSE(v.has_default());
  EXPECT_EQ(v.type(), EnvType::U8);
  EXPECT_EQ(v.display(), "None");
  // A String without a default shows angle brackets, other than the U8 above.
  EXPECT_EQ(EnvValue(EnvType::String).display(), "<None>");
}

TEST(Input, CheckMissingValues) {
  EnvValues values;
  values["B"] = Env{EnvValue(EnvType::U8), false};
  values["A"] = Env{EnvValue(EnvType::String), false};
  values["C"] = Env{EnvValue(EnvType::Bool), true};
  auto r = check_missing_values(values);
  ASSERT_FALSE(r);
  // All gaps are reported in one error, ordered by name although B was added first. C has no
  // default either but is optional, so it is not listed.
  EXPECT_EQ(r.error().display(), "Missing enviroment value for A, B");
  ASSERT_TRUE(values["A"].value.set_from_text("x"));
  ASSERT_TRUE(values["B"].value.set_from_text("1"));
  EXPECT_TRUE(check_missing_values(values));
}

// The limits are inclusive: 100 entries and a length of 1024 pass, one more of either is reported.
// Problems are collected in a list rather than stopping at the first one.
TEST(Input, ValidateInput) {
  Input input;
  for (int i = 0; i < 101; ++i) input.env["K" + std::to_string(i)] = Env{EnvValue(EnvType::U8), false};
  // Overwrites an entry that the loop made, so the count stays at 101 while one default becomes a
  // character too long.
  input.env["K0"] = Env{EnvValue::with_default(std::string(1025, 'x')), false};
  // The length limit concerns text; a numeric default adds no message.
  input.env["K1"] = Env{EnvValue::with_default(std::int32_t{5}), false};
  Messages m;
  input.validate("input", m);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "Field `input.env` cannot contain more than 100 entries");
  EXPECT_EQ(m[1], "Field `input.env.K0` exceeds max length of 1024");
  // Brings the count down to exactly 100, so just the message about K0 remains.
  input.env.erase("K100");
  m.clear();
  input.validate("input", m);
  EXPECT_EQ(m.size(), 1u);
}

// An application entry is either one value for all regions or a table from region to value, with
// no key that says which. The reader decides by what fits.
TEST(Input, AppValuesAreUntagged) {
  auto env = reader::read_document<AppEnvValues>(Format::Toml, "A = \"x\"\n[B]\neu = \"1\"\nus = \"2\"\n", read_app_env)
                 .value();
  EXPECT_EQ(*env["A"].single(), "x");
  ASSERT_TRUE(env["B"].per_region());
  EXPECT_EQ(env["B"].per_region()->at("us"), "2");
  // When neither form fits, the message names just the enumeration; the detail that 8080 is an
  // integer is not passed on.
  auto bad = reader::read_document<AppEnvValues>(Format::Toml, "PORT = 8080\n", read_app_env);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "data did not match any variant of untagged enum EnvOrOverride");
  auto bad_region = reader::read_document<AppEnvValues>(Format::Toml, "[B]\neu = 1\n", read_app_env);
  EXPECT_FALSE(bad_region);

  // `direct` could look like both forms, since it holds the two secret keys and also a region
  // table. The single form wins and `eu` is ignored there. `regional` has only a region table and
  // so becomes the per-region form.
  auto secrets = reader::read_document<AppSecrets>(
                     Format::Toml,
                     "[direct]\nsecret_store_id = \"s\"\nid = \"i\"\n[direct.eu]\nsecret_store_id = \"x\"\nid = \"y\"\n"
                     "[regional.eu]\nsecret_store_id = \"s\"\nid = \"i\"\n",
                     read_app_secrets)
                     .value();
  ASSERT_TRUE(secrets["direct"].single());
  EXPECT_EQ(secrets["direct"].single()->id, "i");
  ASSERT_TRUE(secrets["regional"].per_region());
  EXPECT_EQ(secrets["regional"].per_region()->at("eu").secret_store_id, "s");
  // With one of the two keys missing this is no complete secret, and it is no region table either,
  // because the text \"i\" is not a secret.
  auto bad_secret = reader::read_document<AppSecrets>(Format::Toml, "[s]\nid = \"i\"\n", read_app_secrets);
  EXPECT_EQ(bad_secret.error().message(), "data did not match any variant of untagged enum SecretOrOverride");

  // The single form may be written as an array holding the record's one value.
  auto files = reader::read_document<AppFiles>(Format::Toml, "f = [\"/in\"]\n", read_app_files).value();
  EXPECT_EQ(files["f"].single()->input_path, "/in");
  EXPECT_EQ(reader::read_document<AppFiles>(Format::Toml, "f = 1\n", read_app_files).error().message(),
            "data did not match any variant of untagged enum FileOrOverride");
}

TEST(Input, ValidateAppEnv) {
  AppEnvValues env;
  std::map<std::string, std::string> regions;
  // Makes 101 regions, one over the limit, and gives r7 a text one character over the length
  // limit, so a single entry breaks both rules.
  for (int i = 0; i < 101; ++i) regions["r" + std::to_string(i)] = i == 7 ? std::string(1025, 'x') : "v";
  env["DB"] = EnvOrOverride{regions};
  env["A"] = EnvOrOverride{std::string(1025, 'a')};
  Messages m;
  validate_app_env(env, "env", m);
  // Messages follow the names, A before DB, and within DB the count comes before the individual
  // regions, which are named by their full path.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], "Field `env.A` exceeds max length of 1024");
  EXPECT_EQ(m[1], "Field `env.DB` cannot contain more than 100 entries");
  EXPECT_EQ(m[2], "Field `env.DB.r7` exceeds max length of 1024");
}

}  // namespace
}  // namespace kelv::config

namespace kelv::config {
namespace {

using testing::app_with;
using testing::component_with;
using testing::Doc;
using testing::DocumentCase;
using testing::Loaded;

// The names in EnvType order. The reader lists them in its error message, so the order matters to
// the exact comparison.
constexpr const char* kEnvTypeList =
    "`Bool`, `S8`, `S16`, `S32`, `S64`, `U8`, `U16`, `U32`, `U64`, `F32`, `F64`, `Char`, `String`";
// The same names in ValueType order, with Bool at the end.
constexpr const char* kSecretTypeList =
    "`S8`, `S16`, `S32`, `S64`, `U8`, `U16`, `U32`, `U64`, `F32`, `F64`, `Char`, `String`, `Bool`";

// Meant for check functions of component cases that have an input table. They run only after the
// document has read, which is why the optionals are opened without a test; a wrong entry name
// throws from at().
const Env& env_entry(const Loaded& l, const std::string& name) {
  return l.component->input->env.at(name);
}
// The body is the right-hand side of the assignment, usually an inline table, so env(\"{ type = 3
// }\") yields a full component document with one entry E.
std::string env(const std::string& body) {
  return component_with("[input.env]\nE = " + body + "\n");
}
std::string secret(const std::string& body) {
  return component_with("[input.secrets]\nS = " + body + "\n");
}
// Writes its own head instead of using component_with, whose `build = {}` already defines the
// build table; TOML does not allow opening it again as [build].
std::string profile(const std::string& body) {
  return "name = \"c\"\nversion = \"1\"\n[build]\ndev = " + body + "\n";
}
// `trigger` has to stand before the [scaling] header, or it would belong to that table. Lines in
// `rest` land inside the table, where a key such as `eu` is read as the override for that region.
std::string scaling(const std::string& rest) {
  return app_with("trigger = []\n[scaling]\nregion = [\"eu\"]\n" + rest);
}
// Places the setting in an otherwise complete HTTP trigger, so a failure comes from the CORS value
// alone.
std::string cors(const std::string& body) {
  return app_with("[[trigger]]\ntype = \"http\"\npath = \"/a\"\nmethod = \"GET\"\ncors = " + body + "\n");
}
const OverrideScaling& override_for(const Loaded& l, const std::string& region) {
  return l.app->scaling->region_overrides.at(region);
}

// Value types, the input tables, build profiles, the application's tables with their per-region
// form, scaling overrides and CORS settings.
TEST(Input, ValueTypesProfilesOverridesAndCors) {
  // A row gives the description, the kind of document, its text, the failure message or an empty
  // string for success, and optionally a check. Where a value fails for its type, the message must
  // be the same whichever key comes first, as the two U8 rows with 300 show. The last row fills
  // the check with {} just to reach the syntax error flag behind it.
  const DocumentCase cases[] = {
      {"an env type outside the names lists them Bool first", Doc::Component, env("{ type = \"string\" }"),
       std::string("unknown variant `string`, expected one of ") + kEnvTypeList},
      {"a secret type outside the names lists them Bool last", Doc::Component, secret("{ type = \"string\" }"),
       std::string("unknown variant `string`, expected one of ") + kSecretTypeList},
      {"a type that is an integer", Doc::Component, env("{ type = 3 }"),
       "invalid type: integer `3`, expected string or map"},
      {"a type that is an empty table", Doc::Component, env("{ type = {} }"),
       "invalid value: map, expected map with a single key"},
      {"a one-key type table whose value is no empty table", Doc::Component, env("{ type = { S8 = 1 } }"),
       "invalid type: integer `1`, expected unit"},
      {"a one-key type table with an empty table", Doc::Component, env("{ type = { S8 = {} } }"), "",
       [](const Loaded& l) { EXPECT_EQ(env_entry(l, "E").value, EnvValue(EnvType::S8)); }},
      {"a secret type as a one-key table", Doc::Component, secret("{ type = { U64 = {} } }"), "",
       [](const Loaded& l) { EXPECT_EQ(l.component->input->secrets.at("S").type, ValueType::U64); }},
      {"U8 default 300, type first", Doc::Component, env("{ type = \"U8\", default = 300 }"),
       "invalid value: integer `300`, expected u8"},
      {"U8 default 300, default first", Doc::Component, env("{ default = 300, type = \"U8\" }"),
       "invalid value: integer `300`, expected u8"},
      {"U64 refuses -1", Doc::Component, env("{ type = \"U64\", default = -1 }"),
       "invalid value: integer `-1`, expected u64"},
      {"only a default", Doc::Component, env("{ default = 1 }"), "missing field `type`"},
      {"only a type", Doc::Component, env("{ type = \"U16\" }"), "",
       [](const Loaded& l) { EXPECT_EQ(env_entry(l, "E").value, EnvValue(EnvType::U16)); }},
      {"an integer default of a float type", Doc::Component, env("{ type = \"F32\", default = 2 }"), "",
       [](const Loaded& l) { EXPECT_EQ(env_entry(l, "E").value, EnvValue::with_default(EnvScalar(2.0f))); }},
      {"a float default of an integer type", Doc::Component, env("{ type = \"S32\", default = 2.5 }"),
       "invalid type: floating point `2.5`, expected i32"},
      {"a Char default of two characters", Doc::Component, env("{ type = \"Char\", default = \"ab\" }"),
       "invalid value: string \"ab\", expected a character"},
      {"a Char default of one two-byte character", Doc::Component, env("{ type = \"Char\", default = \"é\" }"), "",
       [](const Loaded& l) { EXPECT_EQ(env_entry(l, "E").value, EnvValue::with_default(EnvScalar(U'é'))); }},
      {"a date-time default is refused by name", Doc::Component,
       env("{ type = \"String\", default = 1979-05-27T07:32:00Z }"),
       "invalid type: datetime `1979-05-27T07:32:00Z`, expected a string"},
      {"a date-time env value fits neither form", Doc::App, app_with("trigger = []\n[env]\nAT = 1979-05-27\n"),
       "data did not match any variant of untagged enum EnvOrOverride"},
      {"a date-time region override is refused", Doc::App, scaling("eu = 1979-05-27T07:32:00Z\n"),
       "invalid type: datetime `1979-05-27T07:32:00Z`, expected struct OverrideScaling"},
      {"a date-time build profile is refused", Doc::Component, profile("07:32:00"),
       "invalid type: datetime `07:32:00`, expected struct BuildCommand"},
      {"a date-time file entry fits neither form", Doc::App, app_with("trigger = []\n[files]\ncfg = 1979-05-27\n"),
       "data did not match any variant of untagged enum FileOrOverride"},
      {"a date-time secret entry fits neither form", Doc::App,
       app_with("trigger = []\n[secrets]\nkey = 1979-05-27\n"),
       "data did not match any variant of untagged enum SecretOrOverride"},
      {"an input table without its three keys", Doc::Component, component_with("[input]\nother = 1\n"), "",
       [](const Loaded& l) { EXPECT_EQ(l.component->input, Input{}); }},
      {"a profile without build", Doc::Component, profile("{ wasm_path = \"a.wasm\" }"), "missing field `build`"},
      {"an envs value that is an integer", Doc::Component, profile("{ build = \"make\", envs = { A = 1 } }"),
       "invalid type: integer `1`, expected a string"},
      {"envs that is no table", Doc::Component, profile("{ build = \"make\", envs = 5 }"),
       "invalid type: integer `5`, expected a map"},
      {"a profile that is an integer", Doc::Component, profile("5"),
       "invalid type: integer `5`, expected struct BuildCommand"},
      {"a profile as an array of its three values", Doc::Component,
       profile("[\"make\", { B = \"2\", A = \"1\" }, \"out.wasm\"]"), "",
       [](const Loaded& l) {
         // Array values fill the record by position: build, envs, wasm_path. All three are
         // required in this form, although the table form may leave out the last two.
         const BuildCommand& dev = l.component->build.at("dev");
         EXPECT_EQ(dev.build, "make");
         // The text gives B before A; the map hands them out sorted, so A is first.
         EXPECT_EQ(dev.envs->begin()->first, "A");
         EXPECT_EQ(dev.wasm_path, "out.wasm");
       }},
      {"a profile array with fewer values", Doc::Component, profile("[\"make\", {}]"),
       "invalid length 2, expected struct BuildCommand with 3 elements"},
      {"a profile array with more values", Doc::Component, profile("[\"make\", {}, \"a\", \"b\"]"),
       "invalid length 4, expected 3 elements in sequence"},
      {"an env value that is an integer", Doc::App, app_with("trigger = []\n[env]\nPORT = 8080\n"),
       "data did not match any variant of untagged enum EnvOrOverride"},
      {"env values: one for all, one per region", Doc::App,
       app_with("trigger = []\n[env]\nPORT = \"8080\"\nDB = { us = \"db-us\", eu = \"db-eu\" }\n"), "",
       [](const Loaded& l) {
         EXPECT_EQ(*l.app->env->at("PORT").single(), "8080");
         const auto& regions = *l.app->env->at("DB").per_region();
         // Stops the check before begin() is dereferenced on a map that might be empty.
         ASSERT_EQ(regions.size(), 2u);
         EXPECT_EQ(regions.begin()->first, "eu");
       }},
      {"a file entry holding input_path and a region table", Doc::App,
       app_with("trigger = []\n[files.cfg]\ninput_path = \"./cfg\"\neu = { input_path = \"./eu\" }\n"), "",
       [](const Loaded& l) { EXPECT_EQ(l.app->files->at("cfg").single()->input_path, "./cfg"); }},
      {"an empty file entry is an override without regions", Doc::App, app_with("trigger = []\n[files]\ncfg = {}\n"),
       "", [](const Loaded& l) { EXPECT_TRUE(l.app->files->at("cfg").per_region()->empty()); }},
      {"a secret entry as an array of its two values", Doc::App,
       app_with("trigger = []\n[secrets]\nkey = [\"store\", \"id\"]\n"), "",
       [](const Loaded& l) { EXPECT_EQ(*l.app->secrets->at("key").single(), (app::Secret{"store", "id"})); }},
      {"a secret entry array with one value fits neither form", Doc::App,
       app_with("trigger = []\n[secrets]\nkey = [\"store\"]\n"),
       "data did not match any variant of untagged enum SecretOrOverride"},
      {"a scaling key holding an integer", Doc::App, scaling("eu = 5\n"),
       "invalid type: integer `5`, expected struct OverrideScaling"},
      {"an override's max-parallel as text", Doc::App, scaling("eu = { max-parallel = \"4\" }\n"),
       "invalid type: string \"4\", expected i64"},
      {"an override's max-memory as integer", Doc::App, scaling("eu = { max-memory = 512 }\n"),
       "invalid type: integer `512`, expected a string"},
      {"an override as an array of four values", Doc::App, scaling("eu = [4, \"512Mi\", 2, \"30s\"]\n"), "",
       [](const Loaded& l) { EXPECT_EQ(override_for(l, "eu"), (OverrideScaling{4, "512Mi", 2, "30s"})); }},
      {"an override array with leading values only", Doc::App, scaling("eu = [4]\nus = []\n"), "",
       [](const Loaded& l) {
         // Overrides differ from profiles and CORS here: a short array is accepted and the fields
         // without a value stay unset. [4] fills just the first field, and an empty array equals a
         // default override. More than four values are still refused.
         EXPECT_EQ(override_for(l, "eu"), (OverrideScaling{4, std::nullopt, std::nullopt, std::nullopt}));
         EXPECT_EQ(override_for(l, "us"), OverrideScaling{});
       }},
      {"an override array with a fifth value", Doc::App, scaling("eu = [1, \"m\", 2, \"t\", 5]\n"),
       "invalid length 5, expected 4 elements in sequence"},
      {"cors allow_origin as a text", Doc::App, cors("{ allow_origin = \"*\", allow_headers = [] }"),
       "invalid type: string \"*\", expected a sequence"},
      {"cors without allow_origin", Doc::App, cors("{ allow_headers = [] }"), "missing field `allow_origin`"},
      {"cors without both keys names allow_origin", Doc::App, cors("{ other = 1 }"), "missing field `allow_origin`"},
      {"cors as an array of two lists", Doc::App, cors("[[\"*\"], [\"x-a\", \"x-b\"]]"), "",
       [](const Loaded& l) {
         // The first inner list goes to the first field of the record and the second to the next,
         // so swapping the lists would change the meaning without an error.
         EXPECT_EQ(l.app->triggers.at(0).get_if<Http>()->cors, (CorsTrigger{{"*"}, {"x-a", "x-b"}}));
       }},
      {"cors array with one list", Doc::App, cors("[[\"*\"]]"),
       "invalid length 1, expected struct CorsTrigger with 2 elements"},
      {"cors array with three lists", Doc::App, cors("[[], [], []]"), "invalid length 3, expected 2 elements in sequence"},
      {"cors that is an integer", Doc::App, cors("5"), "invalid type: integer `5`, expected struct CorsTrigger"},
      {"named tables come out sorted", Doc::Component,
       "name = \"c\"\nversion = \"1\"\n[build.prod]\nbuild = \"b\"\n[build.dev]\nbuild = \"a\"\n", "",
       [](const Loaded& l) { EXPECT_EQ(l.component->build.begin()->first, "dev"); }},
      {"not TOML: a key given twice in an env entry", Doc::Component,
       env("{ type = \"U8\", type = \"U16\" }"), "", {}, true},
  };
  // The first row with a failed assertion inside the runner ends the table, so later rows are not
  // tested until it is mended. Without a python3 that has tomllib, no row is tested and the test
  // fails.
  testing::run_document_cases(cases);
}

// One entry of each kind: environment values, secrets and files of both definitions, and build
// profiles.
TEST(Input, EntryForms) {
  // Concentrates on the boundaries of each entry kind: the last accepted and the first refused
  // number, required keys left out and extra keys skipped. It also keeps the two kinds of secret
  // apart: a component's secret states a type, an application's names a store and an id, and
  // neither reads as the other.
  const DocumentCase cases[] = {
      {"only a String type", Doc::Component, env("{ type = \"String\" }"), "",
       [](const Loaded& l) {
         // The outer parentheses are needed because the macro would otherwise split its argument
         // at the comma inside the braces.
         EXPECT_EQ(env_entry(l, "E"), (Env{EnvValue(EnvType::String), false}));
       }},
      {"type names are compared exactly", Doc::Component, env("{ type = \"u8\" }"),
       std::string("unknown variant `u8`, expected one of ") + kEnvTypeList},
      {"an env entry that is a plain text", Doc::Component, env("\"String\""),
       "invalid type: string \"String\", expected struct Env"},
      {"U8 takes 255", Doc::Component, env("{ type = \"U8\", default = 255 }"), "",
       [](const Loaded& l) {
         // The exact integer type matters: the expected value has to hold the U8 alternative,
         // which a plain int would not select. 255 is the top of the range, and the next row
         // refuses 256.
         EXPECT_EQ(env_entry(l, "E").value, EnvValue::with_default(EnvScalar(std::uint8_t{255})));
       }},
      {"U8 refuses 256", Doc::Component, env("{ type = \"U8\", default = 256 }"),
       "invalid value: integer `256`, expected u8"},
      {"U8 refuses -1", Doc::Component, env("{ type = \"U8\", default = -1 }"),
       "invalid value: integer `-1`, expected u8"},
      {"S8 takes -128", Doc::Component, env("{ type = \"S8\", default = -128 }"), "",
       [](const Loaded& l) {
         // The lowest value of the type; its counterpart below shows -129 being refused.
         EXPECT_EQ(env_entry(l, "E").value, EnvValue::with_default(EnvScalar(std::int8_t{-128})));
       }},
      {"S8 refuses -129", Doc::Component, env("{ type = \"S8\", default = -129 }"),
       "invalid value: integer `-129`, expected i8"},
      {"S32 refuses 1.0", Doc::Component, env("{ type = \"S32\", default = 1.0 }"),
       "invalid type: floating point `1.0`, expected i32"},
      {"Bool refuses a text", Doc::Component, env("{ type = \"Bool\", default = \"true\" }"),
       "invalid type: string \"true\", expected a boolean"},
      {"Bool takes true", Doc::Component, env("{ type = \"Bool\", default = true, optional = true }"), "",
       [](const Loaded& l) { EXPECT_EQ(env_entry(l, "E"), (Env{EnvValue::with_default(EnvScalar(true)), true})); }},
      {"optional as a text", Doc::Component, env("{ type = \"Bool\", optional = \"yes\" }"),
       "invalid type: string \"yes\", expected a boolean"},
      {"an extra key is skipped", Doc::Component, env("{ type = \"S64\", note = [1, 2] }"), ""},
      {"only optional", Doc::Component, env("{ optional = true }"), "missing field `type`"},
      {"a String type table", Doc::Component, env("{ type = { String = {} }, default = \"x\" }"), "",
       [](const Loaded& l) { EXPECT_EQ(env_entry(l, "E").value, EnvValue::with_default(EnvScalar("x"))); }},
      {"a type table with two keys", Doc::Component, env("{ type = { String = {}, Bool = {} } }"),
       "invalid value: map, expected map with a single key"},
      {"a type table with an unknown name", Doc::Component, env("{ type = { Str = {} } }"),
       std::string("unknown variant `Str`, expected one of ") + kEnvTypeList},
      {"a type that is a date-time", Doc::Component, env("{ type = 1979-05-27 }"),
       "invalid type: datetime `1979-05-27`, expected string or map"},
      {"a Bool secret", Doc::Component, secret("{ type = \"Bool\" }"), "",
       [](const Loaded& l) { EXPECT_EQ(l.component->input->secrets.at("S").type, ValueType::Bool); }},
      {"an empty secret", Doc::Component, secret("{}"), "missing field `type`"},
      {"a component secret written like an application's", Doc::Component,
       secret("{ secret_store_id = \"s\", id = \"i\" }"), "missing field `type`"},
      {"a file with an extra key", Doc::Component,
       component_with("[input.files]\ncfg = { output_path = \"/c\", mode = 1 }\n"), "",
       [](const Loaded& l) { EXPECT_EQ(l.component->input->files.at("cfg").output_path, "/c"); }},
      {"a profile with only build", Doc::Component, profile("{ build = \"make\" }"), "",
       [](const Loaded& l) { EXPECT_EQ(l.component->build.at("dev"), (BuildCommand{"make", std::nullopt, std::nullopt})); }},
      {"a profile array of one text", Doc::Component, profile("[\"make\"]"),
       "invalid length 1, expected struct BuildCommand with 3 elements"},
      {"an application secret with both keys", Doc::App,
       app_with("trigger = []\n[secrets.key]\nsecret_store_id = \"s\"\nid = \"i\"\n"), "",
       [](const Loaded& l) { EXPECT_EQ(*l.app->secrets->at("key").single(), (app::Secret{"s", "i"})); }},
      {"an application secret with only id", Doc::App, app_with("trigger = []\n[secrets.key]\nid = \"i\"\n"),
       "data did not match any variant of untagged enum SecretOrOverride"},
      {"an application secret holding type", Doc::App, app_with("trigger = []\n[secrets.key]\ntype = \"String\"\n"),
       "data did not match any variant of untagged enum SecretOrOverride"},
      {"an application file as an array of one text", Doc::App,
       app_with("trigger = []\n[files]\ncfg = [\"./cfg\"]\n"), "",
       [](const Loaded& l) { EXPECT_EQ(l.app->files->at("cfg").single()->input_path, "./cfg"); }},
      {"not TOML: an inline table left open", Doc::Component, env("{ type = \"U8\""), "", {}, true},
  };
  testing::run_document_cases(cases);
}

}  // namespace
}  // namespace kelv::config
