// `kelv exec` in a workspace, through the program.
#include <gtest/gtest.h>

#include "cli_harness.h"

namespace {

using namespace kelv_test;

struct ExecWorkspace {
  ExecWorkspace() {
    write_file(root() / "kelv.toml", "components = [\"api\", \"worker\", \"web\"]\n");
    member("api", "exit 0");
    member("worker", "exit 3");
    member("web", "exit 0");
  }
  fs::path root() const { return home.path / "ws"; }
  fs::path log() const { return home.path / "log"; }
  // A member whose `hello` appends its name (and its arguments) to the log, and whose `check`
  // runs `check_script`.
  void member(const std::string& name, const std::string& check_script) {
    write_file(root() / name / "component.toml",
               "name = \"" + name + "\"\nversion = \"1.0.0\"\n[build]\n[commands]\n"
               "hello = \"sh -c 'echo " + name + " \\\"$@\\\" >> " + log().string() + "' x | cat\"\n"
               "check = \"sh -c '" + check_script + "' && sh -c 'echo " + name + "-after >> " + log().string() + "'\"\n");
  }
  TempDir home;
};

TEST(ExecCommand, RunsEachMemberInOrderAndPassesThePipeSignLiterally) {
  ExecWorkspace ws;
  RunResult r = run_kelv({"exec", "hello"}, ws.home.path, {}, ws.root() / "worker");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(ws.log()), "api | cat\nworker | cat\nweb | cat\n");
}

TEST(ExecCommand, StopsAtTheFirstFailingStatus) {
  ExecWorkspace ws;
  RunResult r = run_kelv({"exec", "check", "--path", ws.root().string()}, ws.home.path);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Exit code exit status: 3"), std::string::npos) << r.out << r.err;
  // api ran both parts; worker failed in its first part; web never ran.
  EXPECT_EQ(read_file(ws.log()), "api-after\n");
}

TEST(ExecCommand, NothingFound) {
  TempDir home;
  fs::create_directories(home.path / "empty");
  RunResult r = run_kelv({"exec", "hello", "-p", (home.path / "empty").string()}, home.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Failed to locate a `component.toml` or a workspace `kelv.toml` from " +
                       (home.path / "empty").string()),
            std::string::npos)
      << r.out << r.err;
}

}  // namespace
