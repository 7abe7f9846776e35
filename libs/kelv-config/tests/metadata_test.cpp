/*
 * Tests how kelv's custom sections and the standard package metadata are read from and written to
 * WebAssembly binaries. Small helpers assemble binaries byte by byte, which then go through two
 * readers: read_component_metadata, which yields the decoded metadata, and read_kelv_sections,
 * which also returns a copy of the input bytes. The two differ on damaged standard sections, where
 * the first fails and the second carries on without a package. The RealBinaries cases run prebuilt
 * fixtures through build_step and hand the result to external tools. The last test covers the
 * texts and code order of the cache errors.
 */
#include "kelv-config/metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_util.h"
#include "support/testing/tools.h"

namespace kelv::config {
namespace {

namespace fs = std::filesystem;

// The two headers differ only in their last four bytes, and that is enough for is_component to
// come out false for the first and true for the second.
const Bytes kCoreHeader{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
const Bytes kComponentHeader{0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};

// Writes an unsigned LEB128 number, seven bits per byte with the lowest first and the top bit set
// while more follow. 300 becomes 0xac 0x02. The do-while makes zero produce one byte instead of
// none.
void leb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

// The size counts the name's length byte and the name as well as the data, so the content is built
// first. For "other" with "xyz" that is 1 + 5 + 3 = 9, giving 0, 9, 5, then the name and the data.
void custom(Bytes& out, std::string_view name, std::string_view data) {
  Bytes content;
  leb(content, name.size());
  content.insert(content.end(), name.begin(), name.end());
  content.insert(content.end(), data.begin(), data.end());
  out.push_back(0);
  leb(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// Puts a five-byte header in front of the JSON. The first two bytes are the version that the
// reader compares with [1, 0]; a test can pass another header to provoke a mismatch.
void kelv(Bytes& out, KelvSectionKind kind, std::string_view json,
          std::initializer_list<std::uint8_t> header = {1, 0, 0, 0, 1}) {
  std::string data(header.begin(), header.end());
  data += json;
  custom(out, section_name(kind), data);
}

// Wraps a whole binary, its own header included, as the payload of one section. With id 1 inside a
// component, that payload is a core module.
void nested(Bytes& out, std::uint8_t id, const Bytes& inner) {
  out.push_back(id);
  leb(out, inner.size());
  out.insert(out.end(), inner.begin(), inner.end());
}

TEST(ComponentMetadata, EmptyCoreModule) {
  auto m = read_component_metadata(kCoreHeader).value();
  EXPECT_TRUE(m.env.empty());
  EXPECT_TRUE(m.triggers.empty());
  EXPECT_FALSE(m.scaling);
  ASSERT_TRUE(m.package);
  EXPECT_FALSE(m.package->is_component);
  EXPECT_FALSE(m.package->inner_name);
  // The five headings are printed even when nothing stands under them, while Scaling and
  // Capabilities are left out when absent.
  EXPECT_EQ(format_component_metadata(m),
            "Metadata:\n  is_component: false\n  registry:\nTriggers:\nEnvironment:\nSecrets:\nFiles:\n");

  auto [copy, sections] = read_kelv_sections(kCoreHeader).value();
  EXPECT_EQ(copy, kCoreHeader);
  EXPECT_TRUE(sections.package);
}

TEST(ComponentMetadata, LastSectionWinsAndCopyIsExact) {
  // Two Files sections with an unrelated custom section between them: the second replaces the
  // first completely, so key "a" is gone instead of being merged. The returned copy must still
  // hold both, byte for byte.
  Bytes b = kCoreHeader;
  kelv(b, KelvSectionKind::Files, R"({"a":{"output_path":"/first"}})");
  custom(b, "other", "xyz");
  kelv(b, KelvSectionKind::Files, R"({"b":{"output_path":"/second"}})");
  kelv(b, KelvSectionKind::Trigger,
       R"([{"type":"http","path":"/","method":"GET","cors":{"allow_origin":[],"allow_headers":["x","y"]}}])");
  kelv(b, KelvSectionKind::Scaling, R"({"region":["eu","us"],"max-cpu":2,"timeout":"5s","eu":{"max-parallel":3}})");
  kelv(b, KelvSectionKind::Capability, R"({"allowed-outgoing-url":["https://a"]})");
  kelv(b, KelvSectionKind::EnvMetadata,
       R"({"PORT":{"type":"U16","default":8080,"optional":false},"R":{"type":"F64","default":1.0,"optional":true}})");
  kelv(b, KelvSectionKind::Secrets, R"({"KEY":{"type":"String"}})");
  auto m = read_component_metadata(b).value();
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files.begin()->first, "b");
  auto [copy, sections] = read_kelv_sections(b).value();
  EXPECT_EQ(copy, b);
  EXPECT_EQ(sections.files, m.files);
  EXPECT_EQ(sections.triggers, m.triggers);
  // Pins some less obvious formatting: an empty allow_origin prints as *, the F64 default 1.0
  // prints as 1, and the "eu: " line and the Capabilities lines end in a space.
  EXPECT_EQ(format_component_metadata(m),
            "Metadata:\n  is_component: false\n  registry:\n"
            "Triggers:\n  - type: http\n    path: /\n    method: GET\n    cors-allow-origin: *\n"
            "    cors-allow-headers: x, y\n"
            "Environment:\n  PORT\n    type: U16\n    default: 8080\n  R\n    type: F64\n    default: 1\n"
            "Secrets:\n  KEY\n    type: String\n"
            "Files:\n  b\n    output_path: /second\n"
            "Scaling:\n  max_cpu: 2\n  timeout: 5s\nregions:\n  - eu\n  - us\nregion_overrides:\n  eu: \n"
            "    max_parallel: 3\n"
            "Capabilities: \n  allowed outgoing urls: \n    - https://a\n");
}

TEST(ComponentMetadata, NestedSectionsAreNotInterpreted) {
  Bytes inner = kCoreHeader;
  kelv(inner, KelvSectionKind::EnvMetadata, R"({"INNER":{"type":"Bool","default":null,"optional":false}})");
  // This payload could not be parsed, so the successful read below shows that sections of a nested
  // module are skipped and not merely dropped after decoding.
  kelv(inner, KelvSectionKind::EnvMetadata, "not json at all");
  Bytes b = kComponentHeader;
  nested(b, 1, inner);
  // Placed after the nested module to show that reading resumes at the right offset in the outer
  // component.
  kelv(b, KelvSectionKind::Files, R"({"f":{"output_path":"/x"}})");
  auto m = read_component_metadata(b).value();
  EXPECT_TRUE(m.env.empty());
  EXPECT_EQ(m.files.size(), 1u);
  EXPECT_TRUE(m.package->is_component);
  auto [copy, sections] = read_kelv_sections(b).value();
  EXPECT_EQ(copy, b);
  EXPECT_TRUE(sections.env.empty());
}

TEST(ComponentMetadata, BadKelvSectionFailsBothReaders) {
  Bytes b = kCoreHeader;
  // Version bytes [2, 0] instead of [1, 0]. The JSON itself is valid, so the version is the sole
  // cause of the failure.
  kelv(b, KelvSectionKind::EnvMetadata, "{}", {2, 0, 0, 0, 1});
  ::testing::internal::CaptureStdout();
  auto m = read_component_metadata(b);
  auto s = read_kelv_sections(b);
  // The capture is ended before the assertions, because a failing ASSERT leaves the test at once
  // and would keep stdout redirected. The expected line appears twice, once per reader.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Value read [2, 0], value in constant [1, 0]\nValue read [2, 0], value in constant [1, 0]\n");
  ASSERT_FALSE(m);
  ASSERT_FALSE(s);
  EXPECT_EQ(m.error().code(), KelvConfigErrorCode::ConfigError);
  EXPECT_EQ(m.error().display(), "Unhandled version for the data type Environment");
  // The outer code just says ConfigError; the precise cause sits in the nested config_error, whose
  // code has to be checked separately.
  ASSERT_TRUE(m.error().config_error());
  EXPECT_EQ(m.error().config_error()->code(), KelvConfigErrorCode::UnknownVersionFormatInBytes);
  EXPECT_EQ(s.error().code(), KelvConfigErrorCode::ConfigError);
}

TEST(ComponentMetadata, StandardSectionFaults) {
  struct Case {
    const char* name;
    std::string data;
    KelvConfigErrorCode code;
  };
  // Some payloads are bad values, such as a homepage that is no URL, and others are cut short: the
  // producers bytes announce one field with a two-byte name and then end. The name payload needs
  // an explicit length because it starts with a zero byte, and its literal is split so that "ab"
  // is not taken into the hex escape.
  const Case cases[] = {
      {"licenses", "not a license", KelvConfigErrorCode::GeneralError},
      {"homepage", "example", KelvConfigErrorCode::GeneralError},
      {"source", "::", KelvConfigErrorCode::GeneralError},
      {"authors", "\xff", KelvConfigErrorCode::Utf8Error},
      {"name",
       std::string("\x00\x05\x03"
                   "ab",
                   5),
       KelvConfigErrorCode::GeneralError},
      {"producers", "\x01\x02", KelvConfigErrorCode::GeneralError},
  };
  for (const auto& c : cases) {
    Bytes b = kCoreHeader;
    custom(b, c.name, std::string_view(c.data.data(), c.data.size()));
    auto m = read_component_metadata(b);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().code(), c.code) << c.name << ": " << m.error().display();
    ::testing::internal::CaptureStdout();
    auto s = read_kelv_sections(b);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s) << c.name;
    // The same fault that fails read_component_metadata only costs this reader its package: it
    // prints a line starting with "Debug err: ", succeeds and still returns the exact copy.
    EXPECT_FALSE(s->second.package) << c.name;
    EXPECT_TRUE(out.starts_with("Debug err: ")) << out;
    EXPECT_EQ(s->first, b);
  }
}

TEST(ComponentMetadata, MalformedBinaries) {
  // In turn: input that ends inside the eight-byte header, eight bytes that are no valid header,
  // and a valid header followed by a custom section that announces five bytes but has one.
  for (Bytes b :
       {Bytes{0, 0x61, 0x73}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, Bytes{0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 0, 5, 1}}) {
    auto m = read_component_metadata(b);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code(), KelvConfigErrorCode::BinaryReaderError);
    EXPECT_EQ(read_kelv_sections(b).error().code(), KelvConfigErrorCode::BinaryReaderError);
  }
}

TEST(ComponentMetadata, ApplyAndReadStandardMetadata) {
  Bytes b = kCoreHeader;
  // One field, language, with two values: C with an empty version and Rust with 1.80. The length
  // of 24 is given because of the zero byte, and the literal is split where a following C or 1
  // would be read as part of a hex escape.
  custom(b, "producers",
         std::string("\x01\x08language\x02\x01"
                     "C\x00\x04Rust\x04"
                     "1.80",
                     24));
  custom(b, "authors", "old author");
  // The members are set by position. The fifth is the homepage and the last the source, which the
  // listing further down prints in the opposite order.
  StandardMetadata meta{"my-app", "2.0.0", "me", "desc", "https://h.example", "MIT", "abc", "https://s.example"};
  auto written = apply_package_metadata(b, meta).value();
  auto m = read_component_metadata(written).value();
  const PackageMetadata& p = *m.package;
  EXPECT_EQ(p.inner_name, "my-app");
  EXPECT_EQ(p.version, "2.0.0");
  EXPECT_EQ(p.authors, "me");
  EXPECT_EQ(p.licenses, "MIT");
  ASSERT_TRUE(p.producers);
  // StandardMetadata brings no producers, so both values from the input must outlive the rewrite,
  // while "old author" is replaced by "me".
  EXPECT_EQ(p.producers->at(0).values.size(), 2u);
  std::string listing = format_component_metadata(m);
  // A producer with an empty version is listed by name alone, without a colon, as C is here.
  EXPECT_NE(listing.find("  inner_name: my-app\n  version: 2.0.0\n  producers:\n    language:\n      - C\n"
                         "      - Rust: 1.80\n  registry:\n    authors: me\n    description: desc\n"
                         "    licenses: MIT\n    source: https://s.example\n    homepage: https://h.example\n"
                         "    revision: abc\n"),
            std::string::npos)
      << listing;

  WriterMetadata w = p.to_writer_metadata();
  EXPECT_EQ(w.name, "my-app");
  ASSERT_TRUE(w.producers);
  EXPECT_EQ(w.producers->fields.at(0).second.size(), 2u);
  // Without producers in the package the writer's field stays unset instead of becoming an empty
  // list.
  EXPECT_FALSE(PackageMetadata{}.to_writer_metadata().producers);

  // Applying again replaces the name and drops the texts that are now absent.
  auto again = apply_package_metadata(written, StandardMetadata{"renamed", "3"}).value();
  auto m2 = read_component_metadata(again).value();
  EXPECT_EQ(m2.package->inner_name, "renamed");
  EXPECT_EQ(m2.package->version, "3");
  EXPECT_FALSE(m2.package->authors);
}

// ---------------------------------------------------------------------------------------------
// Real binaries built at test time (clang 19 + wasi-libc, and jco's component adapter).

std::optional<Bytes> fixture(const char* name) {
  // Returns nothing if the file cannot be opened, which callers treat as a tool that was missing
  // when the fixtures were built. Binary mode keeps the bytes unchanged on platforms that
  // translate line ends.
  fs::path p = fs::path(KELV_CONFIG_FIXTURES) / name;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return Bytes(text.begin(), text.end());
}

void write_bytes(const fs::path& p, const Bytes& b) {
  // The stream is a temporary, so the file is flushed and closed before the function returns and a
  // tool started next sees all of it.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

int run(const std::string& command) {
  // Returns the raw status from std::system, so callers compare it with 0 and do not read an exit
  // code out of it.
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// The build step's sequence: copy the binary, append the input sections, apply the metadata.
Bytes build_step(const Bytes& binary) {
  auto [copy, before] = read_kelv_sections(binary).value();
  // EXPECT is used throughout because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns Bytes.
  EXPECT_EQ(copy, binary);
  EnvValues env{{"PORT", Env{EnvValue::with_default(std::uint16_t{8080}), false}},
                {"NAME", Env{EnvValue(EnvType::String), true}}};
  Secrets secrets{{"TOKEN", Secret{ValueType::String}}};
  Files files{{"config", File{"/etc/app.toml"}}};
  // The sections are appended to the copy before the package metadata is applied, so the
  // comparisons below also prove that apply_package_metadata keeps them intact.
  env_table_section(env)->encode(copy);
  secret_table_section(secrets)->encode(copy);
  files_table_section(files)->encode(copy);
  Metadata m;
  m.author = "Kelv Tests";
  m.licenses = "Apache-2.0 WITH LLVM-exception";
  m.homepage = "https://example.com";
  auto standard = build_package_metadata("kelv-fixture", "0.1.0", m).value();
  auto out = apply_package_metadata(copy, standard);
  EXPECT_TRUE(out) << out.error().display();
  auto meta = read_component_metadata(*out).value();
  EXPECT_EQ(meta.env, env);
  EXPECT_EQ(meta.secrets, secrets);
  EXPECT_EQ(meta.files, files);
  EXPECT_EQ(meta.package->inner_name, "kelv-fixture");
  EXPECT_EQ(meta.package->version, "0.1.0");
  EXPECT_EQ(meta.package->licenses, "Apache-2.0 WITH LLVM-exception");
  return *out;
}

TEST(RealBinaries, CoreModuleFromClang) {
  auto core = fixture("core.wasm");
  // The next line dereferences core, so this branch has to leave the test when the fixture is
  // absent.
  if (!core) KELV_MISSING_TOOL("clang-19");
  auto original = read_component_metadata(*core).value();
  EXPECT_FALSE(original.package->is_component);
  ASSERT_TRUE(original.package->producers);  // clang writes a producers section
  Bytes out = build_step(*core);
  testing::TempDir tmp;
  write_bytes(tmp.path() / "out.wasm", out);
  EXPECT_EQ(run("wasm-validate '" + (tmp.path() / "out.wasm").string() + "'"), 0);
  auto again = read_component_metadata(out).value();
  // The build step supplies no producers of its own, so those written by clang must come out
  // unchanged.
  EXPECT_EQ(again.package->producers, original.package->producers);
}

TEST(RealBinaries, ComponentFromJco) {
  auto component = fixture("component.wasm");
  if (!component) KELV_MISSING_TOOL("clang-19", "jco");
  auto original = read_component_metadata(*component).value();
  EXPECT_TRUE(original.package->is_component);
  Bytes out = build_step(*component);
  testing::TempDir tmp;
  fs::path path = tmp.path() / "out.wasm";
  write_bytes(path, out);
  // Transpiling runs the full component validation of the tool.
  EXPECT_EQ(run("'" KELV_JCO "' transpile '" + path.string() + "' -o '" + (tmp.path() / "js").string() + "'"), 0);
  std::string show = (tmp.path() / "show.json").string();
  // Calls std::system directly because run appends its own redirection to /dev/null, which would
  // win over the one to show.json.
  ASSERT_EQ(std::system(("'" KELV_JCO "' metadata-show --json '" + path.string() + "' > '" + show + "'").c_str()), 0);
  std::ifstream in(show);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("kelv-fixture"), std::string::npos) << s.str().substr(0, 400);
}

}  // namespace
}  // namespace kelv::config

namespace kelv::config {
namespace {

// Repeats the build step on a component made from JavaScript. Being accepted by transpile is the
// check here; the metadata is compared inside build_step.
TEST(RealBinaries, ComponentFromComponentizeJs) {
  auto component = fixture("js-component.wasm");
  if (!component) KELV_MISSING_TOOL("jco", "componentize-js");
  auto original = read_component_metadata(*component).value();
  EXPECT_TRUE(original.package->is_component);
  Bytes out = build_step(*component);
  testing::TempDir tmp;
  fs::path path = tmp.path() / "out.wasm";
  write_bytes(path, out);
  EXPECT_EQ(run("'" KELV_JCO "' transpile '" + path.string() + "' -o '" + (tmp.path() / "js").string() + "'"), 0);
}

}  // namespace
}  // namespace kelv::config

namespace kelv::config {
namespace {

TEST(KelvConfigCacheError, Texts) {
  EXPECT_EQ(KelvConfigCacheError::unable_to_add_environment().display(), "Unable to add environment to cache");
  EXPECT_EQ(KelvConfigCacheError::unable_to_add_triggers().display(), "Unable to add triggers to cache");
  // The variants keep their declared order as a block of the library's enumeration.
  const auto index = [](KelvConfigErrorCode c) {
    return static_cast<int>(c) - static_cast<int>(KelvConfigErrorCode::UnableToAddEnvironment);
  };
  EXPECT_EQ(index(KelvConfigErrorCode::ConfigError), 7);
  EXPECT_EQ(index(KelvConfigErrorCode::CacheIoError), 3);
  EXPECT_EQ(KelvConfigCacheError::io(std::make_error_code(std::errc::permission_denied)).debug(), "IoError");
  EXPECT_EQ(KelvConfigCacheError::json("x").debug(), "JsonError");
  auto wrapped = KelvConfigCacheError::config(KelvConfigError::dir(DirectoryError::missing_env("KELV_HOME")));
  // The wrapper shows the inner error's text as its own and reports no cause, so a caller that
  // walks the chain does not print the same message twice. Its debug text is just the variant
  // name.
  EXPECT_EQ(wrapped.display(), "Missing KELV_HOME env");
  EXPECT_EQ(wrapped.cause_ptr(), nullptr);
  EXPECT_EQ(wrapped.debug(), "ConfigError");
  EXPECT_EQ(KelvConfigCacheError::general("x").debug(), "GeneralError");
}

}  // namespace
}  // namespace kelv::config
