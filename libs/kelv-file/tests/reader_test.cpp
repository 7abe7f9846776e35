/*
 * Tests reading a package from memory, from a file and from a positioned source. Valid images come
 * from the writer, and the rest are assembled by hand: `minimal_blobs` gives the encoded fields,
 * `laid_out` places them and builds their table, and `image` adds the header. This allows layouts
 * the writer does not produce, such as reordered blobs, false lengths and missing entries. The
 * malformed cases fix the error code for each stage, from the version byte to the single field.
 */
#include "kelv-file/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "test_support.h"

namespace kelv::file {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::concat;

// Builds a package image from a table and blobs written by hand.
Bytes image(const std::vector<AddressTableEntry>& entries, const Bytes& data, int version = 0) {
  // The entry count is written as a single byte, so the helper suits tables of at most 250
  // entries; higher byte values act as tags for longer numbers.
  Bytes table = {static_cast<std::uint8_t>(entries.size())};
  for (const auto& e : entries) {
    // Small numbers only (tests keep them below 251); larger ones are written as 0xFD + 8 bytes.
    auto put = [&](std::uint64_t v) {
      if (v <= 250) {
        table.push_back(static_cast<std::uint8_t>(v));
      } else {
        // Tag 0xFD announces eight bytes, least significant first. The cases with offsets and
        // lengths near 2^64 rely on this branch, as does an offset of 500.
        table.push_back(0xFD);
        for (int i = 0; i < 8; ++i) table.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      }
    };
    put(e.length);
    put(e.offset);
  }
  Bytes out = {static_cast<std::uint8_t>(version)};
  // Unlike the numbers inside the table, the table's length always takes eight bytes. Eleven small
  // entries give 1 + 11 * 2 = 23, so the blobs start at 9 + 23 = 32.
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(table.size()) >> (8 * i)));
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The minimal package's eleven blobs, one by one.
std::vector<Bytes> minimal_blobs() {
  // In field order: three texts with a length prefix, six single zeros for empty lists and absent
  // optionals, the module as a length and 4 bytes, then the target text of 18 characters. The
  // sizes add up to 36 bytes, so a complete image has 68.
  return {bytes_of({1, 'c'}),
          bytes_of({1, 'a'}),
          bytes_of({1, '1'}),
          bytes_of({0}),
          bytes_of({0}),
          bytes_of({0}),
          bytes_of({0}),
          bytes_of({0}),
          bytes_of({0}),
          bytes_of({4, 0, 0x61, 0x73, 0x6D}),
          concat({bytes_of({18}), bytes_of("wasm32-wasip2-wasm")})};
}

// Lays out `blobs` back to back in the given storage order, with a table in field order.
Bytes laid_out(const std::vector<Bytes>& blobs, const std::vector<std::size_t>& order) {
  // `order` must name each index of `blobs` once; an index left out would keep a zero entry and
  // its bytes would not be stored.
  std::vector<AddressTableEntry> entries(blobs.size());
  Bytes data;
  for (auto i : order) {
    // The offset is the amount of data stored so far, filed under the field's own index. With the
    // order reversed, field 10 gets offset 0 and, being 19 bytes long, puts field 9 at offset 19.
    entries[i] = {blobs[i].size(), data.size()};
    data.insert(data.end(), blobs[i].begin(), blobs[i].end());
  }
  return image(entries, data);
}

// Swaps one field of the otherwise valid minimal package, so a refusal can be blamed on that
// field. The index follows field order: 3 is the environment, 5 the triggers, 10 the target WASI
// version.
Bytes with_blob(std::size_t index, Bytes blob) {
  auto blobs = minimal_blobs();
  blobs[index] = std::move(blob);
  return laid_out(blobs, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
}

TEST(Reader, RoundTripsEveryRecordKind) {
  for (const auto& app : {testing::minimal_application(), testing::full_application()}) {
    auto bytes = app.to_bytes();
    ASSERT_TRUE(bytes.has_value());
    auto back = KelvApplication::from_bytes(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // Full equality makes this a test of the writer as well: a member it left out would differ
    // here, provided the sample sets it to something other than its default.
    EXPECT_EQ(*back, app);
    EXPECT_EQ(back->file_version, FileVersion::V1);
  }
}

TEST(Reader, BlobsInAnyOrderAndTrailingBytes) {
  const auto expected = testing::minimal_application();
  // Fields are found through their table entries, so storing the last one first changes nothing.
  auto reversed = laid_out(minimal_blobs(), {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
  EXPECT_EQ(KelvApplication::from_bytes(reversed).value(), expected);

  auto trailing = *expected.to_bytes();
  trailing.push_back(0x99);
  EXPECT_EQ(KelvApplication::from_bytes(trailing).value(), expected);

  // Bytes inside a blob after its value, and a twelfth table entry, are ignored.
  auto blobs = minimal_blobs();
  // The entry's length grows to 3 along with the blob, but the text inside still claims one
  // character, so the added byte is left over.
  blobs[0].push_back(0x77);
  // The bytes of the additional entry are no valid field, so the test would fail if the reader
  // tried to decode them.
  blobs.push_back(bytes_of({0xFF, 0xFF}));
  EXPECT_EQ(KelvApplication::from_bytes(laid_out(blobs, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})).value(), expected);

  // Numbers written longer than needed, repeated keys (the later wins).
  auto env = bytes_of({2, 1, 'K', 5, 0xFB, 0x01, 0x00, 1, 'K', 5, 0xFB, 0x02, 0x00});
  auto app = KelvApplication::from_bytes(with_blob(3, env));
  ASSERT_TRUE(app.has_value()) << app.error().display();
  EXPECT_EQ(app->application_env_table.env.at("K"), ApplicationEnvValue::u16(2));

  // The short target text is accepted and means the same triple.
  auto short_triple = KelvApplication::from_bytes(with_blob(10, concat({bytes_of({13}), bytes_of("wasm32-wasip2")})));
  ASSERT_TRUE(short_triple.has_value());
  EXPECT_EQ(short_triple->target_wasi_version, TargetTriple::wasip2());
}

struct Broken {
  const char* name;
  Bytes input;
  KelvFileErrorCode code;
  std::string display;  // empty: only the code is checked
};

TEST(Reader, MalformedInputsAreRefusedWithTheirKind) {
  const auto good = *testing::minimal_application().to_bytes();
  // `n` must not exceed the 68 bytes of the good image. Cutting at 5 ends inside the table length,
  // at 20 inside the table, and at 60 inside the last blob.
  auto truncated = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<long>(n)); };
  // The table length here is 2^64 - 1. Adding the 9 header bytes in 64 bits would wrap to 8, so an
  // end computed that way would look as if it lay within the input.
  auto huge_n = bytes_of({0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0B});
  auto blobs = minimal_blobs();
  auto ten = blobs;
  ten.pop_back();

  // Failures divide by stage: missing bytes are StdIoError, a bad table is
  // UnableToReadAddressTable, and a blob that was fetched but makes no sense is
  // FailedToDecodeField. The hand-written tables repeat the true layout, with the last blob at
  // offset 17 and 19 bytes long, and alter only that entry. Offset 2^64 - 4 plus 19 would wrap to
  // 15, and length 2^64 - 1 from 17 would wrap to 16, both inside the data.
  std::vector<Broken> cases = {
      {"empty", {}, KelvFileErrorCode::StdIoError, "unexpected end of input"},
      {"only version", bytes_of({0}), KelvFileErrorCode::StdIoError, "unexpected end of input"},
      {"version 1", bytes_of({1, 0, 0}), KelvFileErrorCode::UnknownFileVersion,
       "Kelv application files with version '\x01' is not supported. Error: invalid value: integer `1`, expected "
       "variant index 0 <= i < 1"},
      {"version 0x31", bytes_of({0x31}), KelvFileErrorCode::UnknownFileVersion, ""},
      {"version FB", bytes_of({0xFB, 0, 0}), KelvFileErrorCode::UnknownFileVersion,
       "Kelv application files with version '\xEF\xBF\xBD' is not supported. Error: unexpected end of input"},
      {"version FF", bytes_of({0xFF}), KelvFileErrorCode::UnknownFileVersion, ""},
      {"short table length", truncated(5), KelvFileErrorCode::StdIoError, ""},
      {"table length zero", bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}), KelvFileErrorCode::UnableToReadAddressTable,
       "Failed to read the address table with error 'unexpected end of input'"},
      {"table length past the end", truncated(20), KelvFileErrorCode::StdIoError, "unexpected end of input"},
      {"table length near 2^64", huge_n, KelvFileErrorCode::StdIoError, "unexpected end of input"},
      {"ten entries", laid_out(ten, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), KelvFileErrorCode::UnableToReadAddressTable, ""},
      {"table count beyond table", image({}, {}) /* count 0 */, KelvFileErrorCode::UnableToReadAddressTable, ""},
      {"blobs cut off", truncated(60), KelvFileErrorCode::StdIoError, "unexpected end of input"},
      {"offset past the end",
       image({{2, 0}, {2, 2}, {2, 4}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11}, {5, 12}, {19, 500}},
             Bytes(good.begin() + 32, good.end())),
       KelvFileErrorCode::StdIoError, "unexpected end of input"},
      {"offset near 2^64",
       image({{2, 0}, {2, 2}, {2, 4}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11}, {5, 12}, {19, UINT64_MAX - 3}},
             Bytes(good.begin() + 32, good.end())),
       KelvFileErrorCode::StdIoError, ""},
      {"length past the end",
       image({{2, 0}, {2, 2}, {2, 4}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11}, {5, 12}, {UINT64_MAX, 17}},
             Bytes(good.begin() + 32, good.end())),
       KelvFileErrorCode::StdIoError, "unexpected end of input"},
      {"empty text blob", with_blob(0, {}), KelvFileErrorCode::FailedToDecodeField,
       "Failed to decode field 'unexpected end of input'"},
      {"text longer than blob", with_blob(1, bytes_of({5, 'a'})), KelvFileErrorCode::FailedToDecodeField, ""},
      {"text not UTF-8", with_blob(1, bytes_of({2, 0xC3, 0x28})), KelvFileErrorCode::FailedToDecodeField,
       "Failed to decode field 'invalid UTF-8 in text'"},
      {"code length lies", with_blob(9, bytes_of({0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0})),
       KelvFileErrorCode::FailedToDecodeField, "Failed to decode field 'unexpected end of input'"},
      {"number tag 254", with_blob(7, bytes_of({0xFE})), KelvFileErrorCode::FailedToDecodeField, ""},
      {"number tag 255", with_blob(9, bytes_of({0xFF})), KelvFileErrorCode::FailedToDecodeField, ""},
      {"kind index tag 253", with_blob(5, bytes_of({1, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0})),
       KelvFileErrorCode::FailedToDecodeField, ""},
      {"u16 tag 252", with_blob(3, bytes_of({1, 1, 'K', 5, 0xFC, 1, 0, 0, 0})), KelvFileErrorCode::FailedToDecodeField,
       ""},
      {"s16 tag 253", with_blob(3, bytes_of({1, 1, 'K', 1, 0xFD, 1, 0, 0, 0, 0, 0, 0, 0})),
       KelvFileErrorCode::FailedToDecodeField, ""},
      {"option tag 2", with_blob(4, bytes_of({2})), KelvFileErrorCode::FailedToDecodeField,
       "Failed to decode field 'invalid tag for an optional value: 2'"},
      {"boolean 2", with_blob(3, bytes_of({1, 1, 'K', 12, 2})), KelvFileErrorCode::FailedToDecodeField,
       "Failed to decode field 'invalid boolean value: 2'"},
      {"trigger kind 5", with_blob(5, bytes_of({1, 5})), KelvFileErrorCode::FailedToDecodeField,
       "Failed to decode field 'invalid value: integer `5`, expected variant index 0 <= i < 5'"},
      {"env kind 13", with_blob(3, bytes_of({1, 1, 'K', 13, 0})), KelvFileErrorCode::FailedToDecodeField,
       "Failed to decode field 'invalid value: integer `13`, expected variant index 0 <= i < 13'"},
      {"char surrogate", with_blob(3, bytes_of({1, 1, 'K', 10, 0xED, 0xA0, 0x80})),
       KelvFileErrorCode::FailedToDecodeField, "Failed to decode field 'invalid character encoding'"},
      {"char cut off", with_blob(3, bytes_of({1, 1, 'K', 10, 0xF0, 0x9F})), KelvFileErrorCode::FailedToDecodeField, ""},
      {"list count beyond blob", with_blob(7, bytes_of({0xFD, 0, 0, 0, 0, 0, 0, 0, 0x10})),
       KelvFileErrorCode::FailedToDecodeField, ""},
      {"not a triple", with_blob(10, concat({bytes_of({7}), bytes_of("foo-bar")})),
       KelvFileErrorCode::FailedToDecodeField,
       "Failed to decode field 'Unrecognized architecture: `foo` in target triple `foo-bar`'"},
      {"optional triple not a triple", with_blob(8, concat({bytes_of({1, 3}), bytes_of("x-y")})),
       KelvFileErrorCode::FailedToDecodeField, ""},
  };
  for (const auto& c : cases) {
    auto r = KelvApplication::from_bytes(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display) << c.name;
    }
    // None of these errors wraps another one; the text compared above already contains the reason.
    EXPECT_EQ(r.error().cause_ptr(), nullptr) << c.name;
  }
}

// Gives each test its own directory under the system's temporary path. GoogleTest builds a new
// fixture object per test, so `n_` starts again at 0 while the random part of the name keeps
// directories apart.
class ReaderFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelv-file-rd-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const Bytes& bytes) {
    auto p = dir_ / ("p" + std::to_string(n_++) + ".kelvapplication");
    // The stream is a temporary that closes at the end of this statement, so the bytes have been
    // handed to the system before the path is returned and read.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return p;
  }
  std::filesystem::path dir_;
  int n_ = 0;
};

// The same bytes must give the same record or the same error by either route, so callers can
// switch between them without new error handling.
TEST_F(ReaderFileTest, FileAndMemoryAgree) {
  const auto good = *testing::full_application().to_bytes();
  std::vector<Bytes> inputs = {good, {}, bytes_of({0}), bytes_of({1}), bytes_of({0xFB})};
  // Cuts the full package at several depths; the last one loses only the final byte.
  for (std::size_t cut : {5ul, 20ul, 40ul, good.size() - 1})
    inputs.emplace_back(good.begin(), good.begin() + static_cast<long>(cut));
  // One trigger of kind 9, which does not exist, makes a package that is complete in size but
  // fails while decoding.
  inputs.push_back(with_blob(5, bytes_of({1, 9})));
  for (const auto& input : inputs) {
    auto mem = KelvApplication::from_bytes(input);
    auto file = KelvApplication::from_file(write(input));
    // Has to stop the test on a mismatch, as the branches below dereference both results or take
    // the error of both.
    ASSERT_EQ(mem.has_value(), file.has_value());
    if (mem) {
      EXPECT_EQ(*mem, *file);
    } else {
      EXPECT_EQ(mem.error().code(), file.error().code());
      EXPECT_EQ(mem.error().display(), file.error().display());
    }
  }
}

TEST_F(ReaderFileTest, MissingFileAndDirectoryAreIoErrors) {
  auto r = KelvApplication::from_file(dir_ / "absent.kelvapplication");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), KelvFileErrorCode::StdIoError);
  // This is the usual POSIX text for a missing file, passed on without the path.
  EXPECT_EQ(r.error().display(), "No such file or directory");
  // A directory exists under its path but cannot be read as a package, and must end in the same
  // code.
  EXPECT_EQ(KelvApplication::from_file(dir_).error().code(), KelvFileErrorCode::StdIoError);
}

TEST(Reader, ReadFieldsFromAPositionedSource) {
  const auto good = *testing::minimal_application().to_bytes();
  // Position 1 skips the version byte: read_fields begins at the table length and leaves the
  // version to the caller.
  auto source = PackageSource::from_buffer(good, 1);
  auto app = KelvApplication::read_fields(source);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(*app, testing::minimal_application());
  EXPECT_EQ(decode_file_version(0).value(), FileVersion::V1);
  ASSERT_FALSE(decode_file_version(0xFD).has_value());
  EXPECT_EQ(decode_file_version(0xFD).error().code(), KelvFileErrorCode::UnknownFileVersion);
  // The byte is shown as the character it encodes, so 0x31 reads as 1 and says nothing about
  // version number 1. A byte that is not valid text alone, such as 0xFB in the cases above,
  // appears as the replacement character.
  EXPECT_EQ(version_byte_text(0x31), "1");
}

}  // namespace
}  // namespace kelv::file
