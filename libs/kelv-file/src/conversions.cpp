// The conversions from the project-file records of kelv-config into the package records.
#include "kelv-config/input.h"
#include "kelv-config/trigger.h"
#include "kelv-file/records.h"

namespace kelv::file {

// Visits the variant held by each input and rebuilds it through the factory for the same C++ type,
// so an int32 value 5 becomes S32(5). The table is taken by value, so the caller's map is not
// touched.
EnvMap ApplicationEnvTable::from_env_table(std::map<std::string, kelv::config::Env> table) {
  EnvMap out;
  for (auto& [name, entry] : table) {
    const auto& value = entry.value.default_value();
    if (!value) continue;
    // Project inputs order their kinds Bool first; every conversion goes by name, never by index.
    ApplicationEnvValue converted = std::visit(
        [](auto v) -> ApplicationEnvValue {
          using V = decltype(v);
          // The type tests are exact, so their order does not matter. The last branch takes what
          // is left, which must convert to std::string; a new kind without its own branch would
          // otherwise fail to compile.
          if constexpr (std::is_same_v<V, bool>)
            return ApplicationEnvValue::boolean(v);
          else if constexpr (std::is_same_v<V, std::int8_t>)
            return ApplicationEnvValue::s8(v);
          else if constexpr (std::is_same_v<V, std::int16_t>)
            return ApplicationEnvValue::s16(v);
          else if constexpr (std::is_same_v<V, std::int32_t>)
            return ApplicationEnvValue::s32(v);
          else if constexpr (std::is_same_v<V, std::int64_t>)
            return ApplicationEnvValue::s64(v);
          else if constexpr (std::is_same_v<V, std::uint8_t>)
            return ApplicationEnvValue::u8(v);
          else if constexpr (std::is_same_v<V, std::uint16_t>)
            return ApplicationEnvValue::u16(v);
          else if constexpr (std::is_same_v<V, std::uint32_t>)
            return ApplicationEnvValue::u32(v);
          else if constexpr (std::is_same_v<V, std::uint64_t>)
            return ApplicationEnvValue::u64(v);
          else if constexpr (std::is_same_v<V, float>)
            return ApplicationEnvValue::f32(v);
          else if constexpr (std::is_same_v<V, double>)
            return ApplicationEnvValue::f64(v);
          else if constexpr (std::is_same_v<V, char32_t>)
            return ApplicationEnvValue::character(v);
          else
            return ApplicationEnvValue::string(std::move(v));
        },
        *value);
    // Names are unique in the source map, so emplace never meets an existing key.
    out.emplace(name, std::move(converted));
  }
  return out;
}

// Both lists have the same type and are matched by position, so reordering the members of
// V1CorsTrigger would swap them without a compile error.
V1CorsTrigger V1CorsTrigger::from_cors_trigger(const kelv::config::CorsTrigger& cors) {
  return V1CorsTrigger{cors.allow_origin, cors.allow_headers};
}

}  // namespace kelv::file
