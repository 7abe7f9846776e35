// The command-line parser behind `kelv`: a tree of commands, each with its own options and
// positionals, plus global options accepted at every level.
//
// Written here rather than taken from CLI11 because the tool needs things that library cannot
// express: relations ("requires", "conflicts with") counted only for options given on the command
// line (not for defaults or environment values), a command option that shares a global option's
// identifier and value, a trailing list that starts at the first unknown word and swallows every
// word after it, separate short (-h) and long (--help) help texts, and exact usage texts and exit
// statuses (2 for usage errors and for a group called without a command, 0 for help and version).
//
// Values are kept as texts under the option's identifier; typed reading is the caller's job
// (kelv/cli.h). Parsing never exits the process: help, version and errors come back as a
// `ParseExit` with the text and the status.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::cli::args {

enum class ArgKind {
  Flag,        // no value; present means true
  Value,       // one value, at most once
  List,        // one value per occurrence, any number of occurrences
  Positional,  // by place among the words that are not options
  Trailing,    // positional list that starts at the first word the command does not know
};

// Checks one value; returns the reason when it is refused.
using Validator = std::function<std::optional<std::string>(std::string_view)>;

struct Arg {
  std::string id;
  ArgKind kind = ArgKind::Flag;
  std::vector<std::string> longs;         // without "--"; the first is the main name
  std::vector<std::string> hidden_longs;  // accepted, never shown
  char short_name = 0;
  std::string value_name;
  std::string help;
  std::string long_help;        // shown by --help instead of help (and below the option)
  std::string heading;          // help section; empty: the default "Options"
  bool hidden = false;
  bool required = false;        // positionals
  bool global = false;          // root options accepted at every level
  bool allow_non_utf8 = false;  // paths
  std::optional<std::string> env;
  std::vector<std::string> conflicts;  // ids
  std::vector<std::string> requires_;  // ids
  Validator validate;
};

struct Command {
  std::string name;
  std::vector<std::string> aliases;  // accepted, never shown
  std::string about;
  std::string version;  // root only: answers --version / -V
  bool hidden = false;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool help_when_empty = false;  // called with no word at all: help on standard error, status 2

  const Command* find_subcommand(std::string_view word) const;
};

// What one level of the tree received.
struct Matches {
  std::map<std::string, std::vector<std::string>, std::less<>> values;  // flags hold "true"
  std::set<std::string, std::less<>> explicit_ids;                     // given on the command line
  std::string subcommand;                                              // empty: none chosen
  std::unique_ptr<Matches> sub;

  bool contains(std::string_view id) const { return values.contains(id); }
  bool flag(std::string_view id) const { return values.contains(id); }
  std::optional<std::string> one(std::string_view id) const;
  std::vector<std::string> all(std::string_view id) const;
};

// Help, version or a usage error: what to print where, and the exit status.
struct ParseExit {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Reads an environment variable (tests pass their own).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

// `argv` without the program name. The root's Matches hold every global value, wherever given.
std::expected<Matches, ParseExit> parse(const Command& root, std::span<const std::string> argv, const EnvLookup& env);

// The help of the command at `path` (names from the root down, root included).
std::string render_help(const Command& root, std::span<const Command* const> path, bool long_help);

// A usage error as the parser prints it (status 2), with the usage line of the command at `path`.
ParseExit usage_error(const Command& root, std::span<const Command* const> path, std::string_view message);

}  // namespace kelv::cli::args
