// Build command expansion: "%%NAME%%" placeholders, "&&" separators and shell-like words.
//
// A command text becomes a list of commands, each a list of words (program first). The words are
// exactly as split: quoted words and substituted values stay single words, so a caller that runs
// them must pass them as an argument vector (or quote them again), never re-split a joined text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-config/error.h"

namespace kelv::config {

using CommandWords = std::vector<std::string>;

// Replaces every %%NAME%% (NAME = one or more Unicode word characters) by the process
// environment variable NAME, with backslashes turned into forward slashes. An unset (or not
// UTF-8) variable gives MissingEnviromentValue with its name.
Result<std::string> substitute_build_variables(std::string_view text);

// Cuts at every "&&" (nothing trimmed, empty pieces kept) and splits each piece into words.
// A piece holding only blanks or a comment gives an empty word list. An unclosed single or
// double quote fails the whole text with UnkownCommand naming the text, so that a broken command
// is reported rather than silently skipped.
Result<std::vector<CommandWords>> split_build_commands(std::string_view text);

// The named command `name` of a component's `commands` table, split like a build command
// (no placeholder replacement). A name the table lacks gives UnkownCommand with the payload
// `Unknown command id "{name}"`.
Result<std::vector<CommandWords>> named_command(const std::map<std::string, std::string>& commands,
                                                std::string_view name);

// The shell-like word split of one piece; none when a quote is left open.
std::optional<CommandWords> split_words(std::string_view piece);

}  // namespace kelv::config
