/*
 * Turns a list of words into a tree of Matches by walking the command tree once, left to right. A
 * word may be trailing text, an option, a subcommand name or a positional, tried in that order; a
 * subcommand name opens a new level against which later words are read, with the root's globals
 * still reachable. Errors, help and version end the walk at the word that causes them. The checks
 * that need the whole line (missing subcommand, required positionals, environment values,
 * relations) therefore run afterwards, in a fixed order. Usage lines are built from the same
 * definitions.
 */
#include "kelv/args.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "support/utf8.h"

namespace kelv::cli::args {

// The first match in declaration order wins, and a command's aliases are tried before the next
// command's name, so an alias must not equal the name of a later command. The pointer refers into
// the tree and holds only while the tree is unchanged.
const Command* Command::find_subcommand(std::string_view word) const {
  for (const auto& c : subcommands) {
    if (c.name == word) return &c;
    for (const auto& a : c.aliases)
      if (a == word) return &c;
  }
  return nullptr;
}

// The last value wins when several were stored, which lets a value given at a deeper level
// override an earlier global one (see store).
std::optional<std::string> Matches::one(std::string_view id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> Matches::all(std::string_view id) const {
  auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

EnvLookup process_env() {
  return [](std::string_view key) -> std::optional<std::string> {
    // The view need not end in a null character, which getenv needs, hence the temporary string. A
    // variable set to nothing yields an empty text, not nullopt.
    const char* v = std::getenv(std::string(key).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

namespace {

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// Needs a non-empty path whose first entry is the root; that entry is skipped because the root's
// name is already written. A subcommand "x" of "kelv-cli" with an option and a required positional
// FILE gives "kelv-cli x [OPTIONS] <FILE>".
std::string usage_of(const Command& root, std::span<const Command* const> path) {
  std::string out = root.name;
  for (std::size_t i = 1; i < path.size(); ++i) out += " " + path[i]->name;
  const Command& cmd = *path.back();
  bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) {
    return a.kind == ArgKind::Flag || a.kind == ArgKind::Value || a.kind == ArgKind::List;
  });
  if (has_options || path.size() == 1 || std::any_of(root.args.begin(), root.args.end(), [](const Arg& a) {
        return a.global && !a.hidden;
      }))
    out += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (a.kind == ArgKind::Positional) out += a.required ? " <" + a.value_name + ">" : " [" + a.value_name + "]";
    if (a.kind == ArgKind::Trailing) out += " [" + a.value_name + "]...";
  }
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// Options are named by their first long name, or by the short one when they have no long name,
// whichever spelling the user typed.
std::string display_name(const Arg& a) {
  switch (a.kind) {
    case ArgKind::Positional: return a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
    case ArgKind::Trailing: return "[" + a.value_name + "]...";
    case ArgKind::Flag:
      return !a.longs.empty() ? "--" + a.longs.front() : std::string("-") + a.short_name;
    case ArgKind::Value:
    case ArgKind::List:
      return (!a.longs.empty() ? "--" + a.longs.front() : std::string("-") + a.short_name) + " <" + a.value_name + ">";
  }
  return a.id;
}

// Parsing state of one command on the chosen path. `m` points to the caller's root Matches or to
// one owned by its parent's `sub`, so it stays valid when the vector of levels grows.
struct Level {
  const Command* cmd;
  Matches* m;
  std::size_t next_positional = 0;
  bool trailing = false;
  bool got_words = false;
};

// Serves a single run: the levels, the path and the word index are not reset, so each parse needs
// a new object.
class Parser {
 public:
  Parser(const Command& root, std::span<const std::string> argv, const EnvLookup& env)
      : root_(root), argv_(argv), env_(env) {}

  std::expected<Matches, ParseExit> run() {
    Matches root_matches;
    levels_.push_back({&root_, &root_matches});
    path_.push_back(&root_);
    bool only_positional = false;
    for (i_ = 0; i_ < argv_.size(); ++i_) {
      const std::string& w = argv_[i_];
      Level& L = levels_.back();
      L.got_words = true;
      // Must come before every other test: once the list has begun, words such as "--help" or "--"
      // belong to it and are stored as they are.
      if (L.trailing) {
        if (auto e = add_trailing(w)) return std::unexpected(*e);
        continue;
      }
      if (only_positional) {
        if (auto e = positional(w, true)) return std::unexpected(*e);
        continue;
      }
      if (w == "--") {
        only_positional = true;
        // The "--" itself is dropped. With a trailing list, the words after it go straight to that
        // list, even if positionals are still unfilled.
        if (trailing_arg(*L.cmd) != nullptr) L.trailing = true;
        continue;
      }
      if (w.size() > 2 && w.starts_with("--")) {
        if (auto e = long_option(w)) return std::unexpected(*e);
        continue;
      }
      // A lone "-" and an empty word fail this test and are read as ordinary words.
      if (w.size() > 1 && w[0] == '-') {
        if (auto e = short_options(w)) return std::unexpected(*e);
        continue;
      }
      if (!support::utf8::valid(w) && !L.cmd->subcommands.empty()) return std::unexpected(error(kInvalidUtf8));
      // Subcommand names count only until this level has taken a positional; "help" is tested
      // first, so a subcommand of that name could not be reached.
      if (!L.cmd->subcommands.empty() && L.next_positional == 0) {
        if (w == "help") return std::unexpected(help_subcommand());
        if (const Command* sub = L.cmd->find_subcommand(w)) {
          L.m->subcommand = sub->name;
          L.m->sub = std::make_unique<Matches>();
          // Growing the vector may move its elements, so `L` must not be used after this line.
          levels_.push_back({sub, L.m->sub.get()});
          path_.push_back(sub);
          continue;
        }
      }
      if (auto e = positional(w, false)) return std::unexpected(*e);
    }
    if (exit_) return std::unexpected(*exit_);
    return finish(root_matches);
  }

 private:
  ParseExit error(std::string_view message) const { return usage_error(root_, path_, message); }

  static const Arg* trailing_arg(const Command& c) {
    for (const auto& a : c.args)
      if (a.kind == ArgKind::Trailing) return &a;
    return nullptr;
  }

  // The option named `pred` at the current level: the command's own first, then the root's
  // globals that the command does not replace.
  template <class Pred>
  std::pair<const Arg*, bool> find(Pred pred) const {
    const Command& c = *levels_.back().cmd;
    for (const auto& a : c.args)
      if (a.kind != ArgKind::Positional && a.kind != ArgKind::Trailing && pred(a)) return {&a, false};
    if (&c != &root_) {
      for (const auto& a : root_.args) {
        if (!a.global || !pred(a)) continue;
        bool shadowed = std::any_of(c.args.begin(), c.args.end(), [&](const Arg& own) { return own.id == a.id; });
        if (!shadowed) return {&a, true};
      }
    } else {
      for (const auto& a : root_.args)
        if (pred(a) && a.kind != ArgKind::Positional) return {&a, false};
    }
    return {nullptr, false};
  }

  const Arg* root_global(std::string_view id) const {
    for (const auto& a : root_.args)
      if (a.global && a.id == id) return &a;
    return nullptr;
  }

  std::optional<ParseExit> store(const Arg& a, bool from_root, const std::string& value) {
    Level& L = levels_.back();
    Matches& root_m = *levels_.front().m;
    Matches& target = from_root ? root_m : *L.m;
    // Repeats are judged per level and by command-line use only. List options are exempt and
    // collect every occurrence.
    if ((a.kind == ArgKind::Flag || a.kind == ArgKind::Value) && target.explicit_ids.contains(a.id))
      return error(fmt::format("the argument '{}' cannot be used multiple times", display_name(a)));
    // Comes before the validator and its message, so neither meets invalid UTF-8 unless the option
    // allows it.
    if (!a.allow_non_utf8 && !support::utf8::valid(value)) return error(kInvalidUtf8);
    if (a.validate) {
      if (auto why = a.validate(value))
        return error(fmt::format("invalid value '{}' for '{}': {}", value, display_name(a), *why));
    }
    target.values[a.id].push_back(value);
    target.explicit_ids.insert(a.id);
    // A command option with a global's identifier shares the global's value.
    if (!from_root && &target != &root_m && root_global(a.id) != nullptr) {
      // With "a" given before the command and "b" to the command's own option, the root holds "a",
      // "b" and one() returns "b".
      root_m.values[a.id].push_back(value);
      root_m.explicit_ids.insert(a.id);
    }
    return std::nullopt;
  }

  std::optional<ParseExit> take_value(const Arg& a, bool from_root, std::optional<std::string> inline_value) {
    if (a.kind == ArgKind::Flag) {
      if (inline_value)
        return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value,
                                 display_name(a)));
      return store(a, from_root, "true");
    }
    if (!inline_value) {
      // A following word that starts with "-" is not taken as the value, except "-" alone; a value
      // such as "-5" must be written inline, as in "--name=-5".
      if (i_ + 1 >= argv_.size() || (argv_[i_ + 1].size() > 1 && argv_[i_ + 1][0] == '-'))
        return error(fmt::format("a value is required for '{}' but none was supplied", display_name(a)));
      // Moves the shared index past the value, so the loop in run does not read it again as a
      // word.
      inline_value = argv_[++i_];
    }
    return store(a, from_root, *inline_value);
  }

  std::optional<ParseExit> long_option(const std::string& w) {
    std::string body = w.substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first "=" only: "--env=A=b" gives the name "env" and the value "A=b", and
    // "--env=" gives an empty value, which still counts as supplied.
    if (auto eq = body.find('='); eq != std::string::npos) {
      inline_value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (!support::utf8::valid(body)) return error(kInvalidUtf8);
    if (body == "help") return help(true);
    // Answered at the root only, so a command below it can have its own "version" option.
    if (body == "version" && levels_.size() == 1 && !root_.version.empty()) return version();
    auto [arg, from_root] = find([&](const Arg& a) {
      return std::find(a.longs.begin(), a.longs.end(), body) != a.longs.end() ||
             std::find(a.hidden_longs.begin(), a.hidden_longs.end(), body) != a.hidden_longs.end();
    });
    if (arg == nullptr) {
      // Passes the whole word, including any "=value", because it now belongs to the trailing
      // list.
      if (trailing_arg(*levels_.back().cmd) != nullptr) return add_trailing(w);
      return error(fmt::format("unexpected argument '--{}' found", body));
    }
    return take_value(*arg, from_root, inline_value);
  }

  // Reads a cluster letter by letter: flags are stored one after another, and the first option
  // that takes a value ends the cluster. With a flag v and a value option p, "-vp80" and "-vp=80"
  // both set v and give p "80", while "-vp" takes the next word.
  std::optional<ParseExit> short_options(const std::string& w) {
    for (std::size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      if (c == 'h') return help(false);
      if (c == 'V' && levels_.size() == 1 && !root_.version.empty()) return version();
      auto [arg, from_root] = find([&](const Arg& a) { return a.short_name == c; });
      if (arg == nullptr) {
        // Only an unknown first letter can start the trailing list; further on, earlier letters of
        // the word have already been stored as flags.
        if (j == 1 && trailing_arg(*levels_.back().cmd) != nullptr) return add_trailing(w);
        if (!support::utf8::valid(w)) return error(kInvalidUtf8);
        return error(fmt::format("unexpected argument '-{}' found", c));
      }
      if (arg->kind == ArgKind::Flag) {
        if (auto e = store(*arg, from_root, "true")) return e;
        continue;
      }
      std::optional<std::string> rest;
      if (j + 1 < w.size()) rest = w.substr(w[j + 1] == '=' ? j + 2 : j + 1);
      return take_value(*arg, from_root, rest);
    }
    return std::nullopt;
  }

  // The caller must have made sure that the command has a trailing list, since its definition is
  // used without a null check.
  std::optional<ParseExit> add_trailing(const std::string& w) {
    Level& L = levels_.back();
    const Arg* t = trailing_arg(*L.cmd);
    L.trailing = true;
    if (!t->allow_non_utf8 && !support::utf8::valid(w)) return error(kInvalidUtf8);
    L.m->values[t->id].push_back(w);
    L.m->explicit_ids.insert(t->id);
    return std::nullopt;
  }

  std::optional<ParseExit> positional(const std::string& w, bool after_dashes) {
    Level& L = levels_.back();
    std::size_t n = 0;
    for (const auto& a : L.cmd->args) {
      if (a.kind != ArgKind::Positional) continue;
      // Counts positionals only, so options declared between them do not shift the places:
      // next_positional 1 means the second positional.
      if (n++ == L.next_positional) {
        ++L.next_positional;
        return store(a, false, w);
      }
    }
    if (trailing_arg(*L.cmd) != nullptr) return add_trailing(w);
    // After "--" a word can no longer name a subcommand, so it gets the general message below
    // instead.
    if (!L.cmd->subcommands.empty() && !after_dashes) return error(fmt::format("unrecognized subcommand '{}'", w));
    return error(fmt::format("unexpected argument '{}' found", w));
  }

  ParseExit help(bool long_help) const { return {0, render_help(root_, path_, long_help), ""}; }
  ParseExit version() const { return {0, fmt::format("{} {}\n", root_.name, root_.version), ""}; }

  // `help [COMMAND]...` at the current level: the help of the named command.
  ParseExit help_subcommand() {
    // Works on a copy, so an unknown name is reported with the usage line of the level where
    // "help" was written.
    std::vector<const Command*> path = path_;
    for (std::size_t k = i_ + 1; k < argv_.size(); ++k) {
      const Command* sub = path.back()->find_subcommand(argv_[k]);
      if (sub == nullptr) return error(fmt::format("unrecognized subcommand '{}'", argv_[k]));
      path.push_back(sub);
    }
    return {0, render_help(root_, path, true), ""};
  }

  std::expected<Matches, ParseExit> finish(Matches& root_matches) {
    Level& deepest = levels_.back();
    if (deepest.cmd->subcommand_required && deepest.m->subcommand.empty()) {
      // got_words separates a bare call, which gets the short help, from one with options but no
      // subcommand, which gets the error below.
      if (deepest.cmd->help_when_empty && !deepest.got_words)
        return std::unexpected(ParseExit{2, "", render_help(root_, path_, false)});
      std::string names;
      for (const auto& s : deepest.cmd->subcommands)
        if (!s.hidden) names += "\n  " + s.name;
      std::string name = root_.name;
      for (std::size_t k = 1; k < path_.size(); ++k) name += " " + path_[k]->name;
      return std::unexpected(
          error(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands:{}]", name, names)));
    }
    for (auto& L : levels_) {
      for (const auto& a : L.cmd->args) {
        // Runs before the environment is read, so a variable cannot stand in for a required
        // positional.
        if (a.kind == ArgKind::Positional && a.required && !L.m->contains(a.id))
          return std::unexpected(
              error(fmt::format("the following required arguments were not provided:\n  {}", display_name(a))));
      }
    }
    // Environment fallbacks: checked like command-line values, never counted as given.
    for (auto& L : levels_) {
      for (const auto& a : L.cmd->args) {
        if (!a.env || L.m->contains(a.id)) continue;
        auto v = env_(*a.env);
        if (!v) continue;
        if (!support::utf8::valid(*v) && !a.allow_non_utf8) return std::unexpected(error(kInvalidUtf8));
        if (a.validate) {
          if (auto why = a.validate(*v))
            return std::unexpected(error(fmt::format("invalid value '{}' for '{}': {}", *v, display_name(a), *why)));
        }
        // explicit_ids is left alone on purpose: the relation checks below read it and must not
        // see this value.
        L.m->values[a.id].push_back(*v);
      }
    }
    // Relations count only what the command line gave.
    const Matches& root_m = *levels_.front().m;
    for (auto& L : levels_) {
      // Looks at this level and the root, so a command option can conflict with or require a
      // global. The reverse is not seen from the root's own pass, so such a relation has to be
      // declared on the command's option.
      auto given = [&](std::string_view id) { return L.m->explicit_ids.contains(id) || root_m.explicit_ids.contains(id); };
      auto arg_named = [&](std::string_view id) -> const Arg* {
        for (const auto& a : L.cmd->args)
          if (a.id == id) return &a;
        for (const auto& a : root_.args)
          if (a.id == id) return &a;
        return nullptr;
      };
      for (const auto& arg : L.cmd->args) {
        const Arg* a = &arg;
        if (!L.m->explicit_ids.contains(a->id)) continue;
        for (const auto& c : a->conflicts) {
          if (!given(c)) continue;
          const Arg* other = arg_named(c);
          return std::unexpected(error(fmt::format("the argument '{}' cannot be used with '{}'", display_name(*a),
                                                   other ? display_name(*other) : c)));
        }
        for (const auto& r : a->requires_) {
          if (given(r)) continue;
          const Arg* other = arg_named(r);
          return std::unexpected(error(fmt::format("the following required arguments were not provided:\n  {}",
                                                   other ? display_name(*other) : r)));
        }
      }
    }
    // The move is required: the parameter is a reference, and Matches cannot be copied because it
    // owns its sub-level through a unique_ptr.
    return std::move(root_matches);
  }

  // The definition, the words and the lookup are borrowed, not copied, and must outlive the
  // parser.
  const Command& root_;
  std::span<const std::string> argv_;
  const EnvLookup& env_;
  // Grows in step with path_: entry k of both stands for the same command, the root at 0.
  std::vector<Level> levels_;
  std::vector<const Command*> path_;
  // A member rather than a loop variable because take_value advances it and help_subcommand reads
  // on from it.
  std::size_t i_ = 0;
  std::optional<ParseExit> exit_;
};

}  // namespace

ParseExit usage_error(const Command& root, std::span<const Command* const> path, std::string_view message) {
  return {2, "",
          fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage_of(root, path))};
}

std::expected<Matches, ParseExit> parse(const Command& root, std::span<const std::string> argv, const EnvLookup& env) {
  return Parser(root, argv, env).run();
}

}  // namespace kelv::cli::args
