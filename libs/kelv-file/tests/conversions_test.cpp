/*
 * Checks how configuration values turn into package records. Environment entries are built with a
 * default of a given C++ type and must arrive under the matching package kind, while entries
 * without a default disappear. The CORS lists must come across unchanged.
 */
#include <gtest/gtest.h>

#include "kelv-config/input.h"
#include "kelv-config/trigger.h"
#include "kelv-file/records.h"

namespace kelv::file {
namespace {

using kelv::config::Env;
using kelv::config::EnvType;
using kelv::config::EnvValue;

// The value's own type is the only hint of its kind, which is why callers write
// std::uint16_t{8080}; a bare 8080 would be an int.
Env with(kelv::config::EnvScalar v) {
  return Env{EnvValue::with_default(std::move(v)), false};
}

TEST(FromEnvTable, EveryKindByNameAndValuelessEntriesDropped) {
  std::map<std::string, Env> table = {
      {"PORT", with(std::uint16_t{8080})},
      {"NAME", Env{EnvValue(EnvType::String), false}},
      {"FLAG", with(false)},
      {"S8", with(std::int8_t{-1})},
      {"S16", with(std::int16_t{-2})},
      {"S32", with(std::int32_t{-3})},
      {"S64", with(std::int64_t{-4})},
      {"U8", with(std::uint8_t{5})},
      {"U32", with(std::uint32_t{6})},
      {"U64", with(std::uint64_t{7})},
      {"F32", with(0.5f)},
      {"F64", with(2.0)},
      {"CH", with(char32_t{U'x'})},
      {"STR", with(std::string("text"))},
  };
  const EnvMap env = ApplicationEnvTable::from_env_table(table);
  // Fourteen entries go in and thirteen come out, since NAME declares a type but has no value.
  // FLAG stays: a default of false is still a value.
  EXPECT_EQ(env.size(), 13u);
  EXPECT_FALSE(env.contains("NAME"));
  EXPECT_EQ(env.at("PORT"), ApplicationEnvValue::u16(8080));
  EXPECT_EQ(env.at("FLAG"), ApplicationEnvValue::boolean(false));
  EXPECT_EQ(env.at("S8"), ApplicationEnvValue::s8(-1));
  EXPECT_EQ(env.at("S16"), ApplicationEnvValue::s16(-2));
  EXPECT_EQ(env.at("S32"), ApplicationEnvValue::s32(-3));
  EXPECT_EQ(env.at("S64"), ApplicationEnvValue::s64(-4));
  EXPECT_EQ(env.at("U8"), ApplicationEnvValue::u8(5));
  EXPECT_EQ(env.at("U32"), ApplicationEnvValue::u32(6));
  EXPECT_EQ(env.at("U64"), ApplicationEnvValue::u64(7));
  EXPECT_EQ(env.at("F32"), ApplicationEnvValue::f32(0.5f));
  EXPECT_EQ(env.at("F64"), ApplicationEnvValue::f64(2.0));
  EXPECT_EQ(env.at("CH"), ApplicationEnvValue::character(U'x'));
  EXPECT_EQ(env.at("STR"), ApplicationEnvValue::string("text"));
}

TEST(FromCorsTrigger, CopiesBothLists) {
  kelv::config::CorsTrigger cors{{"https://a", "https://b"}, {"x-h"}};
  EXPECT_EQ(V1CorsTrigger::from_cors_trigger(cors), (V1CorsTrigger{{"https://a", "https://b"}, {"x-h"}}));
  // An empty trigger must give empty lists too, equal to a default-constructed record.
  EXPECT_EQ(V1CorsTrigger::from_cors_trigger({}), V1CorsTrigger{});
}

}  // namespace
}  // namespace kelv::file
