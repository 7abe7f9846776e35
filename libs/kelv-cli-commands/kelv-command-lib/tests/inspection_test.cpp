// The checks of a built component that the deploy road makes.
#include "kelv-command-lib/inspection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "kelv-config/metadata.h"
#include "support/testing/tools.h"
#include "test_support.h"

namespace kelv::command {
namespace {

// Each row gives a target and the three parts expected from it. The second argument, "42", becomes
// the owner when the target has no "/", as in "shop:1.0.0". Only the first "/" separates the
// owner, so "a/b/c:1" gives owner "a" and name "b/c".
TEST(SplitComponentPath, Table) {
  struct Case {
    std::string target;
    std::string owner, name, version;  // empty owner: refused
  };
  const std::vector<Case> cases = {
      {"acme/shop:1.0.0", "acme", "shop", "1.0.0"},
      {"shop:1.0.0", "42", "shop", "1.0.0"},
      {"a/b/c:1", "a", "b/c", "1"},
      {"acme/shop", "", "", ""},
      {"/shop:1.0", "", "", ""},
      {"acme/:1.0", "", "", ""},
      {"acme/shop:", "", "", ""},
      {"shop", "", "", ""},
      // A second ":" is refused, so the registry lookup and the pipeline never read different
      // versions.
      {"a/b:1:2", "", "", ""},
  };
  for (const auto& c : cases) {
    auto split = split_component_path(c.target, "42");
    // An empty expected owner marks a refusal. The ASSERT lines end the whole test at the first
    // row with the wrong outcome, because the lines after them read error() or the split value,
    // and only one of the two exists.
    if (c.owner.empty()) {
      ASSERT_FALSE(split.has_value()) << c.target;
      EXPECT_EQ(split.error().debug(), "InvalidComponentTarget") << c.target;
      // The message repeats the target exactly as given, so this text changes with every row.
      EXPECT_EQ(split.error().display(),
                "Invalid component_target path '" + c.target + "'. Expected format: organization/component:version.");
    } else {
      ASSERT_TRUE(split.has_value()) << c.target;
      EXPECT_EQ(split->owner, c.owner) << c.target;
      EXPECT_EQ(split->name, c.name) << c.target;
      EXPECT_EQ(split->version, c.version) << c.target;
    }
  }
}

config::Trigger http() { return config::Trigger{config::Http{.path = "/", .method = "GET", .cors = std::nullopt}}; }
config::Trigger cron_trigger(std::string schedule) { return config::Trigger{config::CronJob{std::move(schedule), 10}}; }
config::Trigger long_running() { return config::Trigger{config::LongRunning{}}; }
config::Trigger job() { return config::Trigger{config::Job{}}; }

TEST(CheckTriggerExports, Table) {
  struct Case {
    std::vector<config::Trigger> triggers;
    std::vector<std::string> exports;
    std::string error;  // empty: passes
  };
  // These two messages are shared constants because the last row, with an http and a cron trigger
  // and no exports, must report just the http one, which stands first in the list.
  const std::string http_missing =
      "Application `app` has a http-trigger defined, but is missing the required wasi-exports: "
      "`wasi:http/incoming-handler`";
  const std::string cron_missing =
      "Application `app` has a cronjob-trigger defined, but is missing the required wasi-exports: `wasi:cli/run` "
      "or `_start`";
  const std::vector<Case> cases = {
      {{http()}, {"wasi:http/incoming-handler@0.2.0"}, ""},
      {{http()}, {"wasi:http/incoming-handle"}, http_missing},
      {{cron_trigger("@daily")}, {"_start"}, ""},
      {{cron_trigger("@daily")}, {"_start2"}, cron_missing},
      {{cron_trigger("@daily")}, {"wasi:cli/run@0.2.0"}, ""},
      {{long_running()}, {"memory"},
       "Application `app` has a long-running-trigger defined, but is missing the required wasi-exports: "
       "`wasi:cli/run` or `_start`"},
      {{job()}, {}, ""},
      {{http(), cron_trigger("@daily")}, {}, http_missing},
  };
  for (const auto& c : cases) {
    config::AppDefinition app;
    app.name = "app";
    app.triggers = c.triggers;
    auto checked = check_trigger_exports(app, c.exports);
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not touched for
      // a result that holds a value. The same pattern is used with has_value() throughout these
      // tests.
      EXPECT_TRUE(checked.has_value()) << checked.error().display();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.error;
      EXPECT_EQ(checked.error().display(), c.error);
    }
  }
}

// The first two schedules show the accepted forms: six fields, and a shorthand such as "@hourly".
// Two bad schedules are then added behind them, so the test can tell that checking stops at the
// first bad one and does not report the last.
TEST(ValidateCronSchedules, TheFirstScheduleThatDoesNotParseIsNamed) {
  config::AppDefinition app;
  app.name = "app";
  app.triggers = {cron_trigger("0 */5 * * * *"), cron_trigger("@hourly")};
  EXPECT_TRUE(validate_cron_schedules(app).has_value());
  app.triggers.push_back(cron_trigger("every minute"));
  app.triggers.push_back(cron_trigger("also bad"));
  auto checked = validate_cron_schedules(app);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().debug(), "InvalideCronJobSchedule");
  EXPECT_EQ(checked.error().display(), "Invalid cronjob-trigger schedule `every minute`");
}

// A module without exports, as the ListComponentExports test confirms. It serves as a neutral
// base: a section or export found after embedding cannot have been there before.
const config::Bytes kEmptyModule = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};

// Only secrets are filled in while env and files stay empty, so one call shows both sides of the
// rule: a filled table is logged and written, an empty one leaves no trace in the log.
TEST(EmbedComponentInputs, WritesTheNonEmptyInputSectionsAndTheMetadata) {
  config::RawComponent component;
  component.name = "hello";
  component.version = "0.1.0";
  component.metadata = config::Metadata{.author = std::nullopt, .description = "says hello", .homepage = std::nullopt,
                                        .licenses = std::nullopt, .revision = std::nullopt, .source = std::nullopt};
  component.input = config::Input{};
  component.input->secrets["API_KEY"] = config::Secret{};
  component.input->secrets["DB_PASSWORD"] = config::Secret{};
  // The capture has to be in place before the call below, since it only receives records written
  // while it is installed.
  testing::CapturedLog log;
  auto embedded = embed_component_inputs(kEmptyModule, component);
  ASSERT_TRUE(embedded.has_value()) << embedded.error().display();
  // Only the non-empty table is listed, at DEBUG, under the inspection target.
  std::vector<std::string> lines;
  // Records from other targets are skipped, so unrelated logging does not break the test. The
  // comparison after the loop is exact: a heading or line for env or files would make it fail, and
  // so would a different order.
  for (const auto& r : log.records()) {
    if (r.target != "kelv_command_lib::wasm::wasmodule") continue;
    EXPECT_EQ(r.level, telemetry::Level::Debug) << r.message;
    lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Input (Secrets):", "- API_KEY", "- DB_PASSWORD"}));
  auto read = config::read_component_metadata(*embedded);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_TRUE(read->env.empty());
  EXPECT_EQ(read->secrets.size(), 2u);
  EXPECT_TRUE(read->secrets.contains("API_KEY"));
  ASSERT_TRUE(read->package.has_value());
  EXPECT_EQ(read->package->version, "0.1.0");
  EXPECT_EQ(read->package->description, "says hello");
  // No kelv-env-metadata section for an empty env table.
  std::string text(embedded->begin(), embedded->end());
  EXPECT_EQ(text.find("kelv-env-metadata"), std::string::npos);
  EXPECT_NE(text.find("kelv-secrets"), std::string::npos);

  // Input that is not a module must come back as an error value, and here the failure is reported
  // under the config library's error name.
  auto broken = embed_component_inputs(config::Bytes{1, 2, 3}, component);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().debug(), "KelvConfigCacheError");
}

// A module with nothing to export gives an empty list, which is a success and must stay distinct
// from a load failure. For the failure only the start of the message is compared, because the
// rest, after the backtick, is the detail of the load error.
TEST(ListComponentExports, NamesOrTheLoadFailure) {
  auto none = list_component_exports(kEmptyModule);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->empty());
  auto broken = list_component_exports(config::Bytes{0x00, 0x61, 0x73, 0x6d, 0x09});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().debug(), "UnableToLoadWasmModule");
  EXPECT_TRUE(broken.error().display().starts_with("Unable load the compiled wasm-module: `")) << broken.error().display();
}


// ---------------------------------------------------------------------------------------------
// Real binaries (built with the tests: clang 19 + wasi-libc, and jco's command adapter): what the
// deploy road embeds must stay a valid binary that outside tools and kelv-config both read.

namespace fs = std::filesystem;

// A fresh temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so it needs a writable buffer; that
    // is why the template is a local string passed through data().
    std::string tmpl = (fs::temp_directory_path() / "kelv-inspection-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, and an
    // exception leaving a destructor would end the program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives nullopt when the file cannot be opened, which lets the caller tell an unbuilt fixture from
// an empty one.
std::optional<config::Bytes> fixture(const char* name) {
  std::ifstream in(fs::path(KELV_COMMAND_LIB_FIXTURES) / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return config::Bytes(text.begin(), text.end());
}

void write_bytes(const fs::path& p, const config::Bytes& b) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The file
  // is therefore complete before an outside tool is started on it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct Ran {
  // The raw result of std::system, not an exit code: on Linux a command that exits with 1 gives
  // 256 here. Compare it with 0 only. The initial -1 cannot be mistaken for success.
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so a missing output file shows up in the
// caller's checks on the text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a command line built only from the test's own tool and temporary paths.
Ran run(const std::string& command, const fs::path& scratch) {
  // The two file names are the same for each call with the same scratch folder, so a later run
  // overwrites them. That is harmless because both are read into the result before this function
  // returns.
  const fs::path out = scratch / "command-output.txt";
  const fs::path err = scratch / "command-errors.txt";
  Ran r;
  // The redirections are added at the end and so apply to the last command of the line. In a
  // command joined with "&&" or "|" the earlier parts would not be fully captured.
  r.status = std::system((command + " > '" + out.string() + "' 2> '" + err.string() + "'").c_str());
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

// Each of the three input tables gets one entry, so all three kelv sections have to be written.
// The test compares the tables read back with these for equality, which covers the typed default
// 8080 and the file path as well as the keys. Revision and source stay unset.
config::RawComponent fixture_definition() {
  config::RawComponent c;
  c.name = "kelv-fixture";
  c.version = "0.2.0";
  c.metadata = config::Metadata{.author = "Kelv Tests",
                                .description = "embedded by the deploy road",
                                .homepage = "https://example.com/fixture",
                                .licenses = "Apache-2.0",
                                .revision = std::nullopt,
                                .source = std::nullopt};
  c.input = config::Input{};
  c.input->env["PORT"] = config::Env{config::EnvValue::with_default(std::uint16_t{8080}), false};
  c.input->secrets["API_KEY"] = config::Secret{config::ValueType::String};
  c.input->files["config"] = config::File{"/etc/app.toml"};
  return c;
}

// The name and producers of the outermost binary as the npm tool reports them.
nlohmann::json metadata_show(const fs::path& binary, const fs::path& scratch) {
  // KELV_JCO is a string literal supplied by the build, joined to its neighbours at compile time;
  // the single quotes keep a path with spaces in one word.
  auto shown = run("'" KELV_JCO "' metadata-show --json '" + binary.string() + "'", scratch);
  EXPECT_EQ(shown.status, 0) << shown.err;
  // With the last argument false, a parse error yields a discarded value instead of an exception.
  // That value is not an array, so bad output reaches the failure branch below.
  auto parsed = nlohmann::json::parse(shown.out, nullptr, false);
  if (!parsed.is_array() || parsed.empty()) {
    ADD_FAILURE() << "metadata-show answered: " << shown.out.substr(0, 400) << shown.err;
    // An empty object keeps the caller's value() lookups working with their defaults; on a value
    // that is not an object they would throw and hide the failure just recorded.
    return nlohmann::json::object();
  }
  return parsed.at(0);
}

// Runs the same definition through a core module and a component. Each result is first read by the
// project's own code, then by outside tools, so a mistake shared by writer and reader cannot pass
// unnoticed. The readings taken before embedding are the reference for what must be kept.
TEST(EmbedComponentInputs, RealBinariesStayValidAndEveryReaderSeesTheSections) {
  struct Case {
    const char* file;
    bool component;
    std::string export_name;  // one export the binary must keep
  };
  const std::vector<Case> cases = {{"core.wasm", false, "_start"}, {"component.wasm", true, "wasi:cli/run"}};
  const config::RawComponent definition = fixture_definition();
  for (const auto& c : cases) {
    // Adds the fixture's name to each failure in this pass, since both passes run the same checks.
    SCOPED_TRACE(c.file);
    auto original = fixture(c.file);
    if (!original) KELV_MISSING_TOOL("clang-19", "jco");
    // Declared inside the loop, so each fixture gets its own folder and it is removed even when an
    // ASSERT returns early.
    TempDir tmp;
    // The untouched binary is written out too, because the npm tool's view of it is needed later
    // for comparison.
    write_bytes(tmp.path() / "original.wasm", *original);
    auto before = config::read_component_metadata(*original);
    ASSERT_TRUE(before.has_value()) << before.error().display();
    auto exports_before = list_component_exports(*original);
    ASSERT_TRUE(exports_before.has_value()) << exports_before.error().display();

    auto embedded = embed_component_inputs(*original, definition);
    ASSERT_TRUE(embedded.has_value()) << embedded.error().display();
    const fs::path out = tmp.path() / "embedded.wasm";
    write_bytes(out, *embedded);

    // kelv-config reads back every section and the standard metadata; producers are kept.
    auto after = config::read_component_metadata(*embedded);
    ASSERT_TRUE(after.has_value()) << after.error().display();
    EXPECT_EQ(after->env, definition.input->env);
    EXPECT_EQ(after->secrets, definition.input->secrets);
    EXPECT_EQ(after->files, definition.input->files);
    ASSERT_TRUE(after->package.has_value());
    EXPECT_EQ(after->package->is_component, c.component);
    EXPECT_EQ(after->package->inner_name, "kelv-fixture");
    EXPECT_EQ(after->package->version, "0.2.0");
    EXPECT_EQ(after->package->authors, "Kelv Tests");
    EXPECT_EQ(after->package->description, "embedded by the deploy road");
    EXPECT_EQ(after->package->homepage, "https://example.com/fixture");
    EXPECT_EQ(after->package->licenses, "Apache-2.0");
    // Producers are not part of the definition, so the expected value comes from the original
    // binary. Embedding must add metadata without dropping what the build tools recorded.
    EXPECT_EQ(after->package->producers, before->package->producers);

    // Our engine still loads it, with the same exports.
    auto exports_after = list_component_exports(*embedded);
    ASSERT_TRUE(exports_after.has_value()) << exports_after.error().display();
    EXPECT_EQ(*exports_after, *exports_before);
    EXPECT_TRUE(std::any_of(exports_after->begin(), exports_after->end(),
                            [&](const std::string& e) { return e.starts_with(c.export_name); }));

    // The npm tool sees the new name and the producers it saw before.
    auto shown_before = metadata_show(tmp.path() / "original.wasm", tmp.path());
    auto shown = metadata_show(out, tmp.path());
    EXPECT_EQ(shown.value("name", std::string()), "kelv-fixture") << shown.dump();
    // A missing key becomes null on both sides, so this compares what the tool says before and
    // after without demanding that it reports producers.
    EXPECT_EQ(shown.value("producers", nlohmann::json()), shown_before.value("producers", nlohmann::json()));

    // Its printer shows the sections the deploy road wrote, each on a line of its own (a core
    // module's placed after its data section).
    auto printed = run("'" KELV_JCO "' print '" + out.string() + "'", tmp.path());
    ASSERT_EQ(printed.status, 0) << printed.err;
    struct Shown {
      std::string section;
      std::string holds;  // text the printed line ends with or contains
      // True for the plain text sections. Their expected text includes both quotes and the closing
      // bracket, as in "0.2.0"), so the payload must be exactly that text with nothing around it.
      // The kelv sections carry more than the key, so for them it is enough that the line contains
      // it.
      bool at_end;
    };
    const std::vector<Shown> shown_sections = {
        {"kelv-env-metadata", "PORT", false}, {"kelv-secrets", "API_KEY", false},
        {"kelv-files", "/etc/app.toml", false}, {"version", "\"0.2.0\")", true},
        {"authors", "\"Kelv Tests\")", true}, {"licenses", "\"Apache-2.0\")", true},
        {"description", "\"embedded by the deploy road\")", true},
    };
    for (const auto& wanted : shown_sections) {
      // The closing quote belongs to the search text, so "version" cannot match a section whose
      // name merely begins with it.
      const std::string opening = "(@custom \"" + wanted.section + "\"";
      auto at = printed.out.find(opening);
      ASSERT_NE(at, std::string::npos) << opening;
      auto end = printed.out.find('\n', at);
      // Cuts out one printed line. When the section is on the last line without a newline, npos as
      // the length takes the rest of the text.
      const std::string line = printed.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (wanted.at_end) {
        EXPECT_TRUE(line.ends_with(wanted.holds)) << line;
      } else {
        EXPECT_NE(line.find(wanted.holds), std::string::npos) << line;
      }
    }

    if (c.component) {
      // Running it validates the whole component first.
      auto ran = run("'" KELV_JCO "' run '" + out.string() + "'", tmp.path());
      EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
      EXPECT_NE(ran.out.find("hello from a kelv command-lib fixture"), std::string::npos) << ran.out;
    } else {
      // The core module is checked with the wasm-validate and wasm-objdump commands, while the
      // component branch relies on running the result.
      auto valid = run("wasm-validate '" + out.string() + "'", tmp.path());
      EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
      auto headers = run("wasm-objdump -h '" + out.string() + "'", tmp.path());
      ASSERT_EQ(headers.status, 0) << headers.err;
      // The names are searched with their quotes, so "name" is found only as a complete section
      // name and not inside a longer word.
      for (std::string section : {"\"kelv-env-metadata\"", "\"kelv-secrets\"", "\"kelv-files\"", "\"name\"",
                                  "\"version\"", "\"description\"", "\"homepage\""}) {
        EXPECT_NE(headers.out.find(section), std::string::npos) << section << "\n" << headers.out;
      }
      auto details = run("wasm-objdump -x -j name '" + out.string() + "'", tmp.path());
      EXPECT_NE(details.out.find("kelv-fixture"), std::string::npos) << details.out;
      // The section's bytes from its hex dump ("offset: hex groups  text" lines).
      auto dump = run("wasm-objdump -s -j kelv-secrets '" + out.string() + "'", tmp.path());
      ASSERT_EQ(dump.status, 0) << dump.err;
      std::string bytes;
      std::istringstream lines(dump.out);
      for (std::string line; std::getline(lines, line);) {
        // Only the dump's own lines, which start with a hex offset (the tool also names the module).
        auto colon = line.find(": ");
        // The test for position 0 is needed because all_of is true for an empty range, so a line
        // starting with ": " would otherwise pass as having a hex offset.
        if (colon == std::string::npos || colon == 0 || !std::all_of(line.begin(), line.begin() + colon, ::isxdigit)) {
          continue;
        }
        // The hex groups run from after ": " to the first double space. For "000002a: 6b65 6c76
        // kelv" the colon is at 7 and the double space at 18, so 18 - 7 - 2 = 9 characters are
        // taken: "6b65 6c76".
        const std::string hex = line.substr(colon + 2, line.find("  ", colon + 2) - colon - 2);
        std::string digits;
        for (char h : hex)
          if (h != ' ') digits += h;
        // Checked before converting, because std::stoi throws on text that does not start with a
        // digit and an odd count would leave half a byte at the end.
        if (digits.size() % 2 != 0 || !std::all_of(digits.begin(), digits.end(), ::isxdigit)) {
          ADD_FAILURE() << "not a hex dump line: " << line;
          continue;
        }
        // Two digits make one byte, so "6b" becomes 0x6b, the letter "k". Bytes from successive
        // lines are joined, which lets the search below match across line breaks in the dump.
        for (std::size_t i = 0; i < digits.size(); i += 2) {
          bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
        }
      }
      // Its name, then the envelope (version 1.0, format 1 = JSON), then the record.
      EXPECT_NE(bytes.find(std::string("kelv-secrets\x01\x00\x00\x00\x01{\"API_KEY\"", 27)), std::string::npos)
          << dump.out;
    }
  }
}

}  // namespace
}  // namespace kelv::command
