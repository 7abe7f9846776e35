#include "kelv-command-exec/exec.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace kelv::exec {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelv-exec-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A component definition whose commands append their member's name to `log`.
void component(const fs::path& folder, const std::string& name, const fs::path& log,
               const std::string& extra_commands = "") {
  write(folder / "component.toml",
        "name = \"" + name + "\"\nversion = \"1.0.0\"\n[build]\n[commands]\n" +
            "hello = \"sh -c 'echo " + name + " >> \\\"$0\\\"' " + log.string() + "\"\n" + extra_commands);
}

// A workspace of three members; `fail` exits with code 3 in the second one.
struct Workspace {
  TempDir dir;
  fs::path log = dir.path() / "log";
  Workspace() {
    write(dir.path() / "kelv.toml", "components = [\"components/api-gateway\", \"/components/worker\", \"app[1]/app\"]\n");
    component(dir.path() / "components" / "api-gateway", "api_gateway", log, "fail = \"sh -c 'exit 0'\"\n");
    component(dir.path() / "components" / "worker", "worker", log, "fail = \"sh -c 'exit 3'\"\n");
    component(dir.path() / "app[1]" / "app", "app", log, "fail = \"sh -c 'exit 0'\"\n");
  }
};

TEST(Exec, EveryMemberOfAWorkspaceRunsInFileOrder) {
  Workspace ws;
  // Started from inside a member: the workspace above wins and every member runs.
  ScopedCwd cwd(ws.dir.path() / "components" / "worker");
  auto ran = find_components({.command = "hello", .component = std::nullopt, .path = std::nullopt});
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  EXPECT_EQ(read(ws.log), "api_gateway\nworker\napp\n");
}

TEST(Exec, OneMemberByName) {
  Workspace ws;
  // "api-gateway" finds the definition named api_gateway; the folder name is not used.
  ASSERT_TRUE(find_components({"hello", "components/api-gateway", ws.dir.path().string()}).has_value());
  EXPECT_EQ(read(ws.log), "api_gateway\n");
  // The bracketed folder is found like any other.
  ASSERT_TRUE(find_components({"hello", "app", ws.dir.path().string()}).has_value());
  EXPECT_EQ(read(ws.log), "api_gateway\napp\n");

  auto missing = find_components({"hello", "api/", ws.dir.path().string()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ComponentLookupErrorCode::KelvConfigError);
  EXPECT_EQ(missing.error().display(), "Workspace does not contain a package matching api/");

  // An id with "_" does not match a definition named with "-".
  write(ws.dir.path() / "components" / "worker" / "component.toml",
        "name = \"my-service\"\nversion = \"1\"\n[build]\n");
  auto underscore = find_components({"hello", "my_service", ws.dir.path().string()});
  ASSERT_FALSE(underscore.has_value());
  EXPECT_EQ(underscore.error().display(), "Workspace does not contain a package matching my_service");
}

TEST(Exec, TheFirstFailureStopsTheRest) {
  Workspace ws;
  auto failed = find_components({"fail", std::nullopt, ws.dir.path().string()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), ComponentLookupErrorCode::KelvConfigError);
  EXPECT_EQ(failed.error().display(), "Exit code exit status: 3");

  // A member folder without a definition: the members before it have run.
  write(ws.dir.path() / "kelv.toml", "components = [\"components/api-gateway\", \"nowhere\", \"app[1]/app\"]\n");
  auto gone = find_components({"hello", std::nullopt, ws.dir.path().string()});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code(), ComponentLookupErrorCode::KelvConfigError);
  EXPECT_EQ(read(ws.log), "api_gateway\n");
}

TEST(Exec, SingleComponent) {
  TempDir dir;
  const fs::path log = dir.path() / "log";
  const fs::path folder = dir.path() / "svc";
  component(folder, "svc", log,
            "pipe = \"sh -c 'printf \\\"%s,\\\" \\\"$@\\\" > piped' x | wc -l\"\n"
            "two = \"sh -c 'echo one >> log2' && sh -c 'echo two >> log2'\"\n"
            "stop = \"sh -c 'exit 1' && sh -c 'echo never >> log2'\"\n"
            "dangling = \"sh -c 'echo first >> log3' &&\"\n"
            "signal = \"sh -c 'kill -9 $$'\"\n");
  const std::string path = folder.string();

  // Run from the folder itself, `component` given but no workspace: it is ignored.
  {
    ScopedCwd cwd(folder);
    ASSERT_TRUE(find_components({"hello", "elsewhere", std::nullopt}).has_value());
  }
  EXPECT_EQ(read(log), "svc\n");

  // "|" and what follows reach the program as words; no shell runs the line.
  ASSERT_TRUE(find_components({"pipe", std::nullopt, path}).has_value());
  EXPECT_EQ(read(folder / "piped"), "|,wc,-l,");

  ASSERT_TRUE(find_components({"two", std::nullopt, path}).has_value());
  EXPECT_EQ(read(folder / "log2"), "one\ntwo\n");

  struct Refusal {
    std::string command;
    std::string text;
  };
  const Refusal refusals[] = {
      {"stop", "Exit code exit status: 1"},
      {"dangling", "Unknown command: sh -c 'echo first >> log3' &&"},
      {"nope", "Unknown command: Unknown command id \"nope\""},
      {"signal", "Exit code signal: 9 (SIGKILL)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.command);
    auto result = find_components({r.command, std::nullopt, path});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), ComponentLookupErrorCode::KelvConfigError);
    EXPECT_EQ(result.error().display(), r.text);
  }
  EXPECT_EQ(read(folder / "log2"), "one\ntwo\n");     // "never" did not run
  EXPECT_EQ(read(folder / "log3"), "first\n");        // the part before the empty one ran
}

TEST(Exec, LookupEdges) {
  TempDir dir;
  const fs::path log = dir.path() / "log";
  // A component folder with a workspace above it, reached by `path`: no upward search.
  write(dir.path() / "kelv.toml", "components = [\"svc\"]\n");
  component(dir.path() / "svc", "svc", log);
  ASSERT_TRUE(find_components({"hello", std::nullopt, (dir.path() / "svc").string()}).has_value());
  EXPECT_EQ(read(log), "svc\n");

  // Neither file: the not-found error, nothing runs.
  fs::create_directories(dir.path() / "empty");
  auto none = find_components({"hello", std::nullopt, (dir.path() / "empty").string()});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), ComponentLookupErrorCode::NotFound);
  EXPECT_EQ(none.error().display(), "Failed to locate a `component.toml` or a workspace `kelv.toml` from " +
                                        (dir.path() / "empty").string());

  // A broken definition in the start folder fails even below a valid workspace.
  write(dir.path() / "svc" / "component.toml", "name = \n");
  {
    ScopedCwd cwd(dir.path() / "svc");
    auto broken = find_components({"hello", std::nullopt, std::nullopt});
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().code(), ComponentLookupErrorCode::TomlDeserializeError);
  }

  // An empty workspace runs nothing and succeeds.
  write(dir.path() / "ws" / "kelv.toml", "components = []\n");
  EXPECT_TRUE(find_components({"hello", std::nullopt, (dir.path() / "ws").string()}).has_value());

  // A workspace file that is not a workspace.
  write(dir.path() / "bad" / "kelv.toml", "name = 1\n");
  auto bad = find_components({"hello", std::nullopt, (dir.path() / "bad").string()});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ComponentLookupErrorCode::TomlDeserializeError);
  EXPECT_NE(bad.error().display().find("missing field `components`"), std::string::npos) << bad.error().display();

  // Folders with pattern characters are plain folders.
  component(dir.path() / "x[" / "c", "c", log);
  EXPECT_TRUE(find_components({"hello", std::nullopt, (dir.path() / "x[" / "c").string()}).has_value());
}

TEST(Exec, TwoMembersWithOneNameRunTwiceInTheFirstFolder) {
  TempDir dir;
  const fs::path log = dir.path() / "log";
  write(dir.path() / "kelv.toml", "components = [\"a\", \"b\"]\n");
  component(dir.path() / "a", "same", log);
  write(dir.path() / "b" / "component.toml", "name = \"b\"\nversion = \"1\"\n[build]\n");
  // Members are found by the names inside their definitions, not by their folders: no
  // definition is named "a".
  auto r = find_components({"hello", std::nullopt, dir.path().string()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Workspace does not contain a package matching a");

  write(dir.path() / "kelv.toml", "components = [\"x/same\", \"y/same\"]\n");
  write(dir.path() / "x" / "same" / "component.toml", read(dir.path() / "a" / "component.toml"));
  write(dir.path() / "y" / "same" / "component.toml", read(dir.path() / "a" / "component.toml"));
  // Both entries find the first definition named "same": the command runs twice in x/same.
  write(dir.path() / "x" / "same" / "component.toml",
        "name = \"same\"\nversion = \"1\"\n[build]\n[commands]\nhello = \"sh -c 'pwd >> \\\"$0\\\"' " + log.string() +
            "\"\n");
  ASSERT_TRUE(find_components({"hello", std::nullopt, dir.path().string()}).has_value());
  const std::string here = fs::canonical(dir.path() / "x" / "same").string();
  EXPECT_EQ(read(log), here + "\n" + here + "\n");
}

}  // namespace
}  // namespace kelv::exec
