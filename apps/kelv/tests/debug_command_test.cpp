// `kelv debug` on real binaries: a clang-built WASI module, a jco-built component and a package
// holding it, compared with what wasm-objdump and jco show.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "cli_harness.h"
#include "kelv-file/records.h"
#include "support/testing/fixture_build.h"

namespace {

using namespace kelv_test;

// Fixtures live in the build folder, not in a TempDir, so their paths stay the same from run to
// run. These paths are put between single quotes in shell commands and so must not contain a
// single quote.
const std::string kFixtures = std::string(KELV_BINARY_DIR) + "/kelv_cli_fixtures";
const std::string kJco = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";

// Runs a command through sh and returns stdout and stderr together, since 2>&1 sends both to the
// same file. The redirection is appended to the text, so in a compound command it would cover only
// the last part. A failing command is recorded as a test failure, but the caller still gets the
// output and goes on.
std::string shell(const std::string& command) {
  TempDir dir;
  fs::path out = dir.path / "out";
  auto status = support::process::run({.program = "/bin/sh",
                                        .args = {"-c", command + " > '" + out.string() + "' 2>&1"}});
  EXPECT_TRUE(status && status->success()) << command << "\n" << read_file(out);
  return read_file(out);
}

const std::string& core_module() {
  // The static initialiser runs on the first call only, so the tests of one process share a single
  // build and the returned reference stays valid.
  static const std::string path = [] {
    fs::create_directories(kFixtures);
    std::string c = kFixtures + "/hello.c", out = kFixtures + "/hello.wasm";
    std::string source = "#include <stdio.h>\nint main(void) { printf(\"hello\\n\"); return 0; }\n";
    auto bytes = support::testing::build_fixture(out, source, [&](const std::string& tmp) {
      // The stream is a temporary that closes at the end of this statement, so the source is fully
      // on disk before clang reads it.
      std::ofstream(c) << source;
      // The compiler writes to the path handed in by build_fixture, not to the final one, and exit
      // status 0 becomes the true that reports success.
      return std::system(("clang-19 --target=wasm32-wasi --sysroot=/usr -O1 -o '" + tmp + "' '" + c + "'").c_str()) == 0;
    });
    // An ASSERT can't be used in a lambda that returns a value, so a failed build is recorded here
    // and the path is returned all the same.
    EXPECT_FALSE(bytes.empty()) << "clang-19 with wasi-libc (scripts/setup) builds the module";
    return out;
  }();
  return path;
}

const std::string& component() {
  static const std::string path = [] {
    std::string out = kFixtures + "/hello.component.wasm";
    // Calling core_module() for the input text builds the module first if need be, so the
    // component's command finds its input file in place.
    auto bytes = support::testing::build_fixture(out, read_file(core_module()), [&](const std::string& tmp) {
      return std::system(("'" + kJco + "' new '" + core_module() + "' --wasi-command -o '" + tmp + "' >/dev/null 2>&1")
                             .c_str()) == 0;
    });
    EXPECT_FALSE(bytes.empty()) << "jco (tests/tools) builds the component";
    return out;
  }();
  return path;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline yields no extra empty entry, while a blank line in the middle does: "a\n\nb\n"
  // gives "a", "" and "b".
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "Module: m, Import Name: n" / "Export Name: n" lines from wasm-objdump -x.
std::pair<std::vector<std::string>, std::vector<std::string>> objdump_names(const std::string& wasm) {
  std::vector<std::string> imports, exports;
  // The module name may hold no dot, so the first dot after "<- " splits it from the import: "<-
  // m.n" becomes "Module: m, Import Name: n". The re delimiter is needed because the export
  // pattern contains a parenthesis followed by a quote, which would end an ordinary raw string.
  std::regex imp(R"re(^ - .* <- ([^.]+)\.(\S+)$)re"), exp(R"re(^ - .* -> "(.*)"$)re");
  bool in_imports = false, in_exports = false;
  for (const auto& l : lines_of(shell("wasm-objdump -x '" + wasm + "'"))) {
    // Detail lines start with " - " and belong to the last heading seen. Any other line closes the
    // section, so similar entries under later headings are not taken for imports or exports.
    if (l.starts_with("Import[")) in_imports = true, in_exports = false;
    else if (l.starts_with("Export[")) in_exports = true, in_imports = false;
    else if (!l.starts_with(" - ")) in_imports = in_exports = false;
    std::smatch m;
    if (in_imports && std::regex_match(l, m, imp)) imports.push_back("Module: " + m[1].str() + ", Import Name: " + m[2].str());
    if (in_exports && std::regex_match(l, m, exp)) exports.push_back("Export Name: " + m[1].str());
  }
  // Both lists keep objdump's order and any duplicates, and the comparison with kelv's listing
  // depends on that.
  return {imports, exports};
}

// The world's top-level imports and exports as jco wit prints them.
std::pair<std::set<std::string>, std::set<std::string>> jco_names(const std::string& wasm) {
  std::set<std::string> imports, exports;
  // Matches only statements that fit on one line and end in a semicolon, at any indentation: "
  // import a:b/c;" gives "a:b/c". Since the results are sets, order and repeats are lost.
  std::regex item(R"(^\s*(import|export) ([^;]+);$)");
  for (const auto& l : lines_of(shell("'" + kJco + "' wit '" + wasm + "'"))) {
    std::smatch m;
    if (std::regex_match(l, m, item)) (m[1] == "import" ? imports : exports).insert(m[2].str());
  }
  return {imports, exports};
}

std::set<std::string> named(const std::string& output, const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& l : lines_of(output)) {
    // Each line must carry the prefix, so a stray log line in the listing fails the test instead
    // of slipping into the set.
    EXPECT_TRUE(l.starts_with(prefix)) << l;
    out.insert(l.substr(prefix.size()));
  }
  return out;
}

TEST(DebugCommand, CoreModuleListingsMatchObjdump) {
  TempDir home;
  auto [imports, exports] = objdump_names(core_module());
  // Without this, two empty lists would compare equal and the test would prove nothing.
  ASSERT_FALSE(imports.empty());
  RunResult i = run_kelv({"debug", "imports", core_module()}, home.path);
  RunResult alias = run_kelv({"debug", "import", core_module()}, home.path);
  RunResult e = run_kelv({"debug", "exports", core_module()}, home.path);
  EXPECT_EQ(i.status, 0) << i.out;
  // Compared as vectors, so kelv must list the imports in the module's own order.
  EXPECT_EQ(lines_of(i.out), imports);
  EXPECT_EQ(alias.out, i.out);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(lines_of(e.out), exports);
  EXPECT_EQ(run_kelv({"debug", "export", core_module()}, home.path).out, e.out);
}

TEST(DebugCommand, ComponentAndPackageListingsMatchJco) {
  TempDir home;
  auto [imports, exports] = jco_names(component());
  ASSERT_FALSE(imports.empty());
  ASSERT_FALSE(exports.empty());
  RunResult i = run_kelv({"debug", "imports", component()}, home.path);
  RunResult e = run_kelv({"debug", "exports", component()}, home.path);
  ASSERT_EQ(i.status, 0) << i.out;
  EXPECT_EQ(named(i.out, "Import Name: "), imports);
  EXPECT_EQ(named(e.out, "Export Name: "), exports);

  // The same component inside an application package.
  kelv::file::KelvApplication package;
  package.name = "hello";
  package.application_version = "1.0.0";
  package.compiled_application = read_file_bytes(component());
  fs::path app = home.path / "hello.kelvapplication";
  ASSERT_TRUE(package.write_file(app));
  // Wrapping the component in a package must not change the listing, so the output has to equal
  // that of the bare file, character for character.
  EXPECT_EQ(run_kelv({"debug", "imports", app.string()}, home.path).out, i.out);
  EXPECT_EQ(run_kelv({"debug", "exports", app.string()}, home.path).out, e.out);
  RunResult meta = run_kelv({"debug", "metadata", app.string()}, home.path);
  EXPECT_EQ(meta.status, 0) << meta.out;
  // Only the heading is checked; the package above was given no triggers, and the heading is
  // expected even so.
  EXPECT_NE(meta.out.find("Triggers:\n"), std::string::npos) << meta.out;
}

TEST(DebugCommand, ListingsAreLoggedAtDebugLevel) {
  TempDir home;
  RunResult quiet = run_kelv({"debug", "imports", core_module()}, home.path, {{"KELV_LOG", "off"}});
  // Neither "off" nor "x=debug" is a level name, so both mean Info and the two outputs have to be
  // identical.
  RunResult filtered = run_kelv({"debug", "imports", core_module()}, home.path, {{"KELV_LOG", "x=debug"}});
  RunResult debug = run_kelv({"debug", "imports", core_module()}, home.path, {{"KELV_LOG", "Debug"}});
  EXPECT_EQ(quiet.out.find("DEBUG"), std::string::npos);
  EXPECT_EQ(filtered.out, quiet.out);
  // The text is matched only up to the arrow, leaving what is printed after it for fd_write open.
  EXPECT_NE(debug.out.find("DEBUG [ kelv_module_host::wasm_module::module ] fd_write :=> "), std::string::npos)
      << debug.out;
}

TEST(DebugCommand, WatRoundTripsThroughWat2wasm) {
  TempDir home;
  // A module without custom sections comes back byte for byte.
  fs::path wat = home.path / "small.wat", wasm = home.path / "small.wasm";
  // wat2wasm drops names such as $exit and $g unless told to keep them, so the binary gets no name
  // section and can be compared byte for byte later on.
  write_file(wat, R"((module
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (memory (export "memory") 1)
  (global $g (mut i32) (i32.const 7))
  (data (i32.const 16) "hi")
  (func (export "_start") (local i32)
    (local.set 0 (i32.add (global.get $g) (i32.const 1)))
    (if (i32.eqz (local.get 0)) (then (call $exit (i32.const 3)))))))");
  shell("wat2wasm '" + wat.string() + "' -o '" + wasm.string() + "'");
  RunResult printed = run_kelv({"debug", "wat", wasm.string(), "-p"}, home.path);
  ASSERT_EQ(printed.status, 0) << printed.err;
  std::string size_line = "Unoptimized size (bytes): " + std::to_string(fs::file_size(wasm)) + "\n";
  // Has to hold before the size line is cut off by its length; what remains must be pure WAT for
  // wat2wasm to accept it.
  ASSERT_TRUE(printed.out.starts_with(size_line)) << printed.out;
  write_file(home.path / "back.wat", printed.out.substr(size_line.size()));
  shell("wat2wasm '" + (home.path / "back.wat").string() + "' -o '" + (home.path / "back.wasm").string() + "'");
  EXPECT_EQ(read_file(home.path / "back.wasm"), read_file(wasm));

  // Without -p the text goes to module.wat in the current folder, replacing what was there.
  write_file(home.path / "module.wat", "old");
  // The last argument makes home the working folder, where module.wat already holds "old".
  // Standard output then carries the size line alone, and the file must hold exactly the text that
  // -p printed.
  RunResult to_file = run_kelv({"debug", "wat", wasm.string()}, home.path, {}, home.path);
  EXPECT_EQ(to_file.out, size_line);
  EXPECT_EQ(read_file(home.path / "module.wat"), printed.out.substr(size_line.size()));
  RunResult named_file = run_kelv({"debug", "wat", wasm.string(), (home.path / "out.wat").string()}, home.path);
  EXPECT_EQ(read_file(home.path / "out.wat"), printed.out.substr(size_line.size()));

  // The clang module's text assembles again into a module with the same imports and exports.
  RunResult clang = run_kelv({"debug", "wat", core_module(), (home.path / "clang.wat").string()}, home.path);
  ASSERT_EQ(clang.status, 0) << clang.out;
  shell("wat2wasm --enable-all '" + (home.path / "clang.wat").string() + "' -o '" + (home.path / "clang.wasm").string() + "'");
  // Only import and export names are compared here, because the byte-for-byte promise covers just
  // modules without custom sections.
  EXPECT_EQ(objdump_names((home.path / "clang.wasm").string()), objdump_names(core_module()));
}

TEST(DebugCommand, OptimizedWatPrintsBothSizes) {
  TempDir home;
  RunResult r = run_kelv({"debug", "wat", core_module(), "-p", "-o"}, home.path);
  ASSERT_EQ(r.status, 0) << r.out;
  auto lines = lines_of(r.out);
  // Guards the indexing below, which reads the two size lines and the first line of the text.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Unoptimized size (bytes): " + std::to_string(fs::file_size(core_module())));
  std::smatch m;
  // The match results point into lines[1], so lines must stay unchanged while m is in use.
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(Optimized size \(bytes\): ([0-9]+))"))) << lines[1];
  // Equal sizes are allowed, as the optimiser may find nothing to shrink.
  EXPECT_LE(std::stoul(m[1]), fs::file_size(core_module()));
  EXPECT_EQ(lines[2], "(module");
  RunResult same = run_kelv({"debug", "wat", core_module(), "--print", "--optimize"}, home.path);
  EXPECT_EQ(same.out, r.out);
}

TEST(DebugCommand, FailureTexts) {
  TempDir home;
  fs::path d = home.path;
  write_file(d / "app.WASM", "x");
  write_file(d / "app.", "x");
  write_file(d / "app", "x");
  write_file(d / ".wasm", "x");
  write_file(d / "missing.txt.present", "x");
  write_file(d / "empty.kelvapplication", "");
  write_file(d / "v1.kelvapplication", std::string("\x01rest", 5));
  write_file(d / "garbage.wasm", "not wasm at all");
  // The length is given explicitly because the text starts with a zero byte; built from the
  // literal alone, the string would be empty.
  write_file(d / "garbage.kelvapplication", std::string("\x00\x01", 2));
  fs::create_directories(d / "folder.wasm");
  const std::string no_ext =
      "File had no extension and has to have one of the following extension to be valid: wasm and kelvapplication";
  // The cases also fix the order of checks: missing.txt has a bad extension, yet its absence is
  // what gets reported. Extensions are case-sensitive, so WASM is refused. "app." has an empty
  // extension, which leaves two spaces in the message, while ".wasm" is a bare name with no
  // extension. metadata words a missing file differently from the other subcommands.
  struct Case {
    std::vector<std::string> args;
    std::string text;  // the report's top-level line
  } cases[] = {
      {{"debug", "wat", "missing.wasm"}, "File does not exist at path: missing.wasm"},
      {{"debug", "imports", "missing.txt"}, "File does not exist at path: missing.txt"},
      {{"debug", "exports", "missing.wasm"}, "File does not exist at path: missing.wasm"},
      {{"debug", "metadata", "missing.wasm"}, "Failed to read file: No such file or directory"},
      {{"debug", "imports", "folder.wasm"}, "Failed to read file: Is a directory"},
      {{"debug", "imports", "app.WASM"}, "File extension WASM is invalid, valid extensions are: wasm and kelvapplication"},
      {{"debug", "metadata", "app."}, "File extension  is invalid, valid extensions are: wasm and kelvapplication"},
      {{"debug", "exports", "app"}, no_ext},
      {{"debug", "exports", ".wasm"}, no_ext},
      {{"debug", "metadata", "empty.kelvapplication"}, "failed to fill whole buffer"},
      {{"debug", "metadata", "v1.kelvapplication"}, "Kelv application files with version '\x01' is not supported. Error: "},
  };
  for (const auto& c : cases) {
    // The cases use relative names, so the program has to run inside d.
    RunResult r = run_kelv(c.args, home.path, {}, d);
    EXPECT_EQ(r.status, 1) << c.args[2];
    // The newline and tab in front tie the text to the start of the report's top line, while
    // whatever follows it stays open, as after "Error: " in the version case.
    EXPECT_NE(r.out.find("Failure execution of command: \n\t" + c.text), std::string::npos) << c.args[2] << "\n" << r.out;
  }
  // Failures of the module helpers and readers: reported with their own texts.
  for (std::vector<std::string> args : {std::vector<std::string>{"debug", "imports", "garbage.wasm"},
                                        {"debug", "wat", "garbage.wasm"},
                                        {"debug", "wat", "garbage.kelvapplication"},
                                        {"debug", "wat", "garbage.wasm", "-p", "-o"},
                                        {"debug", "metadata", "garbage.wasm"},
                                        {"debug", "imports", "garbage.kelvapplication"}}) {
    RunResult r = run_kelv(args, home.path, {}, d);
    EXPECT_EQ(r.status, 1) << args[2];
    // Here only the frame of the report is checked, not the wording after it.
    EXPECT_NE(r.out.find("Failure execution of command: \n\t"), std::string::npos) << r.out;
  }
  // The current folder is gone: wat cannot name its default target.
  fs::create_directories(d / "gone");
  // A process can't be started in a folder that no longer exists, so the shell enters it, removes
  // it and then becomes kelv. Because of exec, the status seen below is kelv's own. The output
  // file has an absolute path outside the removed folder, as a relative one could not be created
  // there.
  auto status = support::process::run(
      {.program = "/bin/sh",
       .args = {"-c", "cd '" + (d / "gone").string() + "' && rmdir '" + (d / "gone").string() + "' && exec '" +
                          KELV_CLI_BIN + "' debug wat '" + core_module() + "' > '" + (d / "gone.out").string() + "'"},
       .env_add = base_env(d)});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 1);
  EXPECT_NE(read_file(d / "gone.out").find("\tFailed to read file: No such file or directory\n"), std::string::npos)
      << read_file(d / "gone.out");
}

}  // namespace
