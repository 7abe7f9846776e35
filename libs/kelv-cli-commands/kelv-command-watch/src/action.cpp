/*
 * Turns a watch target into a running process and ends it again. action_command decides what to
 * run: without options.build it is the given program with "deploy", otherwise a single sh script
 * made from the target's profile or its command text. run_watch_action spawns that in the
 * component's folder as a process group, and stop_run later terminates the child it returned.
 */
#include "kelv-command-watch/action.h"

#include "kelv-config/build_command.h"
#include "kelv-config/build_shell.h"
#include "support/shell_words.h"

namespace kelv::watch {

namespace fs = std::filesystem;

namespace {

// Parts joined so that sh runs them in turn and stops at the first that fails; each in a
// subshell, as each part would run in a shell of its own.
std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += " && ";
    // The newline keeps a trailing # comment in a part from swallowing the parenthesis: parts a
    // and b # x become "(a\n) && (b # x\n)".
    out += "(" + part + "\n)";
  }
  return out;
}

}  // namespace

WatchResult<ActionCommand> action_command(const WatchTarget& target, const WatchOptions& options,
                                          const fs::path& self_program) {
  if (!options.build) {
    ActionCommand command{self_program, {"deploy"}, {}};
    command.args.insert(command.args.end(), options.extra_arguments.begin(), options.extra_arguments.end());
    return command;
  }
  auto invalid = [&] { return std::unexpected(WatchError::invalid_command(target.name, target.command)); };
  std::vector<std::string> parts;
  ActionCommand command{"sh", {}, {}};
  if (target.profile) {
    auto texts = config::build_shell_commands(*target.profile);
    if (!texts) return invalid();
    parts = std::move(*texts);
    if (target.profile->envs) {
      for (const auto& [name, value] : *target.profile->envs) command.env_add.emplace_back(name, value);
    }
  } else {
    auto split = config::split_build_commands(target.command);
    if (!split) return invalid();
    for (const auto& words : *split) {
      if (words.empty()) continue;
      support::shell::Command literal;
      // Marked literal, a word such as $HOME;x reaches the program unexpanded, whereas profile
      // text is left for sh to expand.
      for (const auto& w : words) literal.push_back({w, true});
      parts.push_back(support::shell::sh_command_text(literal));
    }
  }
  // A blank or comment-only command yields no parts; sh would run the empty script successfully,
  // so it is refused here instead.
  if (parts.empty()) return invalid();
  command.args = {"-c", join_parts(parts)};
  return command;
}

WatchResult<support::process::Child> run_watch_action(const WatchTarget& target, const WatchOptions& options,
                                                      const fs::path& self_program) {
  auto command = action_command(target, options, self_program);
  if (!command) return std::unexpected(std::move(command.error()));
  support::process::SpawnOptions spawn{.program = command->program, .args = command->args, .cwd = component_dir(target)};
  spawn.env_add = command->env_add;
  // The group lets a stop reach what the shell started, not just the shell.
  spawn.grouping = support::process::Grouping::ProcessGroup;
  auto child = support::process::spawn(spawn);
  if (!child) {
    return std::unexpected(WatchError::action_not_started(options.build, child.error().display()));
  }
  return std::move(*child);
}

WatchResult<void> stop_run(support::process::Child& child, std::chrono::milliseconds grace) {
  auto ended = child.terminate(grace, true);
  if (!ended) return std::unexpected(WatchError::io(ended.error().display()));
  return {};
}

}  // namespace kelv::watch
