#include <gtest/gtest.h>

#include "kelv-file/wasi_target.h"

namespace kelv::file {
namespace {

struct Case {
  std::vector<std::string> exports;
  std::string expected;  // triple text, or the failing export name after "!"
};

TEST(WasiTarget, FromExports) {
  const Case cases[] = {
      {{}, "wasm32-wasi"},
      {{"memory", "cabi_realloc"}, "wasm32-wasi"},
      {{"_start"}, "wasm32-wasip1-wasm"},
      {{"wasi:cli/run@0.2.0"}, "wasm32-wasip2-wasm"},
      {{"wasi:http/incoming-handler@0.2.3"}, "wasm32-wasip2-wasm"},
      {{"_start", "wasi:cli/run@0.2.0"}, "wasm32-wasip2-wasm"},
      {{"wasi:cli/run@0.2.0", "wasi:cli/run@0.1.0"}, "wasm32-wasip2-wasm"},
      {{"wasi:cli/run@0.2.0", "wasi:cli/run@0.3.0"}, "!wasi:cli/run@0.3.0"},
      {{"wasi:cli/run@0.3.0", "wasi:cli/run@0.2.0"}, "!wasi:cli/run@0.3.0"},
      {{"wasi:cli/run"}, "wasm32-wasi"},
      {{"example:pkg/iface@0.3.0"}, "wasm32-wasi"},
      {{"_start", "wasi:cli/run@0.1.0"}, "wasm32-wasip1-wasm"},
      {{"wasi:cli/run@0.1.0"}, "wasm32-wasip1-wasm"},
      {{"wasi:cli/runner@0.2.0"}, "wasm32-wasip2-wasm"},
      {{"wasi:cli@0.2.0"}, "wasm32-wasi"},
      {{"wasi:cli/run@0.2.0", "_start"}, "wasm32-wasip2-wasm"},
  };
  for (const auto& c : cases) {
    auto r = wasi_target_from_exports(c.exports);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.expected;
      EXPECT_EQ(r.error().code(), KelvFileErrorCode::UnMappedWasiVersion);
      EXPECT_EQ(r.error().display(),
                "Kelv application exports version `" + c.expected.substr(1) + "` witch its not supported.");
    } else {
      ASSERT_TRUE(r.has_value()) << c.expected;
      EXPECT_EQ(r->to_string(), c.expected);
    }
  }
}

}  // namespace
}  // namespace kelv::file
