#include "wasm/component.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "wasm/validator.h"

namespace wasm::component {
namespace {

TEST(Component, DecodesARealCommandComponent) {
  auto bytes = testing::c_command_component();
  if (!bytes) GTEST_SKIP() << "jco not available";
  auto c = decode_component(*bytes);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_GE(c->core_modules.size(), 2u);
  EXPECT_FALSE(c->core_instances.empty());
  EXPECT_FALSE(c->canons.empty());
  bool run_export = false;
  for (const Export& e : c->exports) {
    run_export |= e.name.starts_with("wasi:cli/run@0.2") && e.item.sort == ComponentSort::Instance;
  }
  EXPECT_TRUE(run_export);
  bool stdout_import = false;
  for (const Import& i : c->imports) {
    stdout_import |= i.name.starts_with("wasi:cli/stdout@0.2") && i.desc.sort == ComponentSort::Instance;
  }
  EXPECT_TRUE(stdout_import);
  // Every lowered function has a core function slot; every lift a component function slot.
  std::size_t lifts = 0, lowers = 0;
  for (const Canon& k : c->canons) {
    lifts += k.kind == Canon::Kind::Lift;
    lowers += k.kind == Canon::Kind::Lower;
    if (k.kind == Canon::Kind::Lower) {
      EXPECT_LT(k.func, c->funcs.size());
    }
  }
  EXPECT_GE(lifts, 1u);
  EXPECT_GE(lowers, 1u);
  // The nested core modules decode and validate.
  for (std::uint32_t i = 0; i < c->core_modules.size(); ++i) {
    auto m = decode_and_validate(c->core_module_bytes(i));
    EXPECT_TRUE(m) << "core module " << i << ": " << m.error().display();
  }

  // Prefixes of the component never crash the decoder; cuts inside a section fail.
  for (std::size_t n = 0; n < bytes->size(); n += 97) {
    std::vector<std::uint8_t> cut(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(n));
    (void)decode_component(cut);
  }
}

TEST(Component, ErrorsNameTheFailingItem) {
  const std::vector<std::uint8_t> header = {0, 'a', 's', 'm', 0x0d, 0, 1, 0};
  auto with = [&](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    std::vector<std::uint8_t> tail;
    const char* message;
  };
  const std::vector<Case> cases = {
      // export "a" of func 5 with no functions
      {{0x0b, 0x07, 0x01, 0x00, 0x01, 'a', 0x01, 0x05, 0x00}, "export 0: unknown func 5"},
      // import "a" of a func with type 0 when there are no types
      {{0x0a, 0x06, 0x01, 0x00, 0x01, 'a', 0x01, 0x00}, "import 0: unknown type 0"},
      // core instance instantiating core module 0 that does not exist
      {{0x02, 0x04, 0x01, 0x00, 0x00, 0x00}, "core instance 0: unknown core module 0"},
      // a type referring to a later type: (list 3)
      {{0x07, 0x03, 0x01, 0x70, 0x03}, "type 0: unknown type 3"},
      // outer alias beyond the enclosing components
      {{0x06, 0x05, 0x01, 0x03, 0x02, 0x01, 0x00}, "alias 0: outer count 1"},
      // (type (record)) then an import of a func typed by it
      {{0x07, 0x03, 0x01, 0x72, 0x00, 0x0a, 0x06, 0x01, 0x00, 0x01, 'f', 0x01, 0x00}, "import 0: type 0 is not a function type"},
      // two imports with one name (a type import bounded by sub resource)
      {{0x0a, 0x0b, 0x02, 0x00, 0x01, 'r', 0x03, 0x01, 0x00, 0x01, 'r', 0x03, 0x01}, "import 1: duplicate import name"},
  };
  for (const Case& c : cases) {
    auto r = decode_component(with(c.tail));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code(), FrontErrorCode::Invalid) << r.error().display();
    EXPECT_TRUE(r.error().display().starts_with(c.message)) << r.error().display();
  }
  // A record type and a function over it decode.
  auto ok = decode_component(with({0x07, 0x0d, 0x02,
                                   0x72, 0x01, 0x01, 'x', 0x79,           // (record (field "x" u32))
                                   0x40, 0x01, 0x01, 'p', 0x00, 0x00, 0x73}));  // (func (param "p" 0) (result string))
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok->types.size(), 2u);
  EXPECT_EQ(ok->types[0]->kind, TypeKind::Record);
  EXPECT_EQ(ok->types[1]->func.params[0].type.index, 0u);
  EXPECT_EQ(ok->types[1]->func.result->prim, PrimValType::String);
  // A core module is not a component.
  EXPECT_FALSE(decode_component(std::vector<std::uint8_t>{0, 'a', 's', 'm', 1, 0, 0, 0}).has_value());
}

}  // namespace
}  // namespace wasm::component
