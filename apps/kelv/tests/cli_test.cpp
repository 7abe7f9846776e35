/*
 * Checks the command-line grammar by parsing whole lines and comparing the resulting structs,
 * without running any command. The helpers turn a line into words, hand them to Cli::parse with a
 * made-up environment, and unwrap the global flags, the command or the subcommand of a group.
 * Refusals, help and version requests all come back as a ParseExit with a status and the text for
 * each output stream. Most tests are tables, with the line as the failure message.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "kelv/cli.h"

namespace {

using namespace kelv::cli;

using Env = std::map<std::string, std::string>;

// Splits at white space without any quoting, so a line can't hold an empty argument or one with a
// space. The lookup sees only the given map, never the real environment, which keeps the results
// independent of the machine. It holds its own copy of the map and does not rely on the caller's.
std::expected<Cli, args::ParseExit> parse(const std::string& line, const Env& env = {}) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return Cli::parse(words, [env](std::string_view key) -> std::optional<std::string> {
    auto it = env.find(std::string(key));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// For words that a line can't express, such as raw bytes. No environment variable is set for
// these.
std::expected<Cli, args::ParseExit> parse_words(std::vector<std::string> words) {
  return Cli::parse(words, [](std::string_view) { return std::optional<std::string>(); });
}

// A line that fails to parse is recorded as a failure and yields default flags, so that the
// remaining rows of a table still run.
GlobalFlags globals_of(const std::string& line, const Env& env = {}) {
  auto cli = parse(line, env);
  EXPECT_TRUE(cli) << line << "\n" << (cli ? "" : cli.error().err);
  return cli ? cli->globals : GlobalFlags{};
}

// Expects the line to select the command T and returns a copy, since the parsed Cli ends with this
// function. On a parse error or another command it records the failure and returns an empty T, so
// T must be default constructible.
template <class T>
T command_of(const std::string& line, const Env& env = {}) {
  auto cli = parse(line, env);
  EXPECT_TRUE(cli) << line << "\n" << (cli ? "" : cli.error().err);
  if (!cli) return T{};
  const T* t = std::get_if<T>(&cli->command);
  EXPECT_NE(t, nullptr) << line;
  return t ? *t : T{};
}

// Unwraps two variants in turn: "cache purge" first gives CacheCommands and then the PurgeCommand
// inside it.
template <class Group, class T>
T sub_of(const std::string& line) {
  Group g = command_of<Group>(line);
  const T* t = std::get_if<T>(&g);
  EXPECT_NE(t, nullptr) << line;
  return t ? *t : T{};
}

// Each refused line ends with status 2 and an error naming the reason.
TEST(CliGrammar, RefusedLines) {
  // The reason is any part of the error text, long enough to tell why the line was refused. 65536
  // is one more than a 16-bit port can hold. The row with KELV_RUNTIME_PORT=x shows that a bad
  // environment value is reported in the same words as a bad option.
  struct Case {
    std::string line;
    std::string reason;
    Env env = {};
  } cases[] = {
      {"-L --cloud deploy", "the argument '--local' cannot be used with '--cloud'"},
      {"--cloud --host h deploy", "cannot be used with '--host <HOST>'"},
      {"--port 8080 -L deploy", "cannot be used with"},
      {"deploy --cloud -L", "cannot be used with"},
      {"--port 65536 deploy", "invalid value '65536' for '--port <PORT>'"},
      {"--port x deploy", "invalid value 'x' for '--port <PORT>'"},
      {"deploy", "invalid value 'x' for '--port <PORT>'", {{"KELV_RUNTIME_PORT", "x"}}},
      {"frobnicate", "unrecognized subcommand 'frobnicate'"},
      {"--verbose", "requires a subcommand"},
      {"deploy -e A", "invalid value 'A' for '--envs <ENVS>': invalid KEY=value: no `=` found in `A`"},
      {"deploy -d -r", "cannot be used with"},
      {"deploy --debug --release", "cannot be used with"},
      {"deploy --target-folder out", "the following required arguments were not provided:\n  --target-region"},
      {"deploy --target-region eu", "--target-folder"},
      {"template list extra", "unexpected argument 'extra' found"},
      {"template test", "the following required arguments were not provided:\n  <TEMPLATE_FILE>"},
      {"template install t", "<--url <GIT_URL_SSH>|--path <LOCAL_PATH>>"},
      {"template install t --url u --path p", "cannot be used with"},
      {"cache purge -d", "unexpected argument '-d' found"},
      {"cache metadata org comp", "<VERSION>"},
      {"cache list --has-versions --no-versions", "cannot be used with"},
      {"cache list --limits 1,2,3,4", "at most three counts"},
      {"cache list --limits 1,x", "'x' is not a count"},
      {"stop now", "unexpected argument 'now' found"},
      {"start -d -d", "the argument '--detach' cannot be used multiple times"},
      {"start --log-file", "a value is required for '--log-file <LOG_FILE>'"},
      {"watch --cmd test", "the following required arguments were not provided:\n  --build"},
      {"watch --build --release", "the argument '[EXTRA_ARGUMENTS]...' cannot be used with '--build'"},
      {"update -v", "unexpected argument '-v' found"},
      {"update --verbose --verbose", "cannot be used multiple times"},
      {"ci-token extra", "unexpected argument 'extra' found"},
      {"debug wat app.wasm out.wat --print", "cannot be used with"},
      {"debug frob x", "unrecognized subcommand 'frob'"},
      {"debug imports", "<MODULE_PATH>"},
      {"exec", "<COMMAND>"},
      {"--detach start", "unexpected argument '--detach' found"},
  };
  // A refusal writes only to the error stream: the message, starting with "error: ", and then a
  // usage line. The ASSERT comes first because error() may be read only when parsing has failed.
  for (const auto& c : cases) {
    auto cli = parse(c.line, c.env);
    ASSERT_FALSE(cli) << c.line;
    EXPECT_EQ(cli.error().status, 2) << c.line;
    EXPECT_TRUE(cli.error().out.empty()) << c.line;
    EXPECT_NE(cli.error().err.find(c.reason), std::string::npos) << c.line << "\n" << cli.error().err;
    EXPECT_TRUE(cli.error().err.starts_with("error: ")) << c.line;
    EXPECT_NE(cli.error().err.find("Usage: kelv-cli"), std::string::npos) << c.line;
  }
}

TEST(CliGrammar, GlobalFlagsFromAnyLevelAndTheEnvironment) {
  // Without any flag the target is local. An explicit -L gives equal flags, so later code can't
  // tell the two apart.
  GlobalFlags defaults = globals_of("deploy");
  EXPECT_TRUE(defaults.local);
  EXPECT_FALSE(defaults.cloud);
  EXPECT_FALSE(defaults.verbose);
  EXPECT_EQ(defaults, globals_of("-L deploy"));
  // A global flag means the same before and after the subcommand.
  EXPECT_EQ(globals_of("deploy --cloud"), globals_of("--cloud deploy"));
  EXPECT_TRUE(globals_of("deploy --cloud").cloud);

  // Fields that a row does not name keep the struct's defaults, so comparing whole structs also
  // catches a flag that was set by mistake. The command line wins over the environment: 9100 over
  // 9000, and project p over q. "--p" sets the port, but "--pr" and "--proj" set the project.
  // ci_token_on_command_line is true only for a token given as an option, not for one from
  // KELV_CI_TOKEN.
  struct Case {
    std::string line;
    Env env;
    GlobalFlags expected;
  } cases[] = {
      {"--host h --port 8080 deploy", {}, {.host = "h", .port = 8080}},
      {"--p 8080 deploy", {}, {.port = 8080}},
      {"--port=0 deploy", {}, {.port = 0}},
      {"deploy", {{"KELV_RUNTIME_PORT", "9000"}}, {.port = 9000}},
      {"--port 9100 deploy", {{"KELV_RUNTIME_PORT", "9000"}}, {.port = 9100}},
      // An environment value is no command-line value: it never conflicts with --local.
      {"-L deploy", {{"KELV_RUNTIME_PORT", "9000"}, {"KELV_RUNTIME_HOST", "h"}}, {.host = "h", .port = 9000}},
      {"--proj p deploy", {}, {.project = "p"}},
      {"--pr p deploy", {}, {.project = "p"}},
      {"deploy --project p", {{"KELV_PROJECT", "q"}}, {.project = "p"}},
      {"deploy", {{"KELV_PROJECT", "q"}, {"KELV_ORGANIZATION", "o"}}, {.project = "q", .organization = "o"}},
      {"--org o deploy", {}, {.organization = "o"}},
      {"stop --organization=o", {}, {.organization = "o"}},
      {"deploy --ci-token t --github-client-id g", {}, {.ci_token = "t", .github_client_id = "g", .ci_token_on_command_line = true}},
      {"deploy", {{"KELV_CI_TOKEN", "t"}, {"GITHUB_CLIENT_ID", "g"}}, {.ci_token = "t", .github_client_id = "g"}},
      {"cache --verbose purge", {}, {.verbose = true}},
      {"debug wat --verbose m.wasm", {}, {.verbose = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(globals_of(c.line, c.env), c.expected) << c.line;
}

TEST(CliGrammar, DeployOptions) {
  // Each pair is split at its first "=", so "B=x=y" has the value "x=y". An empty value and an
  // empty key are both accepted, and a repeated key is kept in order, not merged: A appears twice.
  auto d = command_of<DeployCommand>("deploy -e A=1 -e B=x=y --envs env1.eu-1=value1 -e A= -e =1");
  EXPECT_EQ(d.config.overrides.envs, (std::vector<std::pair<std::string, std::string>>{
                                         {"A", "1"}, {"B", "x=y"}, {"env1.eu-1", "value1"}, {"A", ""}, {"", "1"}}));
  auto plain = command_of<DeployCommand>("deploy");
  // Neither profile is chosen at this stage; resolve_deploy_flags decides later, when it also
  // knows the target.
  EXPECT_EQ(plain.config.build_as_dev, false);
  EXPECT_EQ(plain.config.build_as_release, false);
  EXPECT_EQ(plain.config.build_workspace, false);
  EXPECT_TRUE(plain.config.overrides.envs.empty());
  EXPECT_FALSE(plain.path);
  EXPECT_EQ(command_of<DeployCommand>("deploy --debug"), command_of<DeployCommand>("deploy --dev"));
  EXPECT_EQ(command_of<DeployCommand>("deploy -d").config.build_as_dev, true);
  // These two options must come together; RefusedLines covers each of them alone.
  auto target = command_of<DeployCommand>("deploy --target-folder out --target-region eu ./app");
  EXPECT_EQ(target.config.target_folder, "out");
  EXPECT_EQ(target.config.target_region, "eu");
  EXPECT_EQ(target.path, "./app");
  auto ws = command_of<DeployCommand>("deploy -w -c api");
  EXPECT_EQ(ws.config.build_workspace, true);
  EXPECT_EQ(ws.config.component, "api");
  // The same text that RefusedLines expects after "invalid value 'A' for '--envs <ENVS>': ", here
  // taken from the function itself.
  EXPECT_EQ(parse_key_value("A").error().code(), CliErrorCode::InvalidKeyValue);
  EXPECT_EQ(parse_key_value("A").error().display(), "invalid KEY=value: no `=` found in `A`");
}

// With no profile given, the target decides: a local deploy builds debug, while --cloud or --host
// builds release. An explicit flag beats that, so "--cloud deploy --dev" is a debug build and a
// local "deploy --release" is not.
TEST(CliGrammar, ResolveDeployFlagsChoosesTheBuildProfile) {
  struct Case {
    std::string line;
    bool debug_build;
  } cases[] = {
      {"deploy", true},           {"deploy --release", false},       {"deploy --dev", true},
      {"--cloud deploy", false},  {"--host h deploy", false},        {"--cloud deploy --dev", true},
      {"deploy", true},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.line);
    ASSERT_TRUE(cli) << c.line;
    auto f = resolve_deploy_flags(std::get<DeployCommand>(cli->command), cli->globals);
    EXPECT_EQ(f.debug_build, c.debug_build) << c.line;
    EXPECT_TRUE(f.deploy);
  }
  // The result merges both sources: verbose comes from the global flags, the rest from the deploy
  // command.
  auto cli = parse("--verbose deploy -w -c api -e K=v ./p");
  auto f = resolve_deploy_flags(std::get<DeployCommand>(cli->command), cli->globals);
  EXPECT_TRUE(f.verbose);
  EXPECT_TRUE(f.build_workspace);
  EXPECT_EQ(f.component, "api");
  EXPECT_EQ(f.path, "./p");
  EXPECT_EQ(f.envs.size(), 1u);
}

TEST(CliGrammar, StartStopClearUpdateAndCiToken) {
  EXPECT_EQ(command_of<StartCommand>("start"), (StartCommand{false, std::nullopt}));
  EXPECT_EQ(command_of<StartCommand>("start -d -l runtime.log"), (StartCommand{true, "runtime.log"}));
  EXPECT_EQ(command_of<StartCommand>("start --log-file runtime.log"), (StartCommand{false, "runtime.log"}));
  // Short options can be joined: d takes no value, so parsing goes on to l, which takes the rest
  // of the word as its value.
  EXPECT_EQ(command_of<StartCommand>("start -dlruntime.log"), (StartCommand{true, "runtime.log"}));
  // The result is not used; the checks inside the helper are the test.
  command_of<StopCommand>("stop");
  EXPECT_EQ(command_of<ClearCommand>("clear"), (ClearCommand{false, false}));
  EXPECT_EQ(command_of<ClearCommand>("clear --force --dry-run"), (ClearCommand{true, true}));
  EXPECT_EQ(command_of<UpdateCommand>("update"), (UpdateCommand{std::nullopt, false}));
  // Update has a verbose field of its own besides the global one. Wherever the flag stands, both
  // must be set, so code may read either.
  for (const char* line : {"update --verbose", "--verbose update"}) {
    auto cli = parse(line);
    ASSERT_TRUE(cli) << line;
    EXPECT_TRUE(std::get<UpdateCommand>(cli->command).verbose) << line;
    EXPECT_TRUE(cli->globals.verbose) << line;
  }
  EXPECT_EQ(command_of<UpdateCommand>("update --auth-key id:secret").auth_key, "id:secret");
  command_of<CITokenCommand>("ci-token");
}

// The first word that watch does not know starts the trailing list, which then takes everything
// after it. So "watch --release --cloud" passes both words on and leaves the global flag off,
// while "watch --cloud" sets it. A "--" starts the list by hand and is dropped itself. Likewise
// "--release --build" makes --build an extra argument, but in the reverse order the two conflict
// and the line is refused.
TEST(CliGrammar, WatchTakesATrailingList) {
  struct Case {
    std::string line;
    WatchCommand expected;
    // Rows that leave this out also check that a --cloud inside the trailing list does not reach
    // the global flags.
    bool cloud = false;
  } cases[] = {
      {"watch", {}},
      {"watch --release --cloud", {.extra_arguments = {"--release", "--cloud"}}},
      {"watch --cloud", {}, true},
      {"watch -- --cloud", {.extra_arguments = {"--cloud"}}},
      {"watch --build", {.build = true}},
      {"watch --build --cmd test", {.cmd = "test", .build = true}},
      {"watch --release --build", {.extra_arguments = {"--release", "--build"}}},
      {"watch -p ../app", {.path = "../app"}},
      {"watch -p ../app deploy-now -x", {.path = "../app", .extra_arguments = {"deploy-now", "-x"}}},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.line);
    // The error text is read only if the assertion fails, since gtest evaluates the streamed
    // message just in that case; on a successful parse error() must not be called.
    ASSERT_TRUE(cli) << c.line << cli.error().err;
    EXPECT_EQ(std::get<WatchCommand>(cli->command), c.expected) << c.line;
    EXPECT_EQ(cli->globals.cloud, c.cloud) << c.line;
  }
  // A path that is not UTF-8 is still a path; any other text is refused.
  auto odd = parse_words({"watch", "-p", "\xff\xfe"});
  ASSERT_TRUE(odd);
  // The bytes must come through unchanged, neither replaced nor re-encoded.
  EXPECT_EQ(std::get<WatchCommand>(odd->command).path->string(), "\xff\xfe");
  auto refused = parse_words({"start", "-l", "\xff"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().err.find("invalid UTF-8"), std::string::npos);
}

TEST(CliGrammar, GroupsAndHiddenCommands) {
  using namespace template_cmd;
  using namespace cache_cmd;
  sub_of<TemplateCommands, ListCommand>("template list");
  // The extra parentheses are needed: the preprocessor knows nothing of angle brackets or braces,
  // and would split the macro's arguments at the commas inside them.
  EXPECT_EQ((sub_of<TemplateCommands, TestCommand>("template test page.html")), (TestCommand{"page.html", std::nullopt}));
  EXPECT_EQ((sub_of<TemplateCommands, TestCommand>("template test page.html ./tpl")), (TestCommand{"page.html", "./tpl"}));
  EXPECT_EQ((sub_of<TemplateCommands, InstallCommand>("template install t -u git@x -b main")),
            (InstallCommand{"t", "git@x", "main", std::nullopt}));
  EXPECT_EQ((sub_of<TemplateCommands, UninstallCommand>("template uninstall t")), (UninstallCommand{"t"}));
  EXPECT_EQ((sub_of<CacheCommands, PurgeCommand>("cache purge")), (PurgeCommand{std::nullopt, false}));
  EXPECT_EQ((sub_of<CacheCommands, PurgeCommand>("cache purge api --dry-run")), (PurgeCommand{"api", true}));
  EXPECT_EQ((sub_of<CacheCommands, cache_cmd::MetadataCommand>("cache metadata org comp 1.0.0")),
            (cache_cmd::MetadataCommand{"org", "comp", "1.0.0"}));
  auto none = sub_of<CacheCommands, ListcacheCommand>("cache list --no-versions");
  EXPECT_TRUE(none.no_versions);
  EXPECT_FALSE(none.has_versions);
  // Options may stand before and after the filter word. Fewer than three limits are fine and are
  // stored as given, without filling up; four are refused.
  auto has = sub_of<CacheCommands, ListcacheCommand>("cache list --has-versions api -o acme --limits 2,3");
  EXPECT_TRUE(has.has_versions);
  EXPECT_FALSE(has.no_versions);
  EXPECT_EQ(has.filter, "api");
  EXPECT_EQ(has.organization, "acme");
  EXPECT_EQ(has.limits, (std::vector<std::uint64_t>{2, 3}));
  // An organization given as a global flag reaches the list command too, so that command needs to
  // look only at its own field.
  EXPECT_EQ((sub_of<CacheCommands, ListcacheCommand>("--org acme cache list").organization), "acme");
  EXPECT_EQ((sub_of<CacheCommands, ListcacheCommand>("cache list").organization), std::nullopt);

  using namespace debug_cmd;
  EXPECT_EQ((sub_of<DebugCommands, WatCommand>("debug wat app.wasm")), (WatCommand{"app.wasm", std::nullopt, false, false}));
  EXPECT_EQ((sub_of<DebugCommands, WatCommand>("debug wat app.wasm out.wat")), (WatCommand{"app.wasm", "out.wat", false, false}));
  // In this command -p means print and -o means optimize, so -o takes no file name; the output
  // file is the second plain argument. The last two fields are print and optimize, in that order,
  // and "-po" sets both.
  EXPECT_EQ((sub_of<DebugCommands, WatCommand>("debug wat app.wasm -p -o")), (WatCommand{"app.wasm", std::nullopt, true, true}));
  EXPECT_EQ((sub_of<DebugCommands, WatCommand>("debug wat app.wasm --optimize")), (WatCommand{"app.wasm", std::nullopt, false, true}));
  EXPECT_EQ((sub_of<DebugCommands, WatCommand>("debug wat app.wasm -po")), (WatCommand{"app.wasm", std::nullopt, true, true}));
  // The singular forms "import" and "export" select the same commands as the plural names.
  EXPECT_EQ((sub_of<DebugCommands, ImportsCommand>("debug import a.wasm")), (ImportsCommand{"a.wasm"}));
  EXPECT_EQ((sub_of<DebugCommands, ExportsCommand>("debug export a.wasm")), (ExportsCommand{"a.wasm"}));
  // The namespace is spelled out because cache_cmd has a MetadataCommand as well, and with both
  // using directives in force the bare name would be ambiguous.
  EXPECT_EQ((sub_of<DebugCommands, debug_cmd::MetadataCommand>("debug metadata a.kelvapplication")),
            (debug_cmd::MetadataCommand{"a.kelvapplication"}));

  EXPECT_EQ(command_of<ExecCommand>("exec build -c api"), (ExecCommand{"build", "api", std::nullopt}));
  // The struct's fields are not in the order of the line: "out" comes third although -p is given
  // last. Here -v takes the version, so it can't double as a short form of verbose.
  auto n = command_of<NewCommand>("new rust-http --spec api.yaml -n app -v 1.0.0 -b /api -f -w -l rust -p out");
  EXPECT_EQ(n, (NewCommand{"rust-http", "api.yaml", "out", "app", "rust", "1.0.0", "/api", true, true}));
}

TEST(CliGrammar, HelpAndVersionRequests) {
  struct Case {
    std::string line;
    int status;
    bool on_stdout;
    std::string contains;
    // A byte that no help text contains, so rows without a value pass the check. An empty default
    // would not do, because an empty string is found at the start of any text.
    std::string absent = "\x01";
  } cases[] = {
      {"", 2, false, "Usage: kelv-cli [OPTIONS] <COMMAND>"},
      {"--version", 0, true, "kelv-cli 1.3.2\n"},
      {"-V", 0, true, "kelv-cli 1.3.2\n"},
      {"--help", 0, true, "Kelv Compute Platform"},
      {"-h", 0, true, "globals:"},
      {"help", 0, true, "Kelv Compute Platform"},
      {"help deploy", 0, true, "Build and deploy your kelv-application"},
      {"template", 2, false, "Commands for creating and adding new templates"},
      {"debug", 2, false, "Commands for debugging WASM applications"},
      {"cache", 2, false, "Commands for working with the kelv cache"},
      {"template --help", 0, true, "  uninstall  "},
      {"deploy -h", 0, true, "Add environment values\n", "For region specific values"},
      {"deploy --help", 0, true, "--envs env1.REGION-1=value1"},
      {"debug imports -h", 0, true, "Path to the module to inspect"},
  };
  // Help and version come back through the error side of the result although nothing went wrong,
  // which is why even "--help" must not yield a Cli. The status tells them apart: 0 with the text
  // on stdout if it was asked for, 2 with the same kind of text on stderr if a subcommand is
  // missing. The deploy rows show that -h leaves out the long text that --help prints.
  for (const auto& c : cases) {
    auto cli = parse(c.line);
    ASSERT_FALSE(cli) << c.line;
    EXPECT_EQ(cli.error().status, c.status) << c.line;
    const std::string& text = c.on_stdout ? cli.error().out : cli.error().err;
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.line << "\n" << text;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << c.line;
    EXPECT_TRUE((c.on_stdout ? cli.error().err : cli.error().out).empty()) << c.line;
  }
  // The table looks only for a part of the text; this makes sure that nothing else is printed with
  // the version.
  EXPECT_EQ(parse("--version").error().out, "kelv-cli 1.3.2\n");
}

TEST(CliGrammar, RootHelpListsOnlyShownCommandsAndOptions) {
  std::string help = parse("--help").error().out;
  std::vector<std::string> shown = {"new", "start", "stop", "deploy", "watch", "update", "clear", "ci-token"};
  // Each search starts where the last name was found, so the commands must also appear in this
  // order. The newline, the indent and the space after the name keep a word inside a description
  // from matching.
  std::size_t pos = 0;
  for (const auto& name : shown) {
    auto at = help.find("\n  " + name + " ", pos);
    ASSERT_NE(at, std::string::npos) << name;
    pos = at;
  }
  // Hidden means only absent from the help: the other tests parse these same commands and options
  // successfully.
  for (const char* hidden : {"\n  exec ", "\n  template ", "\n  debug ", "\n  cache ", "--project", "--proj",
                             "--ci-token", "--github-client-id", "--target-folder", "--target-region"})
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  // Global options are repeated in the help of a subcommand, so the hidden ones have to be checked
  // there as well.
  for (const char* line : {"deploy --help", "update --help", "watch --help"}) {
    std::string sub = parse(line).error().out;
    for (const char* hidden : {"--project", "--ci-token", "--github-client-id", "--target-folder", "--target-region"})
      EXPECT_EQ(sub.find(hidden), std::string::npos) << line << " " << hidden;
  }
  EXPECT_NE(help.find("--org"), std::string::npos);
  // The bracket ends the alias list that the help puts after an option's text, so this finds --p
  // as the last alias in such a list.
  EXPECT_NE(help.find("--p]"), std::string::npos);
  EXPECT_NE(parse("deploy --help").error().out.find("--debug"), std::string::npos);
  // With the bracket, the search concerns only an alias list; the option may still be shown under
  // that name.
  EXPECT_EQ(parse("debug wat --help").error().out.find("--optimize]"), std::string::npos);
  // update's own --verbose takes the global's place in its help.
  std::string update = parse("update --help").error().out;
  // render_help skips a root option if the command has one with the same id, so only one of the
  // two descriptions may appear.
  EXPECT_NE(update.find("Verbose output\n"), std::string::npos);
  EXPECT_EQ(update.find("include times-stamps"), std::string::npos);
}

}  // namespace
