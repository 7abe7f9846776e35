// `kelv clear` on a home with a registry, the old database folder and the runtime's store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "cli_harness.h"

namespace {

using namespace kelv_test;

// A home with something in each place that clear empties, plus a template that it must keep. The
// two checks are not opposites: a half-cleared home fails both, so a partial deletion can't pass
// as either result.
struct ClearHome {
  ClearHome() {
    write_file(kelv() / "registry" / "acme" / "api" / "1.0.0" / "abc.wasm", "w");
    write_file(kelv() / "registry" / "acme" / "api" / "1.0.0" / "kelv_metadata.json", "{}");
    write_file(kelv() / "db" / "old.sql", "x");
    write_file(kelv() / "db-v2" / "CURRENT", "MANIFEST-1");
    write_file(kelv() / "templates" / "mine" / "kelv_template.toml", "");
  }
  fs::path kelv() const { return home.path / ".kelv"; }
  bool untouched() const {
    return fs::exists(kelv() / "registry" / "acme" / "api" / "1.0.0" / "abc.wasm") && fs::exists(kelv() / "db" / "old.sql") &&
           fs::exists(kelv() / "db-v2" / "CURRENT");
  }
  // The three folders must still exist, because fs::is_empty throws for a missing path. Clear is
  // thus expected to empty them, not to remove them.
  bool cleared() const {
    return fs::is_empty(kelv() / "registry") && fs::is_empty(kelv() / "db") && fs::is_empty(kelv() / "db-v2") &&
           fs::exists(kelv() / "templates" / "mine" / "kelv_template.toml");
  }
  TempDir home;
};

TEST(ClearCommand, DryRunListsAndKeepsEverything) {
  ClearHome h;
  RunResult r = run_kelv({"clear", "--dry-run"}, h.home.path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("INFO [ Kelv::Clear ] Items that clear would remove\n")) << r.out;
  // A .wasm file is listed without its extension, as in acme:api:1.0.0:abc, while other files keep
  // their full name.
  for (const char* line : {"INFO [ Kelv::Clear ] Registry - acme:api:1.0.0:abc\n",
                           "INFO [ Kelv::Clear ] Registry - acme:api:1.0.0:kelv_metadata.json\n",
                           "INFO [ Kelv::Clear ] Database - old.sql\n", "INFO [ Kelv::Clear ] Database store - CURRENT\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_TRUE(h.untouched());
  // --force with --dry-run still deletes nothing.
  EXPECT_EQ(run_kelv({"clear", "--force", "--dry-run"}, h.home.path).status, 0);
  EXPECT_TRUE(h.untouched());
}

// `kelv clear` refuses while a kelv-runtime of its user runs, and other tests start real runtimes as
// root at the same time: as root these runs get a process namespace of their own, where only their
// own processes are seen.
std::vector<std::string> own_processes() {
  // Other users get no launcher, since a new process namespace needs privileges. --fork is needed
  // because the namespace applies to the children of unshare, and --mount-proc gives them a /proc
  // that shows only that namespace.
  if (::geteuid() != 0) return {};
  return {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
}
// The same launcher as text for a shell line. Each word is followed by a space, so the program
// path can be appended directly; without a launcher the result is empty.
std::string own_processes_prefix() {
  std::string prefix;
  for (const auto& word : own_processes()) prefix += word + " ";
  return prefix;
}

TEST(ClearCommand, WithoutATerminalNothingIsDeleted) {
  ClearHome h;
  // The user id must stay unset here: run_kelv rebuilds the command line when it is given, and the
  // launcher would be lost.
  RunResult r = run_kelv({"clear"}, h.home.path, {}, {}, std::nullopt, own_processes());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\tIO error: not a terminal\n"), std::string::npos) << r.out;
  EXPECT_TRUE(h.untouched());
}

TEST(ClearCommand, PromptAnsweredThroughATerminal) {
  ClearHome h;
  auto env = base_env(h.home.path);
  {
    TmuxSession no(h.home.path, own_processes_prefix() + std::string(KELV_CLI_BIN) + " clear", env);
    ASSERT_TRUE(no.wait_for_output("Are your sure your want to clear Kelv-applications, metrics and registry?"));
    // Waits for the last choice too, so that the answer is not typed into a half-drawn menu.
    ASSERT_TRUE(no.wait_for_output("2) Yes"));
    no.keys({"1", "Enter"});
    EXPECT_EQ(no.wait_status(), 0);
  }
  EXPECT_TRUE(h.untouched());
  // Clears the first session's results, which the second would otherwise take for its own.
  fs::remove(h.home.path / "status");
  fs::remove(h.home.path / "pane");
  {
    TmuxSession yes(h.home.path, own_processes_prefix() + std::string(KELV_CLI_BIN) + " clear", env);
    ASSERT_TRUE(yes.wait_for_output("> "));
    yes.keys({"2", "Enter"});
    EXPECT_EQ(yes.wait_status(), 0);
    EXPECT_NE(yes.output().find("All cleared"), std::string::npos) << yes.output();
  }
  EXPECT_TRUE(h.cleared());
}

TEST(ClearCommand, ForceSkipsTheQuestionButNotTheRunningRuntime) {
  ClearHome h;
  // As root, the runtime and kelv run under a private uid so no other runtime of the machine counts.
  const bool root = ::getuid() == 0;
  // The stub, the files and kelv must all share this id, as the search below looks for a runtime
  // by name and real user id.
  const uid_t uid = root ? 61031 : ::getuid();
  fs::path stub = h.home.path / "kelv" / "bin" / "kelv-runtime";
  // Stands in for the runtime: a script that loops until it is killed. Its file name is what makes
  // it show up as kelv-runtime.
  write_file(stub, "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
  ::chmod(stub.c_str(), 0755);
  // The iterator visits what is inside the directory but not the directory itself, which is why
  // that one is changed separately.
  for (const auto& e : fs::recursive_directory_iterator(h.home.path)) (void)::chown(e.path().c_str(), uid, uid);
  (void)::chown(h.home.path.c_str(), uid, uid);
  support::process::SpawnOptions o{.program = stub};
  // setpriv replaces itself with the stub, so the handle from spawn refers to the stub and
  // terminate reaches it.
  if (root) o = {.program = "/usr/bin/setpriv",
                 .args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", stub.string()}};
  auto runtime = support::process::spawn(o);
  ASSERT_TRUE(runtime);
  bool seen = false;
  // Right after spawn the process may still carry the old name or user id. Waits up to 500 rounds
  // of 10 ms, about 5 seconds, so that the refusal below does not depend on timing.
  for (int i = 0; i < 500 && !seen; ++i) {
    for (const auto& p : support::process::list_processes())
      if (p.name == "kelv-runtime" && p.real_uid == uid) seen = true;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen);
  auto as = root ? std::optional<uid_t>(uid) : std::nullopt;
  RunResult refused = run_kelv({"clear", "--force"}, h.home.path, {}, {}, as);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("\tStop the local runtime first with `kelv stop`\n"), std::string::npos) << refused.out;
  EXPECT_TRUE(h.untouched());
  // The stub has to be gone before the next run, or that one would be refused as well.
  ASSERT_TRUE(runtime->terminate(std::chrono::seconds(2)));

  RunResult done = run_kelv({"clear", "--force"}, h.home.path, {}, {}, as);
  EXPECT_EQ(done.status, 0) << done.out;
  // The run has no terminal, so asking the question would have failed; a single line of output
  // shows that --force skipped it.
  EXPECT_EQ(done.out, "INFO [ Kelv::Clear ] All cleared\n");
  EXPECT_TRUE(h.cleared());
}

}  // namespace
