// The definition of kelv's command line: commands, options, help texts, environment keys.
#include <charconv>

#include <fmt/format.h>

#include "kelv/cli.h"

namespace kelv::cli {

using args::Arg;
using args::ArgKind;
using args::Command;

namespace {

// The id becomes both the lookup key and, upper-cased, the display name, so "dry_run" gives
// "DRY_RUN". The display name is copied from a.id because the id parameter has already been moved
// from by then. Callers pass 0 as short_name for a flag without a short letter.
Arg flag(std::string id, std::string long_name, char short_name, std::string help) {
  Arg a{.id = std::move(id), .kind = ArgKind::Flag, .longs = {std::move(long_name)}, .short_name = short_name};
  a.help = std::move(help);
  a.value_name = a.id;
  // The cast to unsigned char matters because std::toupper has undefined behaviour for negative
  // values, which a plain char can hold.
  for (char& c : a.value_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return a;
}

// Builds an option that takes one value. The long_name given here is the sole spelling until a
// caller replaces a.longs, and a caller may also change the kind afterwards, as deploy does for
// envs.
Arg value(std::string id, std::string long_name, char short_name, std::string value_name, std::string help) {
  Arg a{.id = std::move(id), .kind = ArgKind::Value, .longs = {std::move(long_name)}, .short_name = short_name};
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

// A positional gets no long or short spelling, so its place in the command's argument list is what
// tells it apart from its neighbours. Reordering two positionals in a command therefore changes
// what users have to type.
Arg positional(std::string id, std::string value_name, bool required, std::string help) {
  Arg a{.id = std::move(id), .kind = ArgKind::Positional};
  a.value_name = std::move(value_name);
  a.required = required;
  a.help = std::move(help);
  return a;
}

Command command(std::string name, std::string about, std::vector<Arg> args = {}) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

// Builds a command that exists just to hold subcommands. It takes no arguments of its own, and it
// hides itself, so a new group made through here is hidden unless the caller resets the field.
Command group(std::string name, std::string about, std::vector<Command> subs) {
  Command c = command(std::move(name), std::move(about));
  c.subcommands = std::move(subs);
  c.subcommand_required = true;
  c.help_when_empty = true;
  c.hidden = true;
  return c;
}

// Validator for the port option: returns an error text, or nullopt when the text is acceptable.
// Signs, spaces and trailing characters are refused because from_chars must consume the whole
// text, so "-1" and "80x" both give the invalid digit message. Port 0 is accepted.
std::optional<std::string> port_value(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Two cases share the range message: a number too large even for unsigned long long, and one
  // that parses completely but exceeds 65535. "70000" lands here, while "70000x" parses 70000,
  // stops before the x and falls through to the invalid digit message.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && p == text.data() + text.size() && v > 65535))
    return fmt::format("{} must be between 0 and 65535", text);
  if (ec != std::errc() || p != text.data() + text.size()) return std::string("invalid digit found in string");
  return std::nullopt;
}

// Splits on commas and converts each part, keeping the order. "5,3" gives {5, 3}. It serves twice:
// as the check behind the limits option and again in cache_commands() to get the numbers.
std::expected<std::vector<std::uint64_t>, std::string> parse_limits(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // When no comma is left the part runs to the end of the text. After a trailing comma, start
    // equals text.size(), which substr still allows, so "5," yields an empty last part that is
    // refused below.
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // An empty part, a part with stray characters and a number too large for 64 bits all get the
    // same message. Empty input also ends here, since the loop runs once with an empty part. Zero
    // is a valid count.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size())
      return std::unexpected(fmt::format("'{}' is not a count", part));
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The count is checked after the loop, so "1,2,3,x" complains about 'x' and "1,2,3,4" about the
  // number of counts.
  if (out.size() > 3) return std::unexpected(std::string("at most three counts: organizations,components,versions"));
  return out;
}

// Assembles the whole command tree by value. The ids given here are the contract with the
// conversion code further down, which looks arguments up by these strings: renaming an id in one
// place compiles, but the lookup then no longer finds the argument. Entries in conflicts and
// requires_ are ids as well, not long names, as "build_as_release" for --release shows.
Command build_definition() {
  Command root = command(std::string(kRootName), "Kelv Compute Platform");
  root.version = std::string(kCliVersion);
  root.subcommand_required = true;
  root.help_when_empty = true;

  // Global options, accepted before and after the command at any level.
  {
    std::vector<Arg> g;
    Arg project = value("project", "project", 0, "PROJECT", "Project to use when executing commands");
    // This assignment replaces the list made by value(), so the main spelling has to be repeated
    // along with the extra ones.
    project.longs = {"project", "pr", "proj"};
    project.env = "KELV_PROJECT";
    project.hidden = true;
    g.push_back(project);
    Arg org = value("organization", "organization", 0, "ORGANIZATION", "Organization to use when executing commands");
    org.longs = {"organization", "org"};
    org.env = "KELV_ORGANIZATION";
    g.push_back(org);
    g.push_back(flag("verbose", "verbose", 0, "Verbose output, include times-stamps, files and rows for print-outs"));
    Arg local = flag("local", "local", 'L', "Deployment to the local-instance");
    // Local and cloud exclude each other and also exclude host and port. Host and port carry no
    // conflict of their own, so they can be given together.
    local.conflicts = {"cloud", "host", "port"};
    g.push_back(local);
    Arg cloud = flag("cloud", "cloud", 'C', "Deployment to the Cloud-instance");
    cloud.conflicts = {"local", "host", "port"};
    g.push_back(cloud);
    Arg host = value("host", "host", 0, "HOST", "Host to use when deploying application");
    host.env = "KELV_RUNTIME_HOST";
    g.push_back(host);
    Arg port = value("port", "port", 0, "PORT", "Port to use when deploying application");
    // Here "p" is a long spelling, not a short letter. The short letter p is used by several
    // commands for their own options, such as path in new and exec.
    port.longs = {"port", "p"};
    port.env = "KELV_RUNTIME_PORT";
    // GlobalFlags keeps the port as a 16-bit number, and from_arg_matches() converts the text
    // without further checks, so this validator is what keeps that conversion in range.
    port.validate = port_value;
    g.push_back(port);
    Arg ci = value("ci_token", "ci-token", 0, "CI_TOKEN", "CI-Token used for deployment");
    ci.env = "KELV_CI_TOKEN";
    ci.hidden = true;
    g.push_back(ci);
    Arg gh = value("github_client_id", "github-client-id", 0, "GITHUB_CLIENT_ID",
                   "GitHub client id to use for when self-hosting");
    gh.env = "GITHUB_CLIENT_ID";
    gh.hidden = true;
    g.push_back(gh);
    // Marking the arguments in one loop means a new global just has to be pushed into g before
    // this point. The elements are moved out, so g must not be read afterwards.
    for (auto& a : g) {
      a.global = true;
      a.heading = "globals";
      root.args.push_back(std::move(a));
    }
  }

  // new
  {
    Arg spec = value("specification", "specification", 's', "SPECIFICATION",
                     "File path to a OpenAPI or GraphQL specification to use when creating a new project");
    spec.longs = {"specification", "spec"};
    root.subcommands.push_back(command(
        "new", "Create a new Kelv project",
        {positional("template", "TEMPLATE", false, "The name of the template to use when creating a new project"), spec,
         value("path", "path", 'p', "PATH", "The path where the project should be generated"),
         value("name", "name", 'n', "NAME", "Specify the name of the application"),
         value("language", "language", 'l', "LANGUAGE", "Specify the language of the application"),
         value("version", "version", 'v', "VERSION", "Specify the version of the application"),
         value("base_path", "base-path", 'b', "BASE_PATH", "Specify the base path of the application"),
         flag("force", "force", 'f', "Overwrite if the folder already exists"),
         flag("use_workspace", "workspace", 'w', "")}));
  }
  // start, stop
  root.subcommands.push_back(command(
      "start", "Starts the Kelv runtime",
      {flag("detach", "detach", 'd', "Detach the process from the current CLI"),
       value("log_file", "log-file", 'l', "LOG_FILE", "Path to log-file when running in detached mode")}));
  root.subcommands.push_back(command("stop", "Stops the Kelv runtime"));
  // exec (hidden)
  {
    Command exec = command(
        "exec", "Used to run commands in a Kelv project",
        {positional("command", "COMMAND", true, "Command to run"),
         value("component", "component", 'c', "COMPONENT",
               "Specify component to execute command in if you are in a workspace"),
         value("path", "path", 'p', "PATH", "Path to exec. If a path is not set it will search for it in the current folder")});
    exec.hidden = true;
    root.subcommands.push_back(std::move(exec));
  }
  // deploy
  {
    Arg dev = flag("build_as_dev", "dev", 'd', "Build an application with debug information");
    dev.longs = {"dev", "debug"};
    // The exclusion is declared on both flags. resolve_deploy_flags() would otherwise have to
    // choose, and it lets the dev flag win.
    dev.conflicts = {"build_as_release"};
    Arg release = flag("build_as_release", "release", 'r',
                       "Creates and optimized build of an application without debug information");
    release.conflicts = {"build_as_dev"};
    Arg envs = value("envs", "envs", 'e', "ENVS", "Add environment values");
    // value() creates a single-value option; switching the kind to List lets the option be
    // repeated, and commands() then reads the words with all() instead of one().
    envs.kind = ArgKind::List;
    envs.long_help =
        "Add environment values\n\nAdd your environment values --envs env1=value1 --envs env2=value2 For region "
        "specific values add .REGION to env-name like --envs env1.REGION-1=value1";
    // Runs the same parse_key_value() that commands() uses later and keeps just the error text.
    // commands() dereferences its result unchecked, so removing or loosening this check would
    // break that step.
    envs.validate = [](std::string_view w) -> std::optional<std::string> {
      auto kv = parse_key_value(w);
      if (!kv) return kv.error().display();
      return std::nullopt;
    };
    Arg folder = value("target_folder", "target-folder", 0, "TARGET_FOLDER",
                       "Used to deploy to a folder instead of to a runtime. Used internally by Kelv build-servers to "
                       "build releases");
    folder.hidden = true;
    // Folder and region require each other, so a deploy carries both or neither.
    folder.requires_ = {"target_region"};
    Arg region = value("target_region", "target-region", 0, "TARGET_REGION",
                       "forced to be used together with target_folder This forces a region and is used to separate "
                       "between Kelv-localhost and \"server-region\" only");
    region.hidden = true;
    region.requires_ = {"target_folder"};
    Arg workspace = flag("build_workspace", "workspace", 'w', "Builds a workspace");
    Arg component = value("component", "component", 'c', "COMPONENT", "Target a specific component in a workspace");
    // The loop goes through pointers so that the local variables themselves change. It has to run
    // before the command is built, because the argument list below takes copies.
    for (Arg* a : {&envs, &folder, &region, &workspace, &component}) a->heading = "deploy";
    root.subcommands.push_back(command(
        "deploy", "Build and deploy your kelv-application",
        {positional("path", "PATH", false, "Path to build. If a path is not set it will search for it in the current folder"),
         dev, release, envs, folder, region, workspace, component}));
  }
  // template (hidden group)
  {
    Arg url = value("template_url", "url", 'u', "GIT_URL_SSH", "Git ssh url to install the template from");
    url.conflicts = {"template_path"};
    Arg branch = value("template_branch_name", "branch", 'b', "GIT_BRANCH_NAME", "Git branch name");
    // Branch excludes the local path but does not require a url. A branch on its own therefore
    // gets past the conflict rules and is refused in template_commands(), which insists on a url
    // or a path.
    branch.conflicts = {"template_path"};
    Arg path = value("template_path", "path", 'p', "LOCAL_PATH", "Local file path to install template from");
    path.conflicts = {"template_url"};
    root.subcommands.push_back(group(
        "template", "Commands for creating and adding new templates",
        {command("list", "List all installed templates"),
         command("install", "Install a new template",
                 {positional("template_name", "TEMPLATE_NAME", true, "Template name"), url, branch, path}),
         command("uninstall", "Uninstall an already installed template",
                 {positional("template_name", "TEMPLATE_NAME", true, "Name of the template to uninstall")}),
         command("test", "Test render a template file",
                 {positional("template_file", "TEMPLATE_FILE", true,
                             "The name of the template file to test, defaults to path folder name"),
                  positional("template_path", "TEMPLATE_PATH", false,
                             "Path to the template to test, defaults to current path")})}));
  }
  // debug (hidden group)
  {
    // A small factory, because the four debug subcommands each need their own copy of the same
    // required positional. debug_commands() relies on that and reads module_path before looking at
    // the subcommand.
    auto module_path = [] { return positional("module_path", "MODULE_PATH", true, "Path to the module to inspect"); };
    Arg print = flag("print", "print", 'p', "Print wat to stdout");
    // Standard output and an output file are alternatives for the wat text, so giving both is
    // refused.
    print.conflicts = {"output_path"};
    Arg optimized = flag("optimized", "optimized", 'o', "Output optimized wat");
    optimized.hidden_longs = {"optimize"};
    Command imports = command("imports", "List all imports of a module", {module_path()});
    imports.aliases = {"import"};
    Command exports = command("exports", "List all exports of a module", {module_path()});
    exports.aliases = {"export"};
    root.subcommands.push_back(group(
        "debug", "Commands for debugging WASM applications",
        {command("wat", "Output WASM Text format",
                 {module_path(),
                  positional("output_path", "OUTPUT_PATH", false,
                             "The file to output the wat to, default current_path/module.wat"),
                  print, optimized}),
         imports, exports, command("metadata", "Show wasm module metadata", {module_path()})}));
  }
  // cache (hidden group)
  {
    // This id is deliberately the same as the global organization option's. cache_commands() looks
    // at the list command's own matches first and then at the root's.
    Arg org = value("organization", "organization", 'o', "ORGANIZATION", "Only list components of this organization");
    Arg has = flag("has_versions", "has-versions", 0, "Only list components that have versions");
    has.conflicts = {"no_versions"};
    Arg none = flag("no_versions", "no-versions", 0, "Only list components without versions");
    none.conflicts = {"has_versions"};
    Arg limits = value("limits", "limits", 0, "LIMITS",
                       "Show at most ORGANIZATIONS[,COMPONENTS[,VERSIONS]] entries: organizations, components per "
                       "organization, newest versions per component");
    // Reports a malformed limits text at parse time. cache_commands() parses the text again and
    // would otherwise turn a bad one into an empty list without any message.
    limits.validate = [](std::string_view w) -> std::optional<std::string> {
      auto l = parse_limits(w);
      if (!l) return l.error();
      return std::nullopt;
    };
    root.subcommands.push_back(group(
        "cache", "Commands for working with the kelv cache",
        {command("list", "List the content of the local component cache",
                 {positional("filter", "FILTER", false, "Only list components whose name contains this text"), org,
                  has, none, limits}),
         command("purge", "Purge / clear the whole cache folder locally",
                 {positional("filter", "FILTER", false, "Filter the name of the component to purge"),
                  flag("dry_run", "dry-run", 0, "Print what will be purged instead of removing it")}),
         command("metadata", "View metadata for an component",
                 {positional("organization", "ORGANIZATION", true, "organization to look for component in"),
                  positional("name", "NAME", true, "component to view metadata for"),
                  positional("version", "VERSION", true, "version of the component to show metadata for")})}));
  }
  // watch
  {
    Arg path = value("path", "path", 'p', "PATH", "Path to component / workspace, defaults to CWD");
    path.allow_non_utf8 = true;
    Arg cmd = value("cmd", "cmd", 'c', "CMD", "Execute command for selected components, defaults to build development");
    // Together with the conflict on the trailing arguments below, this makes a command and extra
    // arguments mutually exclusive: cmd needs build, and build rules out extra_arguments.
    cmd.requires_ = {"build"};
    Arg build = flag("build", "build", 'b',
                     "Components to execute the command on, multiple components can be specified with the delimiter "
                     "\",\" Defaults to all component in the current path Only build the wasm component instead of "
                     "building and deploying");
    // Built by hand because none of the helpers above produces the Trailing kind.
    Arg extra{.id = "extra_arguments", .kind = ArgKind::Trailing};
    extra.value_name = "EXTRA_ARGUMENTS";
    extra.help = "Extra arguments for when watch is deploying";
    extra.conflicts = {"build"};
    root.subcommands.push_back(command("watch", "Used for watching for filesystem changes", {path, cmd, build, extra}));
  }
  // The verbose flag repeats the id of the global one, so commands() has to consult both the
  // update matches and the root matches.
  root.subcommands.push_back(command(
      "update", "Check and updated the cli-tool",
      {value("auth_key", "auth-key", 0, "AUTH_KEY", "Auth-key for S3 or gitlab backend for downloading updates"),
       flag("verbose", "verbose", 0, "Verbose output")}));
  root.subcommands.push_back(command("clear", "Clear kelv applications and metrics",
                                     {flag("force", "force", 0, "Run clear without prompting"),
                                      flag("dry_run", "dry-run", 0, "Print the items that clear would remove")}));
  root.subcommands.push_back(
      command("ci-token", "Generate a CI-token from your account that can be used for deployments"));
  return root;
}

}  // namespace

// The tree is built on the first call and shared from then on. Initialisation of a local static is
// thread-safe, and the reference stays valid until the program's static objects are destroyed.
const args::Command& Cli::command_definition() {
  static const Command root = build_definition();
  return root;
}

// Splits at the first '=', so "A=b=c" gives the key "A" and the value "b=c". Either side may be
// empty: "A=" and "=x" are both accepted. A region suffix is not separated, so
// "env1.REGION-1=value1" keeps "env1.REGION-1" as its key.
std::expected<std::pair<std::string, std::string>, CliError> parse_key_value(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos)
    return std::unexpected(
        CliError(CliErrorCode::InvalidKeyValue, fmt::format("invalid KEY=value: no `=` found in `{}`", word)));
  return std::pair<std::string, std::string>(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
}

namespace {

using Extracted = std::expected<Commands, std::string>;
const std::string kMissingSub = "a subcommand is required but one was not provided";

std::string missing(std::string_view id) { return fmt::format("the following required argument was not provided: {}", id); }

// Turns an absent value into an error text naming the id instead of leaving the caller with an
// empty optional. The converters below stop at the first such error, so one missing argument is
// reported at a time.
template <class T>
std::expected<T, std::string> required(const args::Matches& m, std::string_view id) {
  auto v = m.one(id);
  if (!v) return std::unexpected(missing(id));
  return *v;
}

// Converts the matches of the template group into one of its command types. Both the subcommand's
// name and its nested matches must be present before m.sub is dereferenced.
std::expected<TemplateCommands, std::string> template_commands(const args::Matches& m) {
  using namespace template_cmd;
  if (m.subcommand.empty() || !m.sub) return std::unexpected(kMissingSub);
  const args::Matches& s = *m.sub;
  if (m.subcommand == "list") return ListCommand{};
  if (m.subcommand == "install") {
    auto name = required<std::string>(s, "template_name");
    if (!name) return std::unexpected(name.error());
    // The command definition can say that url and path exclude each other, but it does not state
    // that one of them is needed, so that rule is enforced here.
    if (!s.contains("template_url") && !s.contains("template_path"))
      return std::unexpected(std::string("the following required arguments were not provided:\n  <--url <GIT_URL_SSH>|--path <LOCAL_PATH>>"));
    // The values are matched to fields by position, in the order name, url, branch, path. Several
    // share a type, so swapping two of them can compile and still fill the wrong field.
    return InstallCommand{*name, s.one("template_url"), s.one("template_branch_name"), s.one("template_path")};
  }
  if (m.subcommand == "uninstall") {
    auto name = required<std::string>(s, "template_name");
    if (!name) return std::unexpected(name.error());
    return UninstallCommand{*name};
  }
  if (m.subcommand == "test") {
    auto file = required<std::string>(s, "template_file");
    if (!file) return std::unexpected(file.error());
    return TestCommand{*file, s.one("template_path")};
  }
  return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", m.subcommand));
}

// The using-directive is kept inside the function because cache_cmd has a MetadataCommand too.
// Just the main subcommand names are compared, so the aliases import and export work as long as
// the matches carry the main name rather than the alias.
std::expected<DebugCommands, std::string> debug_commands(const args::Matches& m) {
  using namespace debug_cmd;
  if (m.subcommand.empty() || !m.sub) return std::unexpected(kMissingSub);
  const args::Matches& s = *m.sub;
  // Read once up front since wat, imports, exports and metadata all declare it as required. A new
  // debug subcommand without a module path would fail here before reaching its own branch.
  auto path = required<std::string>(s, "module_path");
  if (!path) return std::unexpected(path.error());
  if (m.subcommand == "wat") return WatCommand{*path, s.one("output_path"), s.flag("print"), s.flag("optimized")};
  if (m.subcommand == "imports") return ImportsCommand{*path};
  if (m.subcommand == "exports") return ExportsCommand{*path};
  if (m.subcommand == "metadata") return MetadataCommand{*path};
  return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", m.subcommand));
}

// Unlike the other two group converters this one also receives the root matches, which it needs
// for the organization fallback in list.
std::expected<CacheCommands, std::string> cache_commands(const args::Matches& m, const args::Matches& root) {
  using namespace cache_cmd;
  if (m.subcommand.empty() || !m.sub) return std::unexpected(kMissingSub);
  const args::Matches& s = *m.sub;
  if (m.subcommand == "list") {
    ListcacheCommand l;
    l.organization = s.one("organization");
    // The option shares the global's identifier: one given before the command counts too.
    if (!l.organization && root.explicit_ids.contains("organization")) l.organization = root.one("organization");
    l.filter = s.one("filter");
    // An absent option leaves l.limits untouched. The fallback to an empty vector is there for
    // text that parse_limits() refuses, which the option's validator already turns away during
    // parsing.
    if (auto text = s.one("limits")) l.limits = parse_limits(*text).value_or(std::vector<std::uint64_t>{});
    l.has_versions = s.flag("has_versions");
    l.no_versions = s.flag("no_versions");
    return l;
  }
  if (m.subcommand == "purge") return PurgeCommand{s.one("filter"), s.flag("dry_run")};
  if (m.subcommand == "metadata") {
    auto org = required<std::string>(s, "organization");
    if (!org) return std::unexpected(org.error());
    auto name = required<std::string>(s, "name");
    if (!name) return std::unexpected(name.error());
    auto version = required<std::string>(s, "version");
    if (!version) return std::unexpected(version.error());
    return MetadataCommand{*org, *name, *version};
  }
  return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", m.subcommand));
}

// Maps the chosen top-level command to its type and passes the three groups on to their own
// converters. Failures are plain texts; from_arg_matches() wraps them in a CliError. A command
// added to the definition also needs a branch here, or it ends in the "wasn't recognized" error at
// the bottom.
Extracted commands(const args::Matches& root) {
  if (root.subcommand.empty() || !root.sub) return std::unexpected(kMissingSub);
  const std::string& name = root.subcommand;
  const args::Matches& s = *root.sub;
  // Fields are filled by position, so this list has to follow the member order of NewCommand
  // exactly.
  if (name == "new")
    return NewCommand{s.one("template"), s.one("specification"), s.one("path"),  s.one("name"),         s.one("language"),
                      s.one("version"),  s.one("base_path"),     s.flag("force"), s.flag("use_workspace")};
  if (name == "start") return StartCommand{s.flag("detach"), s.one("log_file")};
  if (name == "stop") return StopCommand{};
  if (name == "exec") {
    auto c = required<std::string>(s, "command");
    if (!c) return std::unexpected(c.error());
    return ExecCommand{*c, s.one("component"), s.one("path")};
  }
  if (name == "deploy") {
    DeployCommand d;
    d.path = s.one("path");
    d.config.build_as_dev = s.flag("build_as_dev");
    d.config.build_as_release = s.flag("build_as_release");
    // Dereferenced without a check, on the strength of the envs validator: for a word without '='
    // there would be no value to read. Order and repeated keys are kept, as each word is simply
    // appended.
    for (const auto& w : s.all("envs")) d.config.overrides.envs.push_back(*parse_key_value(w));
    d.config.target_folder = s.one("target_folder");
    d.config.target_region = s.one("target_region");
    d.config.build_workspace = s.flag("build_workspace");
    d.config.component = s.one("component");
    return d;
  }
  if (name == "template") {
    auto t = template_commands(s);
    if (!t) return std::unexpected(t.error());
    // Naming the alternative outright stores the group's result as TemplateCommands, without
    // leaving the choice to an implicit conversion. The debug and cache branches do the same.
    return Commands(std::in_place_type<TemplateCommands>, std::move(*t));
  }
  if (name == "debug") {
    auto d = debug_commands(s);
    if (!d) return std::unexpected(d.error());
    return Commands(std::in_place_type<DebugCommands>, std::move(*d));
  }
  if (name == "cache") {
    auto c = cache_commands(s, root);
    if (!c) return std::unexpected(c.error());
    return Commands(std::in_place_type<CacheCommands>, std::move(*c));
  }
  if (name == "watch") {
    WatchCommand w;
    // With no path given, w.path keeps its default; the current directory is not filled in here.
    if (auto p = s.one("path")) w.path = std::filesystem::path(*p);
    w.cmd = s.one("cmd");
    w.build = s.flag("build");
    w.extra_arguments = s.all("extra_arguments");
    return w;
  }
  // Verbose may be recorded at either level, depending on which of the two flags sharing that id
  // was matched, so either one switches it on.
  if (name == "update") return UpdateCommand{s.one("auth_key"), s.flag("verbose") || root.flag("verbose")};
  if (name == "clear") return ClearCommand{s.flag("force"), s.flag("dry_run")};
  if (name == "ci-token") return CITokenCommand{};
  return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", name));
}

}  // namespace

// Converts the command first and gives up on failure, so the global flags are read just for a
// usable command. Globals are looked up in the root matches alone, which means one typed after the
// command counts here only if the parser reports it at that level.
std::expected<Cli, CliError> Cli::from_arg_matches(const args::Matches& m) {
  auto command = commands(m);
  if (!command) return std::unexpected(CliError(CliErrorCode::InvalidArguments, std::move(command.error())));
  GlobalFlags g;
  g.project = m.one("project");
  g.organization = m.one("organization");
  g.verbose = m.flag("verbose");
  g.local = true;
  g.cloud = m.flag("cloud");
  g.host = m.one("host");
  // std::stoul throws on text without leading digits, and the cast would wrap larger numbers,
  // turning 65536 into 0. Both are avoided because port_value() has to accept the text first.
  if (auto p = m.one("port")) g.port = static_cast<std::uint16_t>(std::stoul(*p));
  g.ci_token = m.one("ci_token");
  // Kept apart from the token itself, since the value can also come from KELV_CI_TOKEN and its
  // presence alone does not tell how it was supplied.
  g.ci_token_on_command_line = m.explicit_ids.contains("ci_token");
  g.github_client_id = m.one("github_client_id");
  return Cli{std::move(*command), std::move(g)};
}

// Runs in two stages: args::parse() checks the words against the definition, then
// from_arg_matches() turns the matches into typed commands. An exit from the first stage is handed
// on unchanged, while an error from the second is first converted into a ParseExit.
std::expected<Cli, args::ParseExit> Cli::parse(std::span<const std::string> argv, const args::EnvLookup& env) {
  const Command& root = command_definition();
  auto matches = args::parse(root, argv, env);
  if (!matches) return std::unexpected(matches.error());
  auto cli = from_arg_matches(*matches);
  if (!cli) {
    // The path holds just the root, so a conversion error is reported against the top-level
    // command even when it arose in a nested one.
    const Command* path[] = {&root};
    return std::unexpected(args::usage_error(root, path, cli.error().display()));
  }
  // The inner result has CliError as its error type and the return type has ParseExit, so the Cli
  // is moved out and wrapped anew.
  return std::move(*cli);
}

// Merges the deploy command's own options with the globals into one flat set. Optional booleans
// that were never set count as false.
DeployFlags resolve_deploy_flags(const DeployCommand& command, const GlobalFlags& globals) {
  const DeployConfig& c = command.config;
  DeployFlags f;
  f.envs = c.overrides.envs;
  f.component = c.component;
  f.target_folder = c.target_folder;
  f.target_region = c.target_region;
  f.path = command.path;
  f.verbose = globals.verbose;
  f.deploy = true;
  f.build_workspace = c.build_workspace.value_or(false);
  // Decides the build type when neither dev nor release is given: debug unless a cloud or host
  // target was chosen. A port by itself does not affect it.
  bool fallback = !globals.cloud && !globals.host.has_value();
  bool dev = c.build_as_dev.value_or(false);
  bool release = c.build_as_release.value_or(false);
  // An explicit flag beats the fallback. Plain "deploy" gives a debug build, "deploy --cloud" a
  // release build, "deploy --cloud --dev" a debug build again, and "deploy --release" a release
  // build even without a target.
  if (dev) f.debug_build = true;
  else if (release) f.debug_build = false;
  else f.debug_build = fallback;
  return f;
}

}  // namespace kelv::cli
