// Shared fixtures of the package tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelv-file/records.h"

namespace kelv::file::testing {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that tests can list hex numbers and characters together. The cast keeps the low
// eight bits, so a value outside 0 to 255 wraps silently: 256 would become 0.
inline Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Copies the characters alone, with no length and no terminator. Expected data must supply the
// length byte itself, such as 0x12 for the 18 characters of wasm32-wasip2-wasm.
inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The smallest package: the record of the 68-byte example.
inline KelvApplication minimal_application() {
  // Fields not set below keep their defaults. The JSON and writer tests compare this record's
  // exact output, so changing a value here breaks both.
  KelvApplication app;
  app.correlation_id = "c";
  app.name = "a";
  app.application_version = "1";
  app.compiled_application = {0x00, 0x61, 0x73, 0x6D};
  app.target_wasi_version = TargetTriple::wasip2();
  return app;
}

// A package that uses every kind of every record.
inline KelvApplication full_application() {
  KelvApplication app = minimal_application();
  app.correlation_id = "pipeline-7";
  app.name = "hello";
  app.application_version = "1.2.3";
  auto& env = app.application_env_table.env;
  env["A_S8"] = ApplicationEnvValue::s8(-128);
  env["A_S16"] = ApplicationEnvValue::s16(-300);
  // The literal 2147483648 does not fit a 32-bit int, so the lowest value is reached by
  // subtraction.
  env["A_S32"] = ApplicationEnvValue::s32(-2147483647 - 1);
  env["A_S64"] = ApplicationEnvValue::s64(INT64_MIN);
  env["B_U8"] = ApplicationEnvValue::u8(255);
  env["B_U16"] = ApplicationEnvValue::u16(65535);
  env["B_U32"] = ApplicationEnvValue::u32(4294967295u);
  env["B_U64"] = ApplicationEnvValue::u64(UINT64_MAX);
  env["C_F32"] = ApplicationEnvValue::f32(0.1f);
  // Floats here must be finite, because the writer refuses infinity and the write would fail.
  env["C_F64"] = ApplicationEnvValue::f64(-2.5e300);
  env["D_CHAR"] = ApplicationEnvValue::character(U'\U0001F600');
  env["D_STRING"] = ApplicationEnvValue::string("h\u00e9llo \"w\"");
  env["E_BOOL"] = ApplicationEnvValue::boolean(true);
  app.capabilities = V1Capabilities{{"https://api.example.com/*", "http://localhost:8080"}};
  app.triggers = {
      GraphQl{"/graphql", "type Query { a: Int }"},
      Http{"/hello", "GET", std::nullopt},
      Http{"/cors", "POST", V1CorsTrigger{{"*"}, {"x-a", "x-b"}}},
      LongRunning{std::nullopt},
      LongRunning{std::string("worker.example")},
      CronJob{"0 * * * *", 30},
      Job{-5, true},
  };
  app.scaling = V1Scaling{10, std::string("128"), std::nullopt, std::string("30")};
  app.regions = {"eu", "us-east-1"};
  // This value varies by machine, so the record suits round trips and not comparison with fixed
  // bytes.
  app.target_triple = TargetTriple::host();
  // With 300 bytes the length exceeds 250 and no longer fits the one-byte number form; it is
  // stored as FB 2C 01.
  app.compiled_application.assign(300, 0xAB);
  app.target_wasi_version = TargetTriple::wasip1();
  return app;
}

}  // namespace kelv::file::testing
