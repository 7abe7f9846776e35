#include "kelv-config/input.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_util.h"

namespace kelv::config {
namespace {

using reader::Format;

Bytes payload(std::string_view json, std::initializer_list<std::uint8_t> header = {1, 0, 0, 0, 1}) {
  Bytes out(header);
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

reader::ReadResult<Env> toml_env(const std::string& t) {
  return reader::read_document<Env>(Format::Toml, t, read_env);
}

TEST(Input, TypeOrders) {
  EXPECT_EQ(static_cast<int>(EnvType::Bool), 0);
  EXPECT_EQ(static_cast<int>(ValueType::Bool), 12);
  EXPECT_EQ(to_value_type(EnvType::S8), ValueType::S8);
  EXPECT_EQ(to_value_type(EnvType::Bool), ValueType::Bool);
  EXPECT_EQ(to_env_type(ValueType::String), EnvType::String);
  EXPECT_FALSE(env_type_from_name("string"));
  EXPECT_FALSE(value_type_from_name("u8"));
}

TEST(Input, EnvEntries) {
  auto env = toml_env("type = \"U16\"\ndefault = 8080\n").value();
  EXPECT_EQ(env.value.type(), EnvType::U16);
  EXPECT_EQ(std::get<std::uint16_t>(*env.value.default_value()), 8080);
  EXPECT_FALSE(env.optional);
  auto json_env =
      reader::read_document<Env>(Format::Json, R"({"default":8080,"optional":true,"type":"U16"})", read_env).value();
  EXPECT_EQ(json_env.value, env.value);
  EXPECT_TRUE(json_env.optional);
  auto no_default = reader::read_document<Env>(Format::Json, R"({"type":"String","default":null})", read_env);
  EXPECT_FALSE(no_default->value.has_default());
  auto f = toml_env("type = \"F32\"\ndefault = 2\n").value();
  EXPECT_EQ(std::get<float>(*f.value.default_value()), 2.0f);
  auto c = toml_env("type = \"Char\"\ndefault = \"\xC3\xA9\"\n").value();
  EXPECT_EQ(std::get<char32_t>(*c.value.default_value()), U'\u00e9');
}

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
    EXPECT_NE(env.error().message().find(c.message), std::string::npos) << c.text << " -> " << env.error().message();
  }
}

TEST(Input, SecretsAndFilesHaveArrayForms) {
  auto secrets =
      reader::read_document<Secrets>(Format::Json, R"({"a":["U8"],"b":{"type":"String","x":1}})", read_secrets).value();
  EXPECT_EQ(secrets["a"].type, ValueType::U8);
  EXPECT_EQ(secrets["b"].type, ValueType::String);
  auto files =
      reader::read_document<Files>(Format::Json, R"({"f":["/out"],"f":{"output_path":"/later"}})", read_files).value();
  EXPECT_EQ(files["f"].output_path, "/later");  // the later entry of a repeated key wins
  EXPECT_FALSE((reader::read_document<Secrets>(Format::Json, R"({"a":{}})", read_secrets)));
  EXPECT_FALSE((reader::read_document<Files>(Format::Json, R"({"a":["/x","/y"]})", read_files)));
}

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
  values["PORT"] = Env{EnvValue::with_default(std::uint16_t{8080}), false};
  EXPECT_EQ(text(env_values_to_json(values).value()), R"({"PORT":{"type":"U16","default":8080,"optional":false}})");
  values["NAN"] = Env{EnvValue::with_default(std::nan("")), true};
  values["F"] = Env{EnvValue::with_default(0.1f), false};
  values["C"] = Env{EnvValue::with_default(U'\u00e9'), false};
  values["S"] = Env{EnvValue(EnvType::String), true};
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
  values["B"] = Env{EnvValue::with_default(std::uint64_t{18446744073709551615ull}), false};
  values["C"] = Env{EnvValue::with_default(1.25), true};
  values["D"] = Env{EnvValue::with_default(std::string("x\"y")), false};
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
  EXPECT_TRUE(read_files_section(payload("{}  \n")));
}

TEST(Input, EnvironmentVersionErrorPrintsALine) {
  ::testing::internal::CaptureStdout();
  auto env = read_env_section(payload("{}", {2, 0, 0, 0, 1}));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Value read [2, 0], value in constant [1, 0]\n");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().display(), "Unhandled version for the data type Environment");

  ::testing::internal::CaptureStdout();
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
  EXPECT_EQ(r.error().display(), "invalid value: integer `300`, expected u8 at line 1 column 31");
}

TEST(Input, SetFromText) {
  struct Case {
    EnvType type;
    std::string text;
    std::optional<std::string> result;  // display after success
    KelvConfigErrorCode code = KelvConfigErrorCode::ParseIntError;
    std::string message = {};
  };
  using C = KelvConfigErrorCode;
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
    v = EnvValue(c.type);
    auto r = v.set_from_text(c.text);
    if (c.result) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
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

TEST(Input, FailedSetKeepsEarlierDefaultAndClear) {
  EnvValue v(EnvType::U8);
  ASSERT_TRUE(v.set_from_text("5"));
  EXPECT_FALSE(v.set_from_text("x"));
  EXPECT_EQ(v.display(), "5");
  v.clear();
  EXPECT_FALSE(v.has_default());
  EXPECT_EQ(v.type(), EnvType::U8);
  EXPECT_EQ(v.display(), "None");
  EXPECT_EQ(EnvValue(EnvType::String).display(), "<None>");
}

TEST(Input, CheckMissingValues) {
  EnvValues values;
  values["B"] = Env{EnvValue(EnvType::U8), false};
  values["A"] = Env{EnvValue(EnvType::String), false};
  values["C"] = Env{EnvValue(EnvType::Bool), true};
  auto r = check_missing_values(values);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Missing enviroment value for A, B");
  ASSERT_TRUE(values["A"].value.set_from_text("x"));
  ASSERT_TRUE(values["B"].value.set_from_text("1"));
  EXPECT_TRUE(check_missing_values(values));
}

TEST(Input, ValidateInput) {
  Input input;
  for (int i = 0; i < 101; ++i) input.env["K" + std::to_string(i)] = Env{EnvValue(EnvType::U8), false};
  input.env["K0"] = Env{EnvValue::with_default(std::string(1025, 'x')), false};
  input.env["K1"] = Env{EnvValue::with_default(std::int32_t{5}), false};
  Messages m;
  input.validate("input", m);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "Field `input.env` cannot contain more than 100 entries");
  EXPECT_EQ(m[1], "Field `input.env.K0` exceeds max length of 1024");
  input.env.erase("K100");
  m.clear();
  input.validate("input", m);
  EXPECT_EQ(m.size(), 1u);
}

TEST(Input, AppValuesAreUntagged) {
  auto env = reader::read_document<AppEnvValues>(Format::Toml, "A = \"x\"\n[B]\neu = \"1\"\nus = \"2\"\n", read_app_env)
                 .value();
  EXPECT_EQ(*env["A"].single(), "x");
  ASSERT_TRUE(env["B"].per_region());
  EXPECT_EQ(env["B"].per_region()->at("us"), "2");
  auto bad = reader::read_document<AppEnvValues>(Format::Toml, "PORT = 8080\n", read_app_env);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "data did not match any variant of untagged enum EnvOrOverride");
  auto bad_region = reader::read_document<AppEnvValues>(Format::Toml, "[B]\neu = 1\n", read_app_env);
  EXPECT_FALSE(bad_region);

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
  auto bad_secret = reader::read_document<AppSecrets>(Format::Toml, "[s]\nid = \"i\"\n", read_app_secrets);
  EXPECT_EQ(bad_secret.error().message(), "data did not match any variant of untagged enum SecretOrOverride");

  auto files = reader::read_document<AppFiles>(Format::Toml, "f = [\"/in\"]\n", read_app_files).value();
  EXPECT_EQ(files["f"].single()->input_path, "/in");
  EXPECT_EQ(reader::read_document<AppFiles>(Format::Toml, "f = 1\n", read_app_files).error().message(),
            "data did not match any variant of untagged enum FileOrOverride");
}

TEST(Input, ValidateAppEnv) {
  AppEnvValues env;
  std::map<std::string, std::string> regions;
  for (int i = 0; i < 101; ++i) regions["r" + std::to_string(i)] = i == 7 ? std::string(1025, 'x') : "v";
  env["DB"] = EnvOrOverride{regions};
  env["A"] = EnvOrOverride{std::string(1025, 'a')};
  Messages m;
  validate_app_env(env, "env", m);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], "Field `env.A` exceeds max length of 1024");
  EXPECT_EQ(m[1], "Field `env.DB` cannot contain more than 100 entries");
  EXPECT_EQ(m[2], "Field `env.DB.r7` exceeds max length of 1024");
}

}  // namespace
}  // namespace kelv::config
