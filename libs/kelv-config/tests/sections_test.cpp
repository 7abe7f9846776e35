#include "kelv-config/sections.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace kelv::config {
namespace {

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Joins a header and JSON text as the section readers expect them. The default is the header they
// accept; tests pass another one to trigger the version error through the leading bytes or the
// data format error through the last byte.
Bytes payload(std::string_view json, std::initializer_list<std::uint8_t> header = {1, 0, 0, 0, 1}) {
  Bytes out(header);
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

TEST(KelvSection, EncodeExample) {
  Bytes binary;
  KelvSection{KelvSectionKind::Files, bytes("{}")}.encode(binary);
  // 0 is the id of a custom section. The size 0x12 is 18: one byte for the name length, 10 for the
  // name, 5 for the header and 2 for the data. 0x0a is the name length.
  Bytes expected{0x00, 0x12, 0x0a};
  for (char c : std::string_view("kelv-files")) expected.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t b : {1, 0, 0, 0, 1, 0x7b, 0x7d}) expected.push_back(b);
  EXPECT_EQ(binary, expected);
}

TEST(KelvSection, EncodeSizes) {
  Bytes a;
  KelvSection{KelvSectionKind::Secrets, Bytes(28, 'x')}.encode(a);
  EXPECT_EQ(a[1], 46);  // 1 + 12 + 5 + 28
  Bytes b;
  // 128 is the smallest size that needs two LEB128 bytes: 0x80 holds seven zero bits and the
  // continuation flag, 0x01 the remaining bit.
  KelvSection{KelvSectionKind::Files, Bytes(128 - 16, 'x')}.encode(b);  // 1 + 10 + 5 + 112 = 128
  EXPECT_EQ(b[1], 0x80);
  EXPECT_EQ(b[2], 0x01);
  Bytes appended{0, 0x61, 0x73, 0x6d, 1, 0, 0, 0};
  KelvSection{KelvSectionKind::EnvMetadata, bytes("{}")}.encode(appended);
  // The 8-byte module preamble stays in place, followed by id, size and name length (3), the name
  // (17), and header plus data (5 + 2).
  EXPECT_EQ(appended.size(), 8u + 3 + 17 + 7);
}

TEST(KelvSection, NamesAndBuilders) {
  EXPECT_EQ(section_name(KelvSectionKind::EnvMetadata), "kelv-env-metadata");
  EXPECT_EQ(section_name(KelvSectionKind::Capability), "kelv-capability");
  EXPECT_EQ(data_type_name(KelvSectionKind::Trigger), "Triggers");
  EXPECT_EQ(section_kind("kelv-scaling"), KelvSectionKind::Scaling);
  EXPECT_FALSE(section_kind("Kelv-scaling"));
  EnvValues env{{"PORT", Env{EnvValue::with_default(std::uint16_t{80}), false}}};
  auto s = env_table_section(env).value();
  EXPECT_EQ(s.kind, KelvSectionKind::EnvMetadata);
  // An exact text, so the order of the JSON keys is part of what is tested.
  EXPECT_EQ(std::string(s.data.begin(), s.data.end()), R"({"PORT":{"type":"U16","default":80,"optional":false}})");
  EXPECT_EQ(secret_table_section({{"K", Secret{ValueType::Bool}}})->kind, KelvSectionKind::Secrets);
  EXPECT_EQ(files_table_section({})->kind, KelvSectionKind::Files);
}

TEST(KelvSection, AppendInputSections) {
  Bytes binary{0, 0x61, 0x73, 0x6d, 1, 0, 0, 0};
  // An input without entries must leave the binary untouched, not add empty sections.
  Input empty;
  ASSERT_TRUE(append_input_sections(binary, empty));
  EXPECT_EQ(binary.size(), 8u);
  Input input;
  input.env["A"] = Env{EnvValue(EnvType::Bool), false};
  input.files["f"] = File{"/f"};
  // There are no secrets in this input, so the result is the env section followed directly by the
  // files section.
  ASSERT_TRUE(append_input_sections(binary, input));
  Bytes expected{0, 0x61, 0x73, 0x6d, 1, 0, 0, 0};
  env_table_section(input.env)->encode(expected);
  files_table_section(input.files)->encode(expected);
  EXPECT_EQ(binary, expected);
}

TEST(KelvSection, PayloadReaders) {
  auto triggers = read_trigger_section(payload(R"([{"type":"cron","schedule":"* * * * *","timeout":5}])")).value();
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(read_trigger_section(payload(R"({"type":"job"})")).error().code(), KelvConfigErrorCode::JsonError);
  EXPECT_EQ(read_trigger_section(payload("[]", {1, 0, 1, 0, 1})).error().display(),
            "Unhandled version for the data type Triggers");
  // Both the version and the format byte differ from the accepted header; the version is reported,
  // so it is checked first.
  EXPECT_EQ(read_scaling_section(payload("{}", {3, 0, 0, 0, 7})).error().display(),
            "Unhandled version for the data type Scaling");
  EXPECT_EQ(read_capability_section(payload("{}", {1, 0, 0, 0, 0})).error().code(),
            KelvConfigErrorCode::UnknownDataFormatInBytes);
  EXPECT_EQ(read_capability_section(payload("")).error().code(), KelvConfigErrorCode::JsonError);
  // Blanks after the JSON are accepted, but any other trailing text, as in the next check, fails
  // the whole payload.
  EXPECT_EQ(read_scaling_section(payload(R"({"region":["eu"]}  )"))->region.size(), 1u);
  EXPECT_EQ(read_scaling_section(payload(R"({"region":["eu"]}x)")).error().code(), KelvConfigErrorCode::JsonError);
  EXPECT_EQ(read_capability_section(payload(R"({"allowed-outgoing-url":["https://a"]})"))->allowed_outgoing_url.size(),
            1u);
}

TEST(PackageMetadata, Build) {
  auto bare = build_package_metadata("app", "1.0", std::nullopt).value();
  EXPECT_EQ(bare, (StandardMetadata{"app", "1.0"}));

  Metadata m;
  m.author = "me";
  m.homepage = "https://example.com/x";
  m.licenses = "MIT OR Apache-2.0";
  m.source = "https://git.example.com/r";
  m.revision = "abc";
  auto full = build_package_metadata("app", "1.0", m).value();
  EXPECT_EQ(full.authors, "me");
  EXPECT_EQ(full.licenses, "MIT OR Apache-2.0");

  // The homepage and the license are both bad, and the error names the URL, so the homepage must
  // be checked before the license.
  Metadata bad_home = m;
  bad_home.homepage = "example";
  bad_home.licenses = "NOT-A-LICENSE";
  auto r = build_package_metadata("app", "1.0", bad_home);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), KelvConfigErrorCode::MalformedURL);
  EXPECT_TRUE(r.error().display().starts_with("URL 'example' was malformed. Inner error: ")) << r.error().display();

  Metadata bad_license = m;
  bad_license.licenses = "MIT OR FOO-1.0";
  auto l = build_package_metadata("app", "1.0", bad_license);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code(), KelvConfigErrorCode::InvalidLicense);
  // The message quotes the whole expression, not just the unknown FOO-1.0. The inner error is left
  // out of the comparison.
  EXPECT_TRUE(l.error().display().starts_with("License 'MIT OR FOO-1.0' is not a valid SPDX license. Inner error: "));

  Metadata bad_source = m;
  // A path without a scheme is not an absolute URL; the source is checked like the homepage.
  bad_source.source = "/relative/path";
  EXPECT_EQ(build_package_metadata("app", "1.0", bad_source).error().code(), KelvConfigErrorCode::MalformedURL);
}

TEST(PackageMetadata, LicenseExpressions) {
  // Identifiers match without regard to case, and a trailing +, a WITH exception, parentheses and
  // user-defined LicenseRef names are accepted.
  for (const char* ok : {"MIT", "mit", "Apache-2.0 WITH LLVM-exception", "(MIT OR Apache-2.0) AND BSD-3-Clause",
                         "GPL-2.0+", "LicenseRef-mine", "DocumentRef-doc:LicenseRef-x", "GPL-2.0-only OR MIT"}) {
    EXPECT_FALSE(license_error(ok)) << ok << ": " << license_error(ok).value_or("");
  }
  // These fail on an operator without an operand, an unclosed or stray parenthesis, an unknown
  // license or exception, or two licenses with no operator between them.
  for (const char* bad : {"", "MIT OR", "MIT AND (Apache-2.0", "Apache-2.0 WITH NOPE", "FOO", "MIT OR OR MIT",
                          "MIT Apache-2.0", "MIT,Apache-2.0", ")"}) {
    EXPECT_TRUE(license_error(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelv::config
