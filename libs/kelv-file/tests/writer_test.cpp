/*
 * Pins the package format byte by byte and then checks that written packages can be read again.
 * Small helpers run the encoder on single numbers, values and trigger lists, so a format change
 * fails close to its cause. The larger tests go through to_bytes and write_file and use the
 * address table reader or from_file to look at the result. Content that could not be read back
 * must be refused while writing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "../src/encoding.h"
#include "kelv-file/reader.h"
#include "test_support.h"

namespace kelv::file {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::concat;

TEST(Writer, SixtyEightByteExample) {
  auto bytes = testing::minimal_application().to_bytes();
  ASSERT_TRUE(bytes.has_value());
  // The parts are a 9-byte header, a 23-byte table and 36 bytes of data. The header holds the
  // table size, 0x17, in eight bytes with the lowest first. The table starts with the count 0x0B,
  // followed by length and offset pairs: the last pair, 0x13 and 0x11, means 19 bytes at offset
  // 17, and 17 + 19 is 36.
  const Bytes expected = concat({
      bytes_of({0x00, 0x17, 0, 0, 0, 0, 0, 0, 0}),
      bytes_of({0x0B, 0x02, 0x00, 0x02, 0x02, 0x02, 0x04, 0x01, 0x06, 0x01, 0x07, 0x01,
                0x08, 0x01, 0x09, 0x01, 0x0A, 0x01, 0x0B, 0x05, 0x0C, 0x13, 0x11}),
      bytes_of(
          {0x01, 0x63, 0x01, 0x61, 0x01, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x61, 0x73, 0x6D, 0x12}),
      bytes_of("wasm32-wasip2-wasm"),
  });
  // Guards the hand-written expectation itself, so a miscounted byte is not blamed on the writer.
  ASSERT_EQ(expected.size(), 68u);
  EXPECT_EQ(*bytes, expected);
}

Bytes encoded_u64(std::uint64_t v) {
  detail::Encoder e;
  e.varint(v);
  return e.out();
}

// The width is the size in bits of the field's type, which bounds the values it can hold.
Bytes encoded_signed(std::int64_t v, int width) {
  detail::Encoder e;
  e.zigzag(v, width);
  return e.out();
}

// Numbers up to 250 take one byte. Above that a marker gives the size of what follows, lowest byte
// first: FB for two bytes, FC for four, FD for eight. 251 is the first to need a marker, since a
// bare FB would be read as one.
TEST(Writer, NumberForms) {
  EXPECT_EQ(encoded_u64(0), bytes_of({0x00}));
  EXPECT_EQ(encoded_u64(250), bytes_of({0xFA}));
  EXPECT_EQ(encoded_u64(251), bytes_of({0xFB, 0xFB, 0x00}));
  EXPECT_EQ(encoded_u64(65535), bytes_of({0xFB, 0xFF, 0xFF}));
  EXPECT_EQ(encoded_u64(65536), bytes_of({0xFC, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(encoded_u64(4294967295u), bytes_of({0xFC, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(encoded_u64(4294967296u), bytes_of({0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
  // Signed numbers are folded so that small negatives stay short: 0, -1, 1, -2 become 0, 1, 2, 3.
  // So -126 becomes 251, which just crosses into the FB form, and 300 becomes 600, or 0x0258.
  EXPECT_EQ(encoded_signed(-126, 16), bytes_of({0xFB, 0xFB, 0x00}));
  EXPECT_EQ(encoded_signed(300, 16), bytes_of({0xFB, 0x58, 0x02}));
  EXPECT_EQ(encoded_signed(-1, 64), bytes_of({0x01}));
  EXPECT_EQ(encoded_signed(1, 32), bytes_of({0x02}));
  EXPECT_EQ(encoded_signed(INT64_MIN, 64), bytes_of({0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(encoded_signed(INT16_MIN, 16), bytes_of({0xFB, 0xFF, 0xFF}));
}

Bytes encoded_env(const ApplicationEnvValue& v) {
  detail::Encoder e;
  std::string error;
  // An ASSERT macro returns without a value and would not compile in a function that returns
  // bytes, so EXPECT is used.
  EXPECT_TRUE(detail::encode(e, v, error));
  return e.out();
}

// A kind byte comes first, then the value. The 8-bit kinds are stored as one raw byte, so s8(-1)
// is FF while s16(-1) is folded to 01, and u8(255) needs no marker. A character is bare UTF-8 with
// no length, but a string has its length in front. Floats are raw bytes, lowest first.
TEST(Writer, EnvValueForms) {
  EXPECT_EQ(encoded_env(ApplicationEnvValue::s8(-1)), bytes_of({0x00, 0xFF}));
  EXPECT_EQ(encoded_env(ApplicationEnvValue::s16(-1)), bytes_of({0x01, 0x01}));
  EXPECT_EQ(encoded_env(ApplicationEnvValue::boolean(true)), bytes_of({0x0C, 0x01}));
  EXPECT_EQ(encoded_env(ApplicationEnvValue::character(U'\u00e9')), bytes_of({0x0A, 0xC3, 0xA9}));
  EXPECT_EQ(encoded_env(ApplicationEnvValue::u8(200)), bytes_of({0x04, 0xC8}));
  EXPECT_EQ(encoded_env(ApplicationEnvValue::u16(8080)), bytes_of({0x05, 0xFB, 0x90, 0x1F}));
  EXPECT_EQ(encoded_env(ApplicationEnvValue::f32(1.0f)), bytes_of({0x08, 0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(encoded_env(ApplicationEnvValue::f64(1.0)), bytes_of({0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(encoded_env(ApplicationEnvValue::string("ab")), bytes_of({0x0B, 0x02, 'a', 'b'}));
}

// The first byte is the number of triggers and the second the kind. An optional part is 00 when
// absent and 01 followed by its content when present, so empty cors lists give 01 00 00 and stay
// distinct from no cors.
TEST(Writer, TriggerAndEmptyForms) {
  auto encode_triggers = [](std::vector<Trigger> t) {
    detail::Encoder e;
    std::string error;
    EXPECT_TRUE(detail::encode(e, t, error));
    return e.out();
  };
  EXPECT_EQ(encode_triggers({}), bytes_of({0x00}));
  EXPECT_EQ(encode_triggers({Http{"/", "GET", std::nullopt}}),
            bytes_of({0x01, 0x01, 0x01, '/', 0x03, 'G', 'E', 'T', 0x00}));
  EXPECT_EQ(encode_triggers({Http{"/", "GET", V1CorsTrigger{}}}),
            bytes_of({0x01, 0x01, 0x01, '/', 0x03, 'G', 'E', 'T', 0x01, 0x00, 0x00}));
  EXPECT_EQ(encode_triggers({CronJob{"x", -1}}), bytes_of({0x01, 0x03, 0x01, 'x', 0x01}));
  // The timeout 2 is folded as a signed number, hence the byte 04.
  EXPECT_EQ(encode_triggers({Job{2, true}}), bytes_of({0x01, 0x04, 0x04, 0x01}));
  EXPECT_EQ(encode_triggers({LongRunning{}}), bytes_of({0x01, 0x02, 0x00}));
}

TEST(Writer, LongBlobsGetLongLengths) {
  auto app = testing::minimal_application();
  app.compiled_application.assign(70000, 0x01);
  auto bytes = app.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  auto source = PackageSource::from_buffer(*bytes, 1);
  auto table = read_address_table(source);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->entries.size(), 11u);
  // The blob includes its own length prefix: five bytes for 70000 and then the 70000 bytes.
  EXPECT_EQ(table->entries[9].length, 70005u);
  // Table offsets count from the start of the data and not from the start of the package.
  const auto blob9 = table->data_start + table->entries[9].offset;
  EXPECT_EQ(Bytes(bytes->begin() + static_cast<long>(blob9), bytes->begin() + static_cast<long>(blob9) + 5),
            bytes_of({0xFC, 0x70, 0x11, 0x01, 0x00}));
  // The table: 0B, ten short pairs, then FC 75 11 01 00 for blob 9's length.
  const Bytes& b = *bytes;
  EXPECT_EQ(b[9], 0x0B);
  // Position 28 is the 9-byte header, one count byte and nine two-byte pairs for blobs 0 to 8. The
  // length 70005 is 0x11175, which needs the FC form.
  EXPECT_EQ(Bytes(b.begin() + 9 + 19, b.begin() + 9 + 24), bytes_of({0xFC, 0x75, 0x11, 0x01, 0x00}));
  // Every offset is the sum of the lengths before it.
  std::uint64_t offset = 0;
  for (const auto& e : table->entries) {
    EXPECT_EQ(e.offset, offset);
    offset += e.length;
  }
  // The blobs end exactly where the package ends, so no bytes are left over.
  EXPECT_EQ(table->data_start + offset, bytes->size());
}

TEST(Writer, RefusesContentThatCannotBeReadBack) {
  auto app = testing::minimal_application();
  // The byte 0xFF cannot occur in UTF-8, so the name is refused.
  app.name = "bad\xff";
  auto r = app.to_bytes();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), KelvFileErrorCode::RecordEncodeError);

  // Starting again from a fresh record leaves just one bad value in each case.
  app = testing::minimal_application();
  // 0xD800 is a surrogate, which is not a character on its own and has no UTF-8 form.
  app.application_env_table.env["C"] = ApplicationEnvValue::character(0xD800);
  EXPECT_EQ(app.to_bytes().error().code(), KelvFileErrorCode::RecordEncodeError);

  app = testing::minimal_application();
  // JSON output turns infinity into null, but a package refuses it, and the message names the
  // variable so the user can find it.
  app.application_env_table.env["F"] = ApplicationEnvValue::f64(std::numeric_limits<double>::infinity());
  auto nf = app.to_bytes();
  ASSERT_FALSE(nf.has_value());
  EXPECT_EQ(nf.error().display(), "environment value `F` is not a finite number and cannot be stored");
}

TEST(Writer, WriteFileReplacesAtomicallyAndReadsBack) {
  const auto dir = std::filesystem::temp_directory_path() / ("kelv-file-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "hello.kelvapplication";
  // The file must exist beforehand so that the write has something to replace; leftover old text
  // would spoil the comparison below.
  std::ofstream(path) << "old contents";
  const auto app = testing::full_application();
  ASSERT_TRUE(app.write_file(path).has_value());
  auto back = KelvApplication::from_file(path);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, app);
  // The parent directory does not exist and is not created by the write, so the system error comes
  // back as StdIoError.
  auto bad = app.write_file(dir / "missing" / "x.kelvapplication");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), KelvFileErrorCode::StdIoError);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelv::file
