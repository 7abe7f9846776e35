/*
 * Checks that a module precompiled into an artefact loads back runnable with its original binary
 * intact, and that a damaged or foreign artefact is refused with an error naming the cause. The
 * tests share the bytes built by sample(). The refusal tests patch the artefact at fixed offsets
 * and so depend on its layout: a 32-byte head, an 8-byte checksum at offset 32, then the rest. A
 * change of layout has to be followed here.
 */
#include "wasm/artefact.h"

#include <gtest/gtest.h>

#include <cstring>

#include "wasm/binary_reader.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

std::vector<std::uint8_t> sample() {
  auto bytes = test_support::wat(R"((module (func (export "answer") (result i32) (i32.const 42))))");
  // A custom section that must stay readable through the artefact.
  const std::uint8_t data[] = {'k', 'e', 'l', 'v'};
  auto with = append_custom_section(bytes, "kelv-config", data);
  // If the append fails the bare module is returned, and the round-trip test then stops at its
  // check for the custom section.
  return with ? *with : bytes;
}

TEST(Artefact, RoundTripKeepsTheBinaryAndRuns) {
  const auto wasm = sample();
  auto art = precompile_artefact(wasm);
  ASSERT_TRUE(art.has_value()) << art.error().display();
  EXPECT_TRUE(is_artefact(*art));
  auto loaded = load_artefact(*art);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->kind, ArtefactKind::Module);
  EXPECT_EQ(loaded->original, wasm);
  auto custom = find_custom_section(loaded->original, "kelv-config");
  ASSERT_TRUE(custom.has_value() && custom->has_value());
  Store store;
  auto inst = instantiate(store, loaded->module, {});
  ASSERT_TRUE(inst.has_value());
  auto r = call(store, (*inst)->export_func("answer"), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.values[0].as_i32(), 42u);
  // A plain binary loads too.
  EXPECT_TRUE(load_artefact(wasm).has_value());
}

TEST(Artefact, RefusesOtherVersionsSettingsAndDamage) {
  auto art = *precompile_artefact(sample());
  // Byte 8 lies in the checksummed head, yet its case expects the format message, so the loader
  // has to report the format ahead of the checksum. Byte 16 is expected to be caught by the sum
  // alone.
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    const char* message_part;
  } cases[] = {
      {"format", [](auto& b) { b[8] = 9; }, "format"},
      {"truncated", [](auto& b) { b.erase(b.end() - 5, b.end()); }, "truncated"},
      {"payload bit", [](auto& b) { b.back() ^= 1; }, "checksum"},
      {"settings", [](auto& b) { b[16] ^= 1; }, "checksum"},
      {"garbage", [](auto& b) { b.assign(20, 7); }, "neither"},
  };
  for (const auto& c : cases) {
    auto bytes = art;
    c.spoil(bytes);
    auto r = load_artefact(bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code(), ExecErrorCode::ArtefactError) << c.what;
    EXPECT_NE(r.error().display().find(c.message_part), std::string::npos) << c.what << ": " << r.error().display();
  }
}

TEST(Artefact, RefusesAnotherEngineVersionEvenWithAValidChecksum) {
  auto art = *precompile_artefact(sample());
  // Rewrite the version text and fix the checksum as a foreign engine would have written it.
  art[42] = 'X';
  auto fnv = [](const std::uint8_t* p, std::size_t n, std::uint64_t h) {
    for (std::size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 0x100000001b3ull;
    }
    return h;
  };
  std::uint8_t head[32];
  std::memcpy(head, art.data(), 32);
  std::uint64_t sum = fnv(head, 32, 0xcbf29ce484222325ull);
  // Continuing from the head's hash gives one sum over bytes 0 to 31 and 40 to the end, leaving
  // out the 8 bytes that store the sum itself.
  sum = fnv(art.data() + 40, art.size() - 40, sum);
  std::memcpy(art.data() + 32, &sum, 8);
  auto r = load_artefact(art);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("built by engine"), std::string::npos) << r.error().display();
}

}  // namespace
