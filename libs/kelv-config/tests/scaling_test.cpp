/*
 * Checks how scaling settings and capabilities are read from TOML and JSON, and how their length
 * limits are reported. Reading and validating are separate steps: the readers settle keys, types
 * and shapes, then validate adds messages about values that are too long. In a scaling document,
 * top-level keys that are not base settings are taken as region names whose values are overrides,
 * which explains several of the errors and results expected here.
 */
#include "kelv-config/scaling.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace kelv::config {
namespace {

using reader::Format;

reader::ReadResult<Scaling> toml_scaling(const std::string& t) {
  return reader::read_document<Scaling>(Format::Toml, t, read_scaling);
}
reader::ReadResult<Scaling> json_scaling(const std::string& t) {
  return reader::read_document<Scaling>(Format::Json, t, read_scaling);
}

TEST(Scaling, ReadsBaseAndOverrides) {
  // The tables [eu] and [EU] are two regions, since names are case sensitive. Inside an override,
  // region and memory are unknown keys and are skipped without an error.
  auto s = toml_scaling(
               "region = [\"eu\", \"us\"]\nmax-parallel = 4\nmax-memory = \"512\"\ntimeout = \"30s\"\n"
               "[eu]\nmax-cpu = 2\nregion = [\"ignored\"]\nmemory = 1\n[EU]\nmax-parallel = 1\n")
               .value();
  EXPECT_EQ(s.region, (std::vector<std::string>{"eu", "us"}));
  EXPECT_EQ(s.max_parallel, 4);
  EXPECT_EQ(s.max_memory, "512");
  ASSERT_EQ(s.region_overrides.size(), 2u);
  EXPECT_EQ(s.region_overrides.begin()->first, "EU");  // byte order
  EXPECT_EQ(s.region_overrides.at("eu").max_cpu, 2);
  // The base value 4 is not copied into the override; an unset override field stays empty.
  EXPECT_FALSE(s.region_overrides.at("eu").max_parallel);
  // The reader takes a negative count as it stands.
  auto empty = toml_scaling("region = []\nmax-parallel = -1\n").value();
  EXPECT_TRUE(empty.region.empty());
  EXPECT_EQ(empty.max_parallel, -1);
}

TEST(Scaling, ReaderErrors) {
  struct Case {
    Format format;
    std::string text;
    std::string message;
  };
  // The misspelled max_parallel is taken for a region name, so its error speaks of OverrideScaling
  // rather than of an unknown key. Scaling refuses the array form, but an override accepts it with
  // up to four values in the order max-parallel, max-memory, max-cpu, timeout; a fifth fails.
  const Case cases[] = {
      {Format::Toml, "max-parallel = 4\n", "missing field `region`"},
      {Format::Toml, "region = \"eu\"\n", "invalid type: string \"eu\", expected a sequence"},
      {Format::Toml, "region = []\nmax-memory = 512\n", "invalid type: integer `512`, expected a string"},
      {Format::Toml, "region = []\nmax-parallel = \"4\"\n", "invalid type: string \"4\", expected i64"},
      {Format::Toml, "region = []\nmax-parallel = 4.0\n", "invalid type: floating point `4.0`, expected i64"},
      {Format::Toml, "region = []\nmax_parallel = 4\n", "invalid type: integer `4`, expected struct OverrideScaling"},
      {Format::Json, R"({"region":[],"region":[]})", "duplicate field `region`"},
      {Format::Json, R"([["eu"]])", "invalid type: sequence, expected struct Scaling"},
      {Format::Json, R"({"region":[],"eu":[1,"m",2,"t",5]})", "invalid length 5, expected struct OverrideScaling"},
      {Format::Json, R"({"region":[],"eu":{"max-cpu":1,"max-cpu":2}})", "duplicate field `max-cpu`"},
  };
  for (const auto& c : cases) {
    auto s = reader::read_document<Scaling>(c.format, c.text, read_scaling);
    ASSERT_FALSE(s) << c.text;
    // A substring match, so an expected text may leave out the end of a message, as the length
    // error does.
    EXPECT_NE(s.error().message().find(c.message), std::string::npos) << c.text << " -> " << s.error().message();
  }
}

TEST(Scaling, JsonForms) {
  // A repeated region replaces the earlier override as a whole instead of merging with it: max-cpu
  // from the first eu is gone after the second. A repeated base key such as region is an error
  // instead.
  auto s = json_scaling(R"({"region":["eu"],"max-parallel":null,"eu":{"max-cpu":1},"eu":[2,"1G"]})").value();
  EXPECT_FALSE(s.max_parallel);
  EXPECT_EQ(s.region_overrides.at("eu").max_parallel, 2);  // the later override wins
  EXPECT_EQ(s.region_overrides.at("eu").max_memory, "1G");
  EXPECT_FALSE(s.region_overrides.at("eu").max_cpu);
  // With a table as its value, the same misspelling as in ReaderErrors passes as a region called
  // max_parallel.
  auto misspelled = toml_scaling("region = []\n[max_parallel]\nmax-cpu = 1\n").value();
  EXPECT_EQ(misspelled.region_overrides.count("max_parallel"), 1u);
}

TEST(Capabilities, Forms) {
  auto empty = reader::read_document<Capabilities>(Format::Toml, "", read_capabilities).value();
  EXPECT_TRUE(empty.allowed_outgoing_url.empty());
  // The outer array stands for the struct and its one element is the list of URLs.
  auto list = reader::read_document<Capabilities>(Format::Json, R"([["https://a"]])", read_capabilities).value();
  EXPECT_EQ(list.allowed_outgoing_url.size(), 1u);
  EXPECT_TRUE(reader::read_document<Capabilities>(Format::Json, "[]", read_capabilities)->allowed_outgoing_url.empty());
  EXPECT_FALSE(reader::read_document<Capabilities>(Format::Json, R"([["a"],["b"]])", read_capabilities));
  // The root of a TOML document is a table, so the array form has to be reached through a key.
  // Unlike JSON, which fails on the second element, the TOML read succeeds and keeps the first
  // list.
  auto toml_array = reader::read_document<Capabilities>(
      Format::Toml, "v = [[\"a\"], [\"b\"]]\n",
      [](const reader::Value& root) { return read_capabilities(root.entries[0].value); });
  ASSERT_TRUE(toml_array) << toml_array.error().display();
  EXPECT_EQ(toml_array->allowed_outgoing_url, std::vector<std::string>{"a"});
  auto bad = reader::read_document<Capabilities>(Format::Toml, "allowed-outgoing-url = \"x\"\n", read_capabilities);
  EXPECT_EQ(bad.error().message(), "invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(capabilities_to_json(Capabilities{}).dump(), R"({"allowed-outgoing-url":[]})");
}

TEST(Scaling, FieldChecks) {
  Scaling s;
  // Each text is one over its limit except the base timeout, which has exactly 100 characters and
  // must pass.
  s.region = {"eu", "us", std::string(1025, 'r')};
  s.max_memory = std::string(101, 'm');
  s.timeout = std::string(100, 't');
  s.region_overrides["eu"] = OverrideScaling{std::nullopt, std::string(101, 'm'), std::nullopt, std::string(101, 't')};
  Messages m;
  s.validate("scaling", m);
  // The base fields come first, then the overrides, whose path uses the region name directly:
  // scaling.eu.max_memory.
  EXPECT_EQ(m, (Messages{"Field `scaling.region[2]` exceeds max length of 1024",
                         "Field `scaling.max_memory` exceeds max length of 100",
                         "Field `scaling.eu.max_memory` exceeds max length of 100",
                         "Field `scaling.eu.timeout` exceeds max length of 100"}));
  Capabilities c{{std::string(1025, 'u'), "ok"}};
  // Emptied so that the next comparison sees just the messages about the capabilities.
  m.clear();
  c.validate("capabilities", m);
  EXPECT_EQ(m, (Messages{"Field `capabilities.allowed-outgoing-url[0]` exceeds max length of 1024"}));
}

}  // namespace
}  // namespace kelv::config
