// `kelv watch` through the built program: its failures, and a session on a terminal that rebuilds
// on a change and ends with Ctrl+C.
#include <gtest/gtest.h>

#include <signal.h>

#include "cli_harness.h"

namespace {

using namespace kelv_test;

const std::string kDetails = "\n\nFor more details, run the command again with the --verbose flag.\n\n";

TEST(WatchCommand, FailuresWithExactTexts) {
  struct Case {
    const char* name;
    std::string component_toml;  // written into the project folder when not empty
    std::vector<std::string> options;
    std::string printed;  // what comes before the report ({dir}: the project folder)
    std::string report;
  };
  const std::vector<Case> cases = {
      {"nothing up to the root", "", {}, "Kelv watcher for: \"/\"\n",
       "No component.toml or workspace kelv.toml found for the watch path {dir}"},
      {"invalid component.toml", "name = \"api\"\nversion = 1\n", {}, "",
       "The component {dir}/component.toml can not be parsed, "},
      {"no dev profile", "name = \"api\"\nversion = \"1\"\n[build.prod]\nbuild = 'make'\n", {},
       "Found component: \"api\"\n", "The cmd None for the component api. Its not possible to execute"},
      {"unclosed quote in the build command", "name = \"api\"\nversion = \"1\"\n[build.dev]\nbuild = 'echo \"open'\n",
       {"--build"},
       "Found component: \"api\"\nKelv watcher for: \"{dir}\"\nStop watcher with ctrl + c\n",
       "The cmd Some(\"echo \\\"open\") for the component api. Its not possible to execute"},
  };
  for (const auto& c : cases) {
    TempDir home;
    const fs::path dir = home.path / "project";
    fs::create_directories(dir);
    if (!c.component_toml.empty()) write_file(dir / "component.toml", c.component_toml);
    std::vector<std::string> args = {"watch", "-p", dir.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run_kelv(args, home.path);
    auto fill = [&](std::string text) {
      for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
        text.replace(at, 5, dir.string());
      return text;
    };
    EXPECT_EQ(r.status, 1) << c.name;
    std::string expected_start = fill(c.printed) + "ERROR [ Kelv::Command ] Failure execution of command: \n\t" +
                                 fill(c.report);
    EXPECT_TRUE(r.out.starts_with(expected_start)) << c.name << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with(kDetails)) << c.name << "\n" << r.out;
  }
}

TEST(WatchCommand, RebuildsOnAChangeAndCtrlCEndsIt) {
  TempDir dir;
  const fs::path project = dir.path / "proj";
  write_file(project / "component.toml",
             "name = \"proj\"\nversion = \"1\"\n[build.dev]\nbuild = 'echo $$ >> ../runs.pid; sleep 60'\n");
  write_file(project / "main.c", "int a;\n");
  // The session's shell catches SIGINT (a handler, not ignored, so the program gets the default
  // back) and goes on to record the program's status after Ctrl+C.
  TmuxSession tty(dir.path, "trap true INT; " + std::string(KELV_CLI_BIN) + " watch --build -p '" + project.string() + "'",
                  base_env(dir.path));
  ASSERT_TRUE(tty.wait_for_output("Stop watcher with ctrl + c", std::chrono::seconds(30))) << tty.output();
  auto runs = [&] {
    std::vector<pid_t> pids;
    std::istringstream in(read_file(dir.path / "runs.pid"));
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  };
  auto wait_runs = [&](std::size_t n) {
    for (int i = 0; i < 1500 && runs().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return runs().size() == n;
  };
  ASSERT_TRUE(wait_runs(1)) << tty.output();

  // An editor's save: a temporary file renamed over the source.
  write_file(project / ".main.c.swp", "int b;\n");
  fs::rename(project / ".main.c.swp", project / "main.c");
  ASSERT_TRUE(wait_runs(2)) << tty.output();
  ASSERT_TRUE(tty.wait_for_output("Updated \"" + (project / "main.c").string() + "\"")) << tty.output();
  std::string out = tty.output();
  EXPECT_NE(out.find("Execute \"echo $$ >> ../runs.pid; sleep 60\""), std::string::npos) << out;
  EXPECT_EQ(::kill(runs()[0], 0), -1) << "the first run was stopped before the second";

  tty.keys({"C-c"});
  EXPECT_EQ(tty.wait_status(std::chrono::seconds(30)), 0) << tty.output();
  // The group's last members may still be exiting right after the leader was reaped.
  for (pid_t pid : runs()) {
    for (int i = 0; i < 100 && ::kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::kill(-pid, 0), -1) << "no run left after Ctrl+C: " << pid;
  }
}

}  // namespace
