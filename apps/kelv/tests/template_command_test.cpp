// `kelv new` and `kelv template ...` through the built program: templates installed from a git
// repository served by `git daemon` (and through a file URL), answered on a terminal of their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cli_harness.h"

namespace {

using namespace kelv_test;

// The port for `git daemon`, chosen by the kernel because the zeroed address asks for port 0. It
// is released again before the daemon starts.
std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Succeeds as soon as something accepts on the port; the connection is closed at once and no data
// is sent.
bool connectable(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

void git(const fs::path& repo, std::vector<std::string> args) {
  // The name and mail address are given on the command line, so `commit` works on a machine
  // without any git configuration.
  args.insert(args.begin(), {"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
  support::process::SpawnOptions o{.program = "git", .args = args};
  o.out = support::process::Stream::null();
  o.err = support::process::Stream::null();
  auto st = support::process::run(o);
  // ASSERT returns from this helper only; the caller goes on, and the test is marked as failed.
  ASSERT_TRUE(st && st->success()) << args.back();
}

// A template repository: "web" at its root, "extra" in a sub-folder.
void make_repository(const fs::path& repo) {
  // The variables cover a text without a default, a number with one, and the two http values that
  // get questions of their own. The pre-command creates the package.json that package.kelv.json is
  // later merged into.
  write_file(repo / "kelv_template.toml",
             "[[variable]]\nkey = \"title\"\n\n"
             "[[variable]]\nkey = \"port\"\nvar_type = \"Int\"\nvalue = 8080\n\n"
             "[[variable]]\nkey = \"http_trigger_path\"\nvalue = \"/app\"\n\n"
             "[[variable]]\nkey = \"http_trigger_method\"\n\n"
             "[[pre-command]]\nexecute = \"npm init -y > /dev/null\"\n");
  // Keeps the template's own files and the nested "extra" template out of a project made from
  // "web"; the checks on the new project rely on it.
  write_file(repo / ".kelvignore", ".git\nkelv_template.toml\n.kelvignore\nextra/\n");
  write_file(repo / "package.kelv.json", R"({"scripts": {"start": "kelv run"}, "devDependencies": {"x": "1"}})");
  // The file name is a template as well: for a project called demo it becomes demo.js.
  write_file(repo / "src" / "{{name}}.js", "// {{ title }} on {{ port }}, {{ http_trigger_method }} {{ http_trigger_path }}\n");
  write_file(repo / "index.html", "{% extends \"layout.html\" %}{% block body %}<h1>{{ title }}</h1>{% endblock %}");
  write_file(repo / "layout.html", "<html>{% include \"head.txt\" %}{% block body %}{% endblock %}</html>");
  write_file(repo / "head.txt", "<title>{{ name }}</title>");
  // An empty kelv_template.toml is enough to make a folder a template, listed as "web/extra" once
  // installed.
  write_file(repo / "extra" / "kelv_template.toml", "");
  write_file(repo / "extra" / "readme.txt", "extra {{ name }}");
  // The branch is named here because the install message quotes it, and git's default branch
  // depends on its configuration.
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "first commit"});
}

std::string both(const RunResult& r) { return r.out + r.err; }

TEST(TemplateCommand, InstallListNewUninstallEndToEnd) {
  TempDir home;
  const fs::path installed = home.path / ".kelv" / "templates";
  const fs::path repos = home.path / "repos";
  make_repository(repos / "tpl");
  // Templates under KELV_HOME are listed as "Default", apart from the installed ones in
  // .kelv/templates.
  write_file(home.path / "kelv" / "templates" / "http" / "kelv_template.toml", "");

  const std::uint16_t port = free_port();
  support::process::SpawnOptions daemon{
      .program = "git",
      .args = {"daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1", "--port=" + std::to_string(port),
               "--base-path=" + repos.string(), repos.string()}};
  daemon.out = support::process::Stream::null();
  daemon.err = support::process::Stream::null();
  // `git daemon` works through further processes, so it gets a group in which they can be ended
  // together.
  daemon.grouping = support::process::Grouping::ProcessGroup;
  auto served = support::process::spawn(daemon);
  ASSERT_TRUE(served);
  // Waits up to 200 times 25 ms, about five seconds, for the daemon to listen. If it never does,
  // the install below fails and shows why.
  for (int i = 0; i < 200 && !connectable(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const std::string url = "git://127.0.0.1:" + std::to_string(port) + "/tpl";

  RunResult install = run_kelv({"template", "install", "web", "-u", url}, home.path);
  (void)served->terminate(std::chrono::milliseconds(500), true);
  ASSERT_EQ(install.status, 0) << both(install);
  EXPECT_NE(both(install).find("Repository " + url + " (Branch: origin/main) cloned successfully!"), std::string::npos)
      << both(install);
  EXPECT_NE(both(install).find("Installed template web/extra - " + (installed / "web" / "extra" / "kelv_template.toml").string()),
            std::string::npos);
  EXPECT_NE(both(install).find("Installed template web - " + (installed / "web" / "kelv_template.toml").string()),
            std::string::npos);
  RunResult by_file = run_kelv({"template", "install", "byfile", "-u", "file://" + (repos / "tpl").string()}, home.path);
  ASSERT_EQ(by_file.status, 0) << both(by_file);

  RunResult list = run_kelv({"template", "list"}, home.path);
  ASSERT_EQ(list.status, 0) << both(list);
  // A nested template comes before the one that contains it, and the installed ones come before
  // the defaults.
  EXPECT_NE(list.out.find("Installed: \n  - byfile/extra\n  - byfile\n  - web/extra\n  - web\nDefault: \n  - http\n"),
            std::string::npos)
      << list.out;

  // kelv new on a terminal of its own, answered key by key.
  const fs::path tmp = home.path / "tmp";
  fs::create_directories(tmp);
  auto env = base_env(home.path);
  // Temporary files go to a folder of this test alone, so an empty `tmp` afterwards proves that
  // kelv removed its own, after success and after failure.
  env.emplace_back("TMPDIR", tmp.string());
  const fs::path ws = home.path / "ws";
  {
    TmuxSession s(home.path, std::string(KELV_CLI_BIN) + " new web -p " + ws.string() + " -w", env);
    // Every answer waits for its question, since keys sent too early could land in another prompt.
    // The order of the questions is part of what is tested.
    ASSERT_TRUE(s.wait_for_output("Input a string for value title")) << s.output();
    // The angle brackets are there to show below which rendered files are escaped.
    s.keys({"My <App>", "Enter"});
    ASSERT_TRUE(s.wait_for_output("Input a int for value port, Default")) << s.output();
    EXPECT_TRUE(s.wait_for_output("[8080]"));
    // Enter alone accepts the default, so the rendered script says 8080.
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for_output("Package name, (Required)")) << s.output();
    s.keys({"demo", "Enter"});
    ASSERT_TRUE(s.wait_for_output("Input a string for value http_trigger_path")) << s.output();
    // A path without a leading slash is refused and asked for again; the run goes on with "/api"
    // and does not end.
    s.keys({"api", "Enter"});
    ASSERT_TRUE(s.wait_for_output("The value needs to start with `/`")) << s.output();
    s.keys({"/api", "Enter"});
    ASSERT_TRUE(s.wait_for_output("OPTIONS")) << s.output();
    // Picks the entry of the method list that is rendered as PATCH in demo.js below.
    s.keys({"4", "Enter"});
    EXPECT_EQ(s.wait_status(), 0) << s.output();
    const std::string out = s.output();
    EXPECT_NE(out.find("Rendered Template: \""), std::string::npos) << out;
    EXPECT_NE(out.find("Success"), std::string::npos) << out;
    EXPECT_NE(out.find("New component created: " + (ws / "demo").string()), std::string::npos) << out;
  }
  const fs::path demo = ws / "demo";
  // The title stays as typed in a .js file, while the .html file below gets `&lt;` and `&gt;`:
  // escaping depends on the kind of file.
  EXPECT_EQ(read_file(demo / "src" / "demo.js"), "// My <App> on 8080, PATCH /api\n");
  // One line proves three steps: index.html extends layout.html, the layout includes head.txt, and
  // the block is filled with the escaped title.
  EXPECT_EQ(read_file(demo / "index.html"), "<html><title>demo</title><h1>My &lt;App&gt;</h1></html>");
  EXPECT_FALSE(fs::exists(demo / "package.kelv.json"));
  EXPECT_FALSE(fs::exists(demo / "kelv_template.toml"));
  EXPECT_FALSE(fs::exists(demo / "extra"));
  const std::string package = read_file(demo / "package.json");
  // npm's package.json has no devDependencies, so none are added; keys sorted, two spaces.
  EXPECT_EQ(package.find("devDependencies"), std::string::npos) << package;
  EXPECT_NE(package.find("  \"scripts\": {\n"), std::string::npos) << package;
  EXPECT_NE(package.find("    \"start\": \"kelv run\""), std::string::npos) << package;
  EXPECT_LT(package.find("\"name\": \"demo\""), package.find("\"scripts\"")) << package;
  // The folder given with `-p` becomes a workspace whose kelv.toml mentions the new component.
  EXPECT_NE(read_file(ws / "kelv.toml").find("demo"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp));

  // Standard output redirected (no prompts for the folder), the project folder there, no --force.
  fs::remove(home.path / "status");
  // The status and pane files are from the earlier session in this folder and must go before a new
  // one starts here.
  fs::remove(home.path / "pane");
  {
    // Only standard output goes to the file; the questions still appear in the session, so they
    // are not written to standard output. The answer "demo" names the project created above, which
    // is what makes the command fail after the last question.
    TmuxSession s(home.path,
                  std::string(KELV_CLI_BIN) + " new web -p " + ws.string() + " > " + (home.path / "out.txt").string(), env);
    ASSERT_TRUE(s.wait_for_output("value title")) << s.output();
    s.keys({"t", "Enter"});
    ASSERT_TRUE(s.wait_for_output("value port")) << s.output();
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for_output("Package name")) << s.output();
    s.keys({"demo", "Enter"});
    ASSERT_TRUE(s.wait_for_output("http_trigger_path")) << s.output();
    s.keys({"/x", "Enter"});
    ASSERT_TRUE(s.wait_for_output("OPTIONS")) << s.output();
    s.keys({"1", "Enter"});
    EXPECT_EQ(s.wait_status(), 1);
    EXPECT_NE(read_file(home.path / "out.txt").find("Missing parameter `force` or interactive prompt"), std::string::npos)
        << read_file(home.path / "out.txt");
  }
  EXPECT_TRUE(fs::is_empty(tmp));

  // Without a terminal the first question fails and nothing is created.
  RunResult no_tty = run_kelv({"new", "web", "-p", (home.path / "ws2").string()}, home.path, {{"TMPDIR", tmp.string()}});
  EXPECT_EQ(no_tty.status, 1);
  EXPECT_NE(both(no_tty).find("IO error: not a terminal"), std::string::npos) << both(no_tty);
  EXPECT_FALSE(fs::exists(home.path / "ws2"));
  EXPECT_TRUE(fs::is_empty(tmp));

  // Install refusals leave no folder.
  struct Refusal {
    std::vector<std::string> args;
    std::string text;
  } refusals[] = {
      {{"template", "install", "web", "-p", repos.string()}, "web is already installed"},
      {{"template", "install", "p1", "-p", "/no/such/folder"}, "/no/such/folder does not point to a template"},
      {{"template", "install", "p2", "-u", url, "-b", "bad..name"}, "'bad..name' is not a valid remote name."},
      {{"template", "install", "p3", "-u", "git://127.0.0.1:1/none"}, ""},
  };
  // The daemon has ended by now, so the "bad..name" row passes only if the branch name is checked
  // before any connection. The last row has an empty text, which find() matches everywhere, so it
  // checks just the status and the missing folder.
  for (const auto& r : refusals) {
    RunResult res = run_kelv(r.args, home.path);
    EXPECT_EQ(res.status, 1) << r.args[2];
    EXPECT_NE(both(res).find(r.text), std::string::npos) << both(res);
    // "web" is left out because it was installed earlier and its folder has to stay.
    if (r.args[2] != "web") {
      EXPECT_FALSE(fs::exists(installed / r.args[2])) << r.args[2];
    }
  }

  // Uninstall: by display name in any case, by install folder; path-like names delete nothing.
  for (const std::string bad : {"..", "", "/"}) {
    RunResult res = run_kelv({"template", "uninstall", bad}, home.path);
    EXPECT_EQ(res.status, 1) << bad;
  }
  EXPECT_TRUE(fs::exists(installed / "web"));
  // Case is ignored when matching, but the message uses the stored name. Only the nested template
  // goes; the checks at the end show that "web" itself stays.
  RunResult extra = run_kelv({"template", "uninstall", "WEB/Extra"}, home.path);
  EXPECT_EQ(extra.status, 0) << both(extra);
  EXPECT_NE(extra.out.find("Uninstalled template web/extra!\n"), std::string::npos);
  // Naming the install folder removes what is inside it too, here byfile/extra.
  RunResult whole = run_kelv({"template", "uninstall", "byfile"}, home.path);
  EXPECT_EQ(whole.status, 0) << both(whole);
  EXPECT_FALSE(fs::exists(installed / "byfile" / "extra"));
  EXPECT_TRUE(fs::exists(installed / "web" / "kelv_template.toml"));
  EXPECT_FALSE(fs::exists(installed / "web" / "extra"));
}

// `kelv new` with no template installed anywhere makes nothing, so it must not end with 0.
TEST(TemplateCommand, NewWithoutAnyTemplateFails) {
  TempDir home;
  // KELV_HOME exists but holds no templates folder, so neither a default nor an installed template
  // is found.
  fs::create_directories(home.path / "kelv");
  RunResult r = run_kelv({"new", "-p", (home.path / "ws").string()}, home.path);
  EXPECT_EQ(r.status, 1) << both(r);
  EXPECT_NE(both(r).find("No templates is installed. See Kelv template install command"), std::string::npos) << both(r);
  EXPECT_FALSE(fs::exists(home.path / "ws"));
}

TEST(TemplateCommand, FailingPreCommandAndTestRendering) {
  TempDir home;
  const fs::path tpl = home.path / "kelv" / "templates" / "fails";
  // The parts around "&&" are run one after the other, so the error below names only `exit 3` and
  // not the whole line.
  write_file(tpl / "kelv_template.toml", "[[pre-command]]\nexecute = \"true && exit 3\"\n");
  write_file(tpl / "page.html", "<p>{{ name }}</p>");
  const fs::path tmp = home.path / "tmp";
  fs::create_directories(tmp);
  auto env = base_env(home.path);
  env.emplace_back("TMPDIR", tmp.string());
  {
    TmuxSession s(home.path, std::string(KELV_CLI_BIN) + " new fails -p " + (home.path / "ws").string(), env);
    ASSERT_TRUE(s.wait_for_output("Package name")) << s.output();
    s.keys({"demo", "Enter"});
    EXPECT_EQ(s.wait_status(), 1);
    EXPECT_NE(s.output().find("Failed to perform the command `exit 3` exited with code `exit status: 3`"),
              std::string::npos)
        << s.output();
  }
  // The pre-command fails before the project reaches its place, so neither the project nor
  // temporary files remain.
  EXPECT_FALSE(fs::exists(home.path / "ws" / "demo"));
  EXPECT_TRUE(fs::is_empty(tmp));

  fs::remove(home.path / "status");
  fs::remove(home.path / "pane");
  {
    // The page is rendered from inside the template's folder, with "." as the place to look for
    // kelv_template.toml; no project is created.
    TmuxSession s(home.path, "cd " + tpl.string() + " && " + std::string(KELV_CLI_BIN) + " template test page.html .", env);
    ASSERT_TRUE(s.wait_for_output("Package name")) << s.output();
    s.keys({"a<b", "Enter"});
    EXPECT_EQ(s.wait_status(), 0) << s.output();
    // The terminal turns each line feed into "\r\n", which piped output would not have. The "<" in
    // the name is escaped because the page is HTML.
    EXPECT_NE(s.output().find("Output:\r\n<p>a&lt;b</p>"), std::string::npos) << s.output();
  }
  // The search climbs through the parent folders and must end at the root, which has none, with an
  // error.
  RunResult none = run_kelv({"template", "test", "page.html", "/"}, home.path);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(both(none).find("No kelv_template.toml in / or its parent folders"), std::string::npos) << both(none);
}

}  // namespace
