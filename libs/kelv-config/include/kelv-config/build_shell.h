// The commands of a build profile as texts for `sh -c`, safe against the values put into them.
//
// `BuildCommand::commands` replaces placeholders before splitting, so a value holding blanks
// becomes several words, and joining words with blanks loses the quotes the user wrote. This form
// splits first, then replaces each "%%NAME%%" inside its word, and single-quotes every word that
// came wholly or partly from quotes, an escape or a placeholder (support/shell_words.h). Bare
// words keep their shell meaning: `make > log 2>&1 | tee x` still redirects and pipes.
#pragma once

#include <string>
#include <vector>

#include "kelv-config/component.h"
#include "kelv-config/error.h"

namespace kelv::config {

// The `sh -c` texts of `build.build` in order, commands without words left out. Placeholder values
// come from the process environment with backslashes turned into '/' (Windows-style paths); an
// unset or non-UTF-8 variable gives MissingEnviromentValue naming it, an unclosed quote
// UnkownCommand naming the text.
Result<std::vector<std::string>> build_shell_commands(const BuildCommand& build);

}  // namespace kelv::config
