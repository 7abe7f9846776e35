/*
 * Runs stores and finds against a registry in a temporary home folder, and checks the JSON text of
 * the metadata on its own. Each registry test begins with a TempHome, which points the
 * configuration at a new folder and removes it at the end. The components come from prebuilt wasm
 * fixtures, to which named() adds a name, a version and input sections. The cases cover round
 * trips, replacing a version, a store that fails while writing, refused path parts, the texts of
 * find errors and the reading rules for metadata.
 */
#include "kelv-registry/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "kelv-config/sections.h"

namespace kelv::registry {
namespace {

namespace fs = std::filesystem;
using config::Bytes;

// Gives a test its own empty home for as long as the object lives. The environment variable
// belongs to the whole process, so two of these must not overlap. It has to be created before the
// first registry call, which would otherwise use the real home.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "kelv-registry-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so it needs the writable buffer of `tmpl`.
    path_ = mkdtemp(tmpl.data());
    ::setenv("KELV_CUSTOM_USER_HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    ::unsetenv("KELV_CUSTOM_USER_HOME");
    // The overload with an error code keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Spells out the expected place of the registry instead of asking config::registry_dir(), so the
  // tests also check that the variable is honoured.
  fs::path root() const { return path_ / ".kelv" / "registry"; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, so the text is in the file when
// the function returns.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A missing or empty fixture marks the test as failed and names the tools that build it.
// ADD_FAILURE does not stop the test, which goes on with empty bytes.
Bytes fixture(const std::string& file, const std::string& tools) {
  const fs::path path = fs::path(KELV_REGISTRY_FIXTURES) / file;
  if (!fs::exists(path) || fs::file_size(path) == 0) {
    ADD_FAILURE() << "missing " << path << ": " << tools << " (installed by scripts/setup) build it";
  }
  return read_all(path);
}
// The WASI core module built by the configuration library's tests (clang 19 and wasi-libc).
Bytes fixture_module() { return fixture("core.wasm", "clang-19 and wasi-libc"); }
// The component made from it with jco and its preview-1 adapter.
Bytes fixture_component() { return fixture("component.wasm", "clang-19 and jco"); }

// The component with a name, a version and input sections written into it.
Bytes named(const Bytes& base, std::string name, std::optional<std::string> version, const config::Input& input = {}) {
  config::StandardMetadata meta;
  meta.name = std::move(name);
  // Without a version an empty one is written first and its section is cut off again below.
  meta.version = version.value_or("");
  auto with_meta = config::apply_package_metadata(base, meta);
  EXPECT_TRUE(with_meta.has_value());
  Bytes out = *with_meta;
  if (!version) {
    // The writer always appends a "version" section, last: drop the empty one again.
    const Bytes tail = {0x00, 0x08, 0x07, 'v', 'e', 'r', 's', 'i', 'o', 'n'};
    // Compares the last 10 bytes with the expected section before cutting, so a change in the
    // writer shows up here instead of damaging the component.
    EXPECT_TRUE(out.size() > tail.size() && std::equal(tail.begin(), tail.end(), out.end() - tail.size()));
    out.resize(out.size() - tail.size());
  }
  // Has to come after the cut, because the version section is the last one only until the inputs
  // are appended.
  EXPECT_TRUE(config::append_input_sections(out, input).has_value());
  return out;
}

// Mixes upper and lower case names to show the sort order, leaves one variable without a default,
// and uses 1.0 to show how a whole floating-point number is turned into text.
config::Input sample_input() {
  config::Input input;
  input.env["port"] = config::Env{config::EnvValue::with_default(std::uint16_t{8080}), false};
  input.env["Api"] = config::Env{config::EnvValue(config::EnvType::String), true};
  input.env["RATE"] = config::Env{config::EnvValue::with_default(1.0), false};
  input.env["FLAG"] = config::Env{config::EnvValue::with_default(true), false};
  input.secrets["TOKEN"] = config::Secret{config::ValueType::String};
  input.files["conf"] = config::File{"/etc/app.conf"};
  return input;
}

// Directory iteration has no fixed order, so the names are sorted to make them comparable with a
// list.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RegistryComponent, RoundTripWithARealComponent) {
  TempHome home;
  const Bytes component = named(fixture_component(), "api", "1.0.0", sample_input());
  auto stored = store_component_in_registry("acme", component);
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  // The hash is that of the bytes passed in, with the sections added by named(), not that of the
  // bare fixture.
  EXPECT_EQ(stored->hash, component_hash(component));
  // 32 bytes of SHA-256 at two digits each.
  EXPECT_EQ(stored->hash.size(), 64u);
  EXPECT_EQ(stored->folder, home.root() / "acme" / "api" / "1.0.0");
  EXPECT_EQ(entries(stored->folder),
            (std::vector<std::string>{stored->hash + ".wasm", "kelv_metadata.json", "registry_metadata.json"}));
  // Nothing but the version folder next to it: the temporary folder is gone.
  EXPECT_EQ(entries(home.root() / "acme" / "api"), std::vector<std::string>{"1.0.0"});

  auto found = find_registry_component("acme", "api", "1.0.0");
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(found->bytes, component);
  // A fatal check, because the lines below index the first four entries.
  ASSERT_EQ(found->metadata.environment_values.size(), 4u);
  // Byte order: upper-case names first.
  EXPECT_EQ(found->metadata.environment_values[0].name, "Api");
  EXPECT_EQ(found->metadata.environment_values[1].name, "FLAG");
  EXPECT_EQ(found->metadata.environment_values[1].default_value, "true");
  // This is RATE: its default of 1.0 is stored as "1", without a decimal point.
  EXPECT_EQ(found->metadata.environment_values[2].default_value, "1");
  EXPECT_EQ(found->metadata.environment_values[3].name, "port");
  EXPECT_EQ(found->metadata.environment_values[3].type, EnvValueType::U16);
  EXPECT_EQ(found->metadata.files.at("conf").output_path, "/etc/app.conf");
  EXPECT_EQ(found->metadata.secrets.at("TOKEN").type, EnvValueType::String);

  std::ifstream wasm_meta(stored->folder / "registry_metadata.json");
  std::string text((std::istreambuf_iterator<char>(wasm_meta)), std::istreambuf_iterator<char>());
  // The file is compared as text, since key order and the indent of two are part of what is
  // stored.
  EXPECT_TRUE(text.starts_with("{\n  \"is_component\": true,\n  \"inner_name\": \"api\",\n")) << text;
  // No comma follows the version, which shows that it is the last key.
  EXPECT_NE(text.find("\n  \"version\": \"1.0.0\"\n}"), std::string::npos) << text;
}

TEST(Registry, RoundTripWithARealCoreModule) {
  TempHome home;
  // A core module takes the same path as a component; the difference checked below is
  // "is_component": false.
  const Bytes module = named(fixture_module(), "hello", "0.1.0", sample_input());
  auto stored = store_component_in_registry("00000000-0000-0000-0000-000000000000", module);
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  auto found = find_registry_component("00000000-0000-0000-0000-000000000000", "hello", "0.1.0");
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(found->bytes, module);
  EXPECT_EQ(found->metadata.environment_values.size(), 4u);
  std::ifstream wasm_meta(stored->folder / "registry_metadata.json");
  std::string text((std::istreambuf_iterator<char>(wasm_meta)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("{\n  \"is_component\": false,\n  \"inner_name\": \"hello\",\n")) << text;
}

TEST(Registry, StoringAgainReplacesTheVersion) {
  TempHome home;
  const Bytes base = fixture_module();
  const Bytes first = named(base, "api", "1.0.0");
  ASSERT_TRUE(store_component_in_registry("acme", first).has_value());
  // Storing identical bytes again is not an error. The target exists this time, so the new folder
  // replaces a present one and must again hold exactly three files.
  ASSERT_TRUE(store_component_in_registry("acme", first).has_value());
  const fs::path folder = home.root() / "acme" / "api" / "1.0.0";
  EXPECT_EQ(entries(folder).size(), 3u);

  // Stray entries go; a link to a folder is removed as a link and its target stays.
  const fs::path outside = home.path() / "outside";
  // Lies inside the temporary home but outside the registry, so it is cleaned up with the test and
  // a store has no reason to touch it.
  fs::create_directories(outside);
  write_text(outside / "keep.txt", "keep");
  fs::create_directories(folder / "stray");
  write_text(folder / "stray" / "x", "x");
  fs::create_directory_symlink(outside, folder / "link");

  // A rebuilt component under the same version replaces the old .wasm file.
  const Bytes rebuilt = named(base, "api", "1.0.0", sample_input());
  auto stored = store_component_in_registry("acme", rebuilt);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(entries(folder),
            (std::vector<std::string>{stored->hash + ".wasm", "kelv_metadata.json", "registry_metadata.json"}));
  // The link went away with the old folder, but deleting it did not reach through to the file
  // behind it.
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_EQ(find_registry_component("acme", "api", "1.0.0")->bytes, rebuilt);
}

TEST(Registry, AFailedStoreKeepsThePreviousVersion) {
  TempHome home;
  const Bytes base = fixture_module();
  const Bytes first = named(base, "api", "1.0.0");
  ASSERT_TRUE(store_component_in_registry("acme", first).has_value());
  const fs::path name_folder = home.root() / "acme" / "api";

  // Files may not grow beyond 1000 bytes for a moment: the new component cannot be written
  // (this binds every user, the super-user included).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; once it is ignored, write() returns an error
  // that the store can report.
  auto old_signal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without special rights.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after limit and signal are restored, because a fatal
  // assertion would leave the test with both still changed.
  auto failed = store_component_in_registry("acme", named(base, "api", "1.0.0", sample_input()));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_signal);

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), RegistryErrorCode::StdIoError);
  auto found = find_registry_component("acme", "api", "1.0.0");
  ASSERT_TRUE(found.has_value()) << found.error().display();
  // The bytes are those of the first store, not a mix with the failed one.
  EXPECT_EQ(found->bytes, first);
  // The version folder is the only entry: the half-written temporary folder is gone.
  EXPECT_EQ(entries(name_folder), std::vector<std::string>{"1.0.0"});
}

TEST(Registry, Refusals) {
  TempHome home;
  const Bytes base = fixture_module();

  // No version: refused, nothing created.
  auto no_version = store_component_in_registry("acme", named(base, "api", std::nullopt, sample_input()));
  ASSERT_FALSE(no_version.has_value());
  EXPECT_EQ(no_version.error().display(), "Required field 'version' was not found in wasm metadata");
  // Not even the root exists, since the version is checked before folders are created.
  EXPECT_FALSE(fs::exists(home.root()));

  // A core module that is not even parseable as one: the section reader's error.
  const Bytes garbage = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0xff};
  auto bad = store_component_in_registry("acme", garbage);
  ASSERT_FALSE(bad.has_value());
  // A failure to read the sections is reported with this code, whatever the section reader found
  // wrong.
  EXPECT_EQ(bad.error().code(), RegistryErrorCode::CacheError);

  // Parts that would leave their folder.
  struct Case {
    std::string org, name, version;
  };
  // Each case has one bad part and two good ones, so every one of the three checks is reached:
  // "a/../.." has a bad part in the middle, "1/./x" a single dot and "a//b" an empty part.
  const Case cases[] = {{"..", "api", "1"}, {"acme", "..", "1"}, {"acme", "api", ".."}, {"/etc", "api", "1"},
                        {"a/../..", "api", "1"}, {"", "api", "1"}, {"acme", "api", "1/./x"}, {"acme", "a//b", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.org + "|" + c.name + "|" + c.version);
    auto r = find_registry_component(c.org, c.name, c.version);
    ASSERT_FALSE(r.has_value());
    // With an empty registry an accepted part would end in PathDoesNotExistError, so this code and
    // the text below prove that the check came first.
    EXPECT_EQ(r.error().code(), RegistryErrorCode::StdIoError);
    EXPECT_NE(r.error().display().find("for the registry"), std::string::npos) << r.error().display();
  }
  // The component is valid here, so the refusal can come only from the organisation.
  auto dotdot = store_component_in_registry("..", named(base, "api", "1"));
  ASSERT_FALSE(dotdot.has_value());
  EXPECT_EQ(dotdot.error().code(), RegistryErrorCode::StdIoError);
  // This version is embedded in the component, so the check on values read from the sections is
  // the one that refuses it.
  auto version_dotdot = store_component_in_registry("acme", named(base, "api", ".."));
  ASSERT_FALSE(version_dotdot.has_value());
  EXPECT_EQ(version_dotdot.error().code(), RegistryErrorCode::StdIoError);
  // After every refused find and store the root still does not exist.
  EXPECT_FALSE(fs::exists(home.root()));
}

// Builds one version folder by hand and changes it step by step, so each find meets the next
// error. The steps depend on each other: what one adds or removes is the starting point of the
// next.
TEST(Registry, FindingTexts) {
  TempHome home;
  const fs::path folder = home.root() / "acme" / "api" / "1.0.0";

  auto absent = find_registry_component("acme", "api", "1.0.0");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().display(), "Path '" + folder.string() + "' does not exists");

  fs::create_directories(folder / "sub");
  write_text(folder / "kelv_metadata.json", R"({"environment_values":[],"files":{},"secrets":{}})");
  write_text(folder / "registry_metadata.json", "{}");
  // The search does not go down into subfolders, so this file must not be found.
  write_text(folder / "sub" / "nested.wasm", "x");
  auto none = find_registry_component("acme", "api", "1.0.0");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "No .wasm files found at '" + folder.string() + "'");

  // Four letters are enough, as a find returns the bytes without parsing them as wasm.
  write_text(folder / "abc.wasm", "wasm");
  ASSERT_TRUE(find_registry_component("acme", "api", "1.0.0").has_value());

  // Contains ".wasm" without ending in it, and so counts as a second match.
  write_text(folder / "abc.wasm.bak", "old");
  auto many = find_registry_component("acme", "api", "1.0.0");
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().display(), "Multiple .wasm files found at '" + folder.string() + "'");
  // Removed again, because the listing comes before the metadata is read and its error would hide
  // the next two.
  fs::remove(folder / "abc.wasm.bak");

  fs::remove(folder / "kelv_metadata.json");
  auto no_meta = find_registry_component("acme", "api", "1.0.0");
  ASSERT_FALSE(no_meta.has_value());
  EXPECT_EQ(no_meta.error().code(), RegistryErrorCode::StdIoError);

  // The file can be read this time but is not complete JSON, so the code changes from StdIoError
  // to SerializeMetadataError.
  write_text(folder / "kelv_metadata.json", "{");
  auto bad_meta = find_registry_component("acme", "api", "1.0.0");
  ASSERT_FALSE(bad_meta.has_value());
  EXPECT_EQ(bad_meta.error().code(), RegistryErrorCode::SerializeMetadataError);
}

TEST(RegistryMetadata, JsonTexts) {
  KelvRegistryMetadata empty;
  // Empty maps keep both of their nested keys in the text.
  EXPECT_EQ(*write_registry_metadata_json(empty),
            "{\n  \"environment_values\": [],\n  \"files\": {\n    \"files\": {}\n  },\n  \"secrets\": {\n"
            "    \"secrets\": {}\n  }\n}");

  config::ComponentSections sections;
  sections.env["b"] = config::Env{config::EnvValue::with_default(char32_t{U'é'}), false};
  sections.env["B"] = config::Env{config::EnvValue::with_default(std::int64_t{-3}), true};
  // Without a default the text shows null, and the read below must turn that back into an unset
  // value.
  sections.env["a"] = config::Env{config::EnvValue(config::EnvType::F64), false};
  sections.secrets["S"] = config::Secret{config::ValueType::Bool};
  sections.files["f"] = config::File{"/x"};
  const KelvRegistryMetadata built = build_registry_metadata(sections);
  EXPECT_EQ(*write_registry_metadata_json(built),
            "{\n"
            "  \"environment_values\": [\n"
            "    {\n      \"name\": \"B\",\n      \"type\": \"S64\",\n      \"optional\": true,\n"
            "      \"default_value\": \"-3\"\n    },\n"
            "    {\n      \"name\": \"a\",\n      \"type\": \"F64\",\n      \"optional\": false,\n"
            "      \"default_value\": null\n    },\n"
            "    {\n      \"name\": \"b\",\n      \"type\": \"Char\",\n      \"optional\": false,\n"
            "      \"default_value\": \"é\"\n    }\n"
            "  ],\n"
            "  \"files\": {\n    \"files\": {\n      \"f\": {\n        \"output_path\": \"/x\"\n      }\n    }\n  },\n"
            "  \"secrets\": {\n    \"secrets\": {\n      \"S\": {\n        \"type\": \"Bool\"\n      }\n    }\n  }\n"
            "}");
  // Writing and reading again must give an equal record, including the null default and the nested
  // maps.
  EXPECT_EQ(read_registry_metadata_json(*write_registry_metadata_json(built)), built);

  config::WasmMetadata core;
  core.is_component = false;
  // A tool with an empty version keeps its entry, with "" as the value; the texts that are not set
  // become null.
  core.producers = std::vector<config::ProducerField>{{"language", {{"C11", ""}}}};
  EXPECT_EQ(*write_wasm_metadata_json(core),
            "{\n  \"is_component\": false,\n  \"inner_name\": null,\n  \"producers\": [\n    [\n      \"language\",\n"
            "      {\n        \"C11\": \"\"\n      }\n    ]\n  ],\n  \"authors\": null,\n  \"description\": null,\n"
            "  \"licenses\": null,\n  \"source\": null,\n  \"homepage\": null,\n  \"revision\": null,\n"
            "  \"version\": null\n}");
}

TEST(RegistryMetadata, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // The checks after the loop use cases[1] and cases[3] by index, so a new case belongs at the end
  // or those indexes must change with it.
  const Case cases[] = {
      {"no default_value", R"({"environment_values":[{"name":"A","type":"U8","optional":false}],"files":{},"secrets":{}})",
       true},
      {"extra keys everywhere",
       R"({"x":1,"environment_values":[{"name":"A","type":"U8","optional":false,"y":2}],)"
       R"("files":{"z":0,"files":{"f":{"output_path":"/p","w":1}}},"secrets":{"q":1,"secrets":{"s":{"type":"Char","v":0}}}})",
       true},
      {"missing inner maps", R"({"environment_values":[],"files":{},"secrets":{}})", true},
      {"array forms", R"([[["A","Bool",true,"true"]],[{"f":["/p"]}],[{"s":["String"]}]])", true},
      {"no optional", R"({"environment_values":[{"name":"A","type":"U8"}],"files":{},"secrets":{}})", false},
      {"lower-case type", R"({"environment_values":[{"name":"A","type":"bool","optional":false}],"files":{},"secrets":{}})",
       false},
      {"repeated key", R"({"environment_values":[],"files":{},"files":{},"secrets":{}})", false},
      {"no secrets", R"({"environment_values":[],"files":{}})", false},
      {"trailing value", R"({"environment_values":[],"files":{},"secrets":{}} {})", false},
      {"file without output_path", R"({"environment_values":[],"files":{"files":{"f":{}}},"secrets":{}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_registry_metadata_json(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? std::string("read") : r.error().display());
    if (!r) {
      // Syntax errors, missing fields and unknown type names share one code.
      EXPECT_EQ(r.error().code(), RegistryErrorCode::SerializeMetadataError);
    }
  }
  auto extra = read_registry_metadata_json(cases[1].text);
  ASSERT_TRUE(extra.has_value());
  // Acceptance alone is not enough: the known values must come through although unknown keys
  // surround them.
  EXPECT_EQ(extra->files.at("f").output_path, "/p");
  EXPECT_EQ(extra->secrets.at("s").type, EnvValueType::Char);
  auto arrays = read_registry_metadata_json(cases[3].text);
  ASSERT_TRUE(arrays.has_value());
  // The fourth position of the inner list is the default, so the text "true" lands there and the
  // boolean before it in `optional`.
  EXPECT_EQ(arrays->environment_values.at(0).default_value, "true");
}

}  // namespace
}  // namespace kelv::registry
