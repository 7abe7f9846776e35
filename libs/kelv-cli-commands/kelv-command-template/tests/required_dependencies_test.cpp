/*
 * Runs check_required_dependencies against small shell scripts that answer like npm, node, rustc,
 * dotnet and rustup, and compares the whole printed report, the returned cancel flag and the text
 * drawn on the terminal. FakeTools points PATH at a private folder, EnvGuard pins the variables
 * the check looks at, Script feeds the answers, and Capture collects the report. The report and
 * the question go to different streams, so each can be checked alone. Guards and fakes must exist
 * before the call, since the check reads PATH and the environment while it runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kelv-command-template/required_dependencies.h"
#include "test_util.h"

namespace kelv::tpl {
namespace {

using namespace testing;

// Programs on a private PATH that print what the real tools print.
struct FakeTools {
  // Must stay above path: members are initialised in this order and path's initialiser reads dir.
  // Destruction runs backwards, so PATH is restored before the folder is deleted.
  TempDir dir;
  EnvGuard path{"PATH", (dir.path()).string()};
  void add(const std::string& name, const std::string& script) {
    fs::path p = dir.path() / name;
    // The interpreter is given by absolute path because PATH holds nothing but this folder. For
    // the same reason the scripts keep to what the shell has built in, echo and printf.
    write_file(p, "#!/bin/sh\n" + script + "\n");
    ::chmod(p.c_str(), 0755);
  }
};

TEST(RequiredDependencies, ReportLinesAndTheQuestion) {
  FakeTools tools;
  tools.add("npm", "echo 10.2.4");
  tools.add("node", "echo v20.11.1");
  tools.add("rustc", "echo 'rustc 1.92.0 (ded5c06cf 2025-12-08)'");
  // A prerelease meets a range only if the range names a prerelease of the same major.minor.patch.
  // So 10.0.100-rc.2 passes >=10.0.100-alpha.1 (rc sorts after alpha) but fails >=9.0.0, although
  // 10 is above 9.
  tools.add("dotnet", "echo 10.0.100-rc.2");
  // The shell's printf turns each \n into a line break, giving three lines. Only wasm32-wasip2
  // counts as installed: the first line has no marker, and the x86_64 line has more text after it.
  tools.add("rustup", "printf 'wasm32-wasip1\\nwasm32-wasip2 (installed)\\nx86_64 (installed) (default)\\n'");
  EnvGuard token("KELV_TPL_TOKEN", "very-secret");
  // A variable with an empty value still counts as set; only an unset one fails.
  EnvGuard empty("KELV_TPL_EMPTY", "");
  EnvGuard unset("KELV_TPL_UNSET", std::nullopt);
  EnvGuard sdk("WASI_SDK_PATH", std::nullopt);
  const std::vector<RequiredDependency> deps = {
      {"npm", std::nullopt, std::nullopt},
      {"node", ">=18", std::nullopt},
      {"node", ">=21", std::nullopt},
      {"rustc", ">=1.85", std::nullopt},
      {"dotnet", ">=10.0.100-alpha.1", std::nullopt},
      {"dotnet", ">=9.0.0", std::nullopt},
      {"missing-tool", std::nullopt, "get it from the shop"},
      {"other-missing", ">=1", std::nullopt},
  };
  // Blocks come in a fixed order with a blank line between them. A failed tool shows its own
  // install text if it has one; node and dotnet have a built-in link, while other-missing has
  // neither and shows just its name.
  const std::string report =
      "Required dependencies:\n"
      "\u2705 npm\n"
      "\u2705 node, installed 20.11.1, required >=18\n"
      "\u274c node, installed 20.11.1, required >=21, install required version from here: https://nodejs.org/en/download\n"
      "\u2705 rustc, installed 1.92.0, required >=1.85\n"
      "\u2705 dotnet, installed 10.0.100-rc.2, required >=10.0.100-alpha.1\n"
      "\u274c dotnet, installed 10.0.100-rc.2, required >=9.0.0, install required version from here: "
      "https://dotnet.microsoft.com/en-us/download/dotnet/10.0\n"
      "\u274c missing-tool, get it from the shop\n"
      "\u274c other-missing\n"
      "\n"
      "Required targets:\n"
      "\u2705 wasm32-wasip2\n"
      "\u274c wasm32-wasip1, target can be installed by running \"rustup target add wasm32-wasip1\"\n"
      "\u274c x86_64, target can be installed by running \"rustup target add x86_64\"\n"
      "\n"
      "Required environment variables:\n"
      "\u2705 KELV_TPL_TOKEN is set\n"
      "\u2705 KELV_TPL_EMPTY is set\n"
      "\u274c KELV_TPL_UNSET\n"
      "\n"
      "WASI-SDK installation validation:\n"
      "\u274c WASI-SDK is not correctly installed. either WASI_SDK_PATH is not set to the correct path or binaries are "
      "missing. WASI_SDK_PATH should be set to the root of the WASI-SDK install directory. Example: "
      "\"C:\\wasi-sdk-25.0\"\n";
  // The result is true when the user chooses to cancel. An empty line takes the default, which is
  // also to cancel.
  struct Case {
    std::string answer;
    bool cancel;
  } cases[] = {{"No\n", false}, {"Yes\n", true}, {"\n", true}};
  for (const auto& c : cases) {
    // Each case needs a new Capture and Script, because captured text piles up and an answer can
    // be read only once.
    Capture out;
    Script s(c.answer);
    auto r = check_required_dependencies(deps, {"wasm32-wasip2", "wasm32-wasip1", "x86_64"},
                                         {"KELV_TPL_TOKEN", "KELV_TPL_EMPTY", "KELV_TPL_UNSET"}, true, s.term(),
                                         out.file);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.cancel);
    EXPECT_EQ(out.text(), report);
    // Variables are reported by name; their values must not reach the output.
    EXPECT_EQ(out.text().find("very-secret"), std::string::npos);
    EXPECT_NE(s.written().find("Your environment is not setup correctly, cancel application creation?"),
              std::string::npos);
  }

  // A WASI SDK with bin/wasm-ld passes.
  TempDir wasi;
  // write_file also creates the bin folder. An empty file with the executable bit is enough to
  // pass the check.
  write_file(wasi.path() / "bin" / "wasm-ld", "");
  ::chmod((wasi.path() / "bin" / "wasm-ld").c_str(), 0755);
  // Shadows the earlier guard that unset the variable. Guards unwind in reverse, so the value from
  // before the test comes back last.
  EnvGuard sdk_set("WASI_SDK_PATH", wasi.path().string());
  Capture ok;
  Script quiet("");
  auto fine = check_required_dependencies({{"npm", ">=10", std::nullopt}}, {}, {}, true, quiet.term(), ok.file);
  ASSERT_TRUE(fine);
  EXPECT_FALSE(*fine);
  EXPECT_EQ(ok.text(), "Required dependencies:\n\u2705 npm, installed 10.2.4, required >=10\n\nWASI-SDK installation validation:\n\u2705 WASI-SDK\n");
  // With every check passed there is no question, so an empty answer script is enough.
  EXPECT_EQ(quiet.written(), "");
}

TEST(RequiredDependencies, NothingToCheckAndMissingRustup) {
  FakeTools tools;
  Capture out;
  Script s("");
  auto none = check_required_dependencies({}, {}, {}, false, s.term(), out.file);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(out.text(), "");
  // Can share out with the first call because that call wrote nothing. PATH leads to an empty
  // folder here, so rustup cannot be found; this prints a notice but neither asks nor cancels.
  auto no_rustup = check_required_dependencies({}, {"wasm32-wasip2"}, {}, false, s.term(), out.file);
  ASSERT_TRUE(no_rustup);
  EXPECT_FALSE(*no_rustup);
  EXPECT_EQ(out.text(),
            "rustup is not installed, so can't determine if the following targets are installed: [\"wasm32-wasip1\", "
            "\"wasm32-wasip2\", \"wasm32-wasip3\"]\n");
  EXPECT_EQ(s.written(), "");
}

TEST(RequiredDependencies, Errors) {
  FakeTools tools;
  tools.add("rustc", "echo rustc-without-blank");
  // The shell's printf turns \377 into the byte 0xFF, which cannot occur in UTF-8.
  tools.add("node", "printf 'v1\\377\\n'");
  tools.add("npm", "echo 10.2");
  struct Case {
    RequiredDependency dep;
    TemplateErrorCode code;
  } cases[] = {
      {{"rustc", ">=1.85", std::nullopt}, TemplateErrorCode::SemVerError},
      {{"node", ">=18", std::nullopt}, TemplateErrorCode::Utf8Error},
      {{"npm", ">=10", std::nullopt}, TemplateErrorCode::SemVerError},  // "10.2" is no version
      {{"npm", "not a requirement", std::nullopt}, TemplateErrorCode::SemVerError},
  };
  for (const auto& c : cases) {
    Capture out;
    // An answer is on offer, but the empty terminal text below shows that the error returns before
    // the question.
    Script s("Yes\n");
    auto r = check_required_dependencies({c.dep}, {}, {}, false, s.term(), out.file);
    ASSERT_FALSE(r) << c.dep.executable;
    EXPECT_EQ(r.error().code(), c.code) << r.error().display();
    EXPECT_EQ(out.text(), "");  // the block under way is not printed
    EXPECT_EQ(s.written(), "");
  }
  Script none("");
  // term() returns a copy, so pointing its input at stdin leaves the Script's own stream for its
  // destructor to close.
  auto term = none.term();
  term.check_tty = true;
  term.in = stdin;
  Capture out;
  // The tool has to be absent: a failed check is what leads to the question, and the question is
  // what needs a terminal.
  auto r = check_required_dependencies({{"absent", std::nullopt, std::nullopt}}, {}, {}, false, term, out.file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "IO error: not a terminal");
}

}  // namespace
}  // namespace kelv::tpl
