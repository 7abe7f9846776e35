// `kelv template test`: one file of a template rendered with the answers to its variables.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "kelv-command-template/error.h"
#include "support/prompt.h"

namespace kelv::tpl {

// Finds kelv_template.toml in `template_path` (default: the current folder) or the folders above,
// asks its variables, renders `template_file` (a file of the start folder) and prints
// "Output:\n<text>\n". Writes nothing to disk and runs no command.
Result<> test_template(const std::string& template_file, const std::optional<std::string>& template_path,
                       const support::prompt::Terminal& term = {}, std::FILE* out = stdout);

}  // namespace kelv::tpl
