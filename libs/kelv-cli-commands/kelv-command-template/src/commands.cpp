/*
 * Turns the pre-commands of a template manifest into shell steps with the user's answers filled
 * in, and runs them in order in the given folder. run_pre_commands makes sure the folder exists,
 * then hands each command to run_template_commands, which runs every step from
 * template_command_steps in its own `sh`. The first failure ends the run, and steps already done
 * are not undone.
 */
#include "kelv-command-template/commands.h"

#include <fmt/format.h>

#include "support/process.h"
#include "support/shell_words.h"
#include "telemetry/log.h"

namespace kelv::tpl {

namespace fs = std::filesystem;
namespace shell = support::shell;

namespace {

constexpr std::string_view kTarget = "kelv_command_template::templates::commands";
constexpr shell::PlaceholderStyle kBraces{.open = "{{", .close = "}}", .extra_name_chars = "-."};

}  // namespace

std::vector<std::string> template_command_steps(const TemplateCommand& command, const TemplateContext& context) {
  shell::PlaceholderLookup lookup = [&context](std::string_view key) -> std::optional<std::string> {
    // A key without an answer is put back in its braces, so `{{foo}}` stays readable in the step.
    // An answer that is not text gives an empty one.
    auto it = context.find(std::string(key));
    if (it == context.end()) return "{{" + std::string(key) + "}}";
    return it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<shell::Command> commands;
  if (auto split = shell::split_command_line(command.execute, lookup, kBraces)) {
    commands = std::move(*split);
  } else {
    // An unclosed quote: each "&&"-separated piece on its own, the unreadable ones left out.
    std::string_view text = command.execute;
    // The cut ignores quotes: `a && echo "b && c` falls into three pieces, the middle one is
    // dropped, and `a` and `c` still run.
    for (;;) {
      std::size_t sep = text.find("&&");
      if (auto one = shell::split_command_line(text.substr(0, sep), lookup, kBraces)) {
        for (auto& c : *one) commands.push_back(std::move(c));
      }
      if (sep == std::string_view::npos) break;
      text = text.substr(sep + 2);
    }
  }
  std::vector<std::string> steps;
  for (const auto& words : commands) {
    if (!words.empty()) steps.push_back(shell::sh_command_text(words));
  }
  return steps;
}

Result<> run_template_commands(const TemplateCommand& command, const fs::path& folder, const TemplateContext& context) {
  for (const auto& step : template_command_steps(command, context)) {
    telemetry::info(kTarget, fmt::format("Running template command: `{}`", step));
    // Each step is a new shell, so a `cd` or a variable set in one step does not reach the next.
    support::process::SpawnOptions options{.program = "sh", .args = {"-c", step}, .cwd = folder};
    auto status = support::process::run(options);
    if (!status) return std::unexpected(TemplateError::io(status.error().display()));
    if (!status->success()) return std::unexpected(TemplateError::commands_failed(step, status->text()));
  }
  return {};
}

Result<> run_pre_commands(const TemplateDefinition& definition, const fs::path& folder, const TemplateContext& context) {
  std::error_code ec;
  // The folder is the steps' working directory, so it must exist before the first one starts; it
  // is made even when there are no pre-commands.
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(TemplateError::io(ec));
  }
  for (const auto& command : definition.pre_command) {
    if (auto r = run_template_commands(command, folder, context); !r) return r;
  }
  return {};
}

}  // namespace kelv::tpl
