// A template's pre-commands: shell command lines run in the staging project folder after the
// variables were answered and before any file is rendered.
//
// A command line is split into words first (sh's quoting rules, bare "&&" between steps) and the
// placeholders "{{key}}" are replaced inside the words afterwards, so an answer such as
// `My App; rm -rf ~` always stays one literal argument. Quoted or replaced words reach `sh -c`
// single-quoted; bare words as written, so redirections and pipes keep working. Each step runs in
// its own shell; the first failing step ends the list.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelv-command-template/manifest.h"
#include "kelv-command-template/variables.h"

namespace kelv::tpl {

// The texts handed to `sh -c`, one per step that has words. A text answer replaces its
// placeholder, any other value replaces it by nothing, an unknown key stays as written. A line
// with an unclosed quote is split at each "&&" and only its unclosed steps are left out.
std::vector<std::string> template_command_steps(const TemplateCommand& command, const TemplateContext& context);

// Runs one command's steps in `folder`: IoError when sh cannot be started or waited for,
// TemplateCommandsFailed (the step's text and "exit status: N") when a step fails.
Result<> run_template_commands(const TemplateCommand& command, const std::filesystem::path& folder,
                               const TemplateContext& context);

// Creates `folder` when missing, then runs every pre-command in order.
Result<> run_pre_commands(const TemplateDefinition& definition, const std::filesystem::path& folder,
                          const TemplateContext& context);

}  // namespace kelv::tpl
