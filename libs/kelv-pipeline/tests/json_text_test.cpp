// The compact JSON texts: the streamed body equals the package library's text, the hashes are
// SHA-256 over those texts, and the edge cases of the records.
#include "fixtures.h"
#include "kelv-file/json.h"
#include "kelv-pipeline/json_text.h"
#include "support/sha256.h"

namespace pipeline_test {
namespace {

file::KelvApplication sample_application(std::vector<std::uint8_t> code) {
  file::KelvApplication a;
  a.correlation_id = std::string(kNilUuidText);
  a.name = "he\"llo\n\x01";
  a.application_version = "1.0";
  a.application_env_table.env = {{"B", file::ApplicationEnvValue::u16(8080)},
                                 {"A", file::ApplicationEnvValue::string("x/\x7f")},
                                 {"F", file::ApplicationEnvValue::f64(std::numeric_limits<double>::infinity())},
                                 {"G", file::ApplicationEnvValue::f32(0.1f)}};
  a.triggers = {file::Http{"/a", "GET", std::nullopt}, file::LongRunning{}};
  a.regions = {"eu", "us"};
  a.compiled_application = std::move(code);
  a.target_wasi_version = file::TargetTriple::wasip2();
  return a;
}

file::KelvApplicationMetadata sample_metadata() {
  file::KelvApplicationMetadata m;
  m.name = "hello";
  m.hash = std::string(64, 'a');
  m.regions = {"eu"};
  m.version = "1.0";
  m.pipeline_id = Uuid::nil().to_string();
  return m;
}

TEST(JsonText, BodyIsByteEqualToThePackageLibrarysText) {
  std::vector<std::uint8_t> code(5000);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 37);
  std::vector<file::KelvNonCompiledApplicationData> list;
  for (int i = 0; i < 2; ++i) {
    file::KelvNonCompiledApplicationData d;
    d.appplication_metadata = sample_metadata();
    d.application = sample_application(code);
    d.application.scaling = file::V1Scaling{4, std::nullopt, std::nullopt, "30s"};
    list.push_back(d);
  }
  const std::string want = file::to_json_text(list);
  EXPECT_EQ(write_deploy_body(list), want);
  EXPECT_EQ(write_deploy_body({}), "[]");

  // Streamed in small pieces, the text and its length are the same.
  std::vector<BodyEntry> entries;
  for (const auto& d : list) {
    file::KelvApplication head = d.application;
    head.compiled_application.clear();
    entries.push_back(BodyEntry{d.appplication_metadata, head, d.application.compiled_application});
  }
  JsonPieces pieces = deploy_body_pieces(entries);
  EXPECT_EQ(pieces.size(), want.size());
  for (std::size_t chunk : {1u, 3u, 7u, 4096u}) {
    JsonPieces::Cursor cursor(pieces);
    std::string got;
    while (!cursor.done()) {
      std::string piece = cursor.next(chunk);
      ASSERT_FALSE(piece.empty());
      ASSERT_LE(piece.size(), chunk + 4);
      got += piece;
    }
    EXPECT_EQ(got, want) << chunk;
  }
  EXPECT_EQ(pieces_sha256_hex(pieces), support::sha256_hex(want));
}

TEST(JsonText, ContentHashIsSha256OfTheApplicationText) {
  const file::KelvApplication app = sample_application({0, 97, 115, 109});
  const std::string text = file::to_json_text(app);
  EXPECT_NE(text.find("\"compiled_application\":[0,97,115,109],\"target_wasi_version\":\"wasm32-wasip2"),
            std::string::npos);
  EXPECT_NE(text.find("\"target_triple\":null"), std::string::npos);
  EXPECT_NE(text.find("\"F\":{\"F64\":null}"), std::string::npos);
  EXPECT_EQ(*application_content_hash(app), support::sha256_hex(text));
  file::KelvApplication other = app;
  other.compiled_application.clear();
  EXPECT_EQ(*application_content_hash(other, app.compiled_application), support::sha256_hex(text));
  EXPECT_EQ(support::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(JsonText, ComponentBytesHashIsOverTheArrayText) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x61, 0x73, 0x6D};
  EXPECT_EQ(*component_bytes_hash(bytes), support::sha256_hex("[0,97,115,109]"));
  EXPECT_EQ(*component_bytes_hash({}), support::sha256_hex("[]"));
  EXPECT_EQ(byte_array_text_size(bytes), 14u);
  // The length is counted sixteen bytes at a time in blocks; lengths around both edges, and every
  // byte value, against the text itself.
  for (std::size_t n : {1u, 15u, 16u, 17u, 2031u, 2032u, 2033u, 2048u, 4065u, 70000u}) {
    std::vector<std::uint8_t> code(n);
    for (std::size_t i = 0; i < n; ++i) code[i] = static_cast<std::uint8_t>(i * 37 + n);
    JsonPieces pieces;
    pieces.byte_array(code);
    EXPECT_EQ(byte_array_text_size(code), file::to_json_text(file::Json(code)).size()) << n;
    EXPECT_EQ(pieces.str(), file::to_json_text(file::Json(code))) << n;
  }
}

// Long texts are hashed while a second thread renders the next pieces of a small ring: texts just
// under, at and over the length where that starts, pieces ending exactly on its piece edges, and
// a text several rings long, against SHA-256 of the whole text.
TEST(JsonText, LongTextsHashAsTheirWholeText) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  std::vector<std::uint8_t> code(300000);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::uint64_t array_size = byte_array_text_size(code);
  for (std::uint64_t want : {2 * MiB - 1, 2 * MiB, 2 * MiB + 1, 3 * MiB, 3 * MiB + 4, 9 * MiB + 5}) {
    // A text before the array brings the whole to `want`; the array then starts at no edge.
    JsonPieces pieces;
    const std::uint64_t arrays = want / (2 * array_size);
    for (std::uint64_t k = 0; k < arrays; ++k) pieces.byte_array(code);
    pieces.text(std::string(want - pieces.size() - array_size, 'x'));
    pieces.byte_array(code);
    ASSERT_EQ(pieces.size(), want);
    const std::string text = pieces.str();
    ASSERT_EQ(text.size(), want);
    EXPECT_EQ(pieces_sha256_hex(pieces), support::sha256_hex(text)) << want;
  }
  // Only arrays, of the shortest byte texts, back to back: array ends fall inside and at the ends
  // of the rendered pieces.
  JsonPieces edges;
  const std::vector<std::uint8_t> nines(MiB / 2, 9);  // "[9,9,...,9]", 1 MiB and one character
  for (int k = 0; k < 5; ++k) edges.byte_array(nines);
  ASSERT_EQ(edges.size(), 5 * (MiB + 1));
  EXPECT_EQ(pieces_sha256_hex(edges), support::sha256_hex(edges.str()));
}

TEST(JsonText, RegionStateRecord) {
  RegionState a{"hello", "1", {}, std::nullopt, std::nullopt, {}, ""};
  EXPECT_EQ(region_state_json(a),
            "{\"application_name\":\"hello\",\"application_version\":\"1\",\"env\":{\"env\":{}},\"scaling\":null,"
            "\"capabilities\":null,\"triggers\":[],\"application_hash\":\"\"}");
  RegionState b = a, c = a;
  b.env.env["Z"] = file::ApplicationEnvValue::boolean(true);
  b.env.env["A"] = file::ApplicationEnvValue::s8(-1);
  c.env.env["A"] = file::ApplicationEnvValue::s8(-1);
  c.env.env["Z"] = file::ApplicationEnvValue::boolean(true);
  EXPECT_EQ(*region_state_hash(b), *region_state_hash(c));
  EXPECT_NE(*region_state_hash(a), *region_state_hash(b));
  EXPECT_EQ(*region_state_hash(a), support::sha256_hex(region_state_json(a)));
}

TEST(JsonText, MetadataEdgeCases) {
  file::KelvApplicationMetadata m = sample_metadata();
  const std::string text = file::to_json_text(m);
  EXPECT_NE(text.find("\"max_parallel\":0,\"max_memory\":\"\",\"max_cpu\":0,\"timeout\":\"\""), std::string::npos);
  EXPECT_NE(text.find("\"capabilities\":{\"allowed_outgoing_urls\":[]}"), std::string::npos);
  EXPECT_NE(text.find("\"envs\":{\"env\":{}}"), std::string::npos);
  EXPECT_EQ(text.find("target_triple"), std::string::npos);
}

}  // namespace
}  // namespace pipeline_test
