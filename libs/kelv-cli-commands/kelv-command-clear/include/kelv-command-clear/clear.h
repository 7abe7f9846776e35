// `kelv clear`: empties the user's component registry (~/.kelv/registry), the old database
// folder (~/.kelv/db) and the local runtime's store (~/.kelv/db-v2). The folders themselves stay.
//
// Since the runtime keeps its store open, clearing is refused while a `kelv-runtime` of the user
// runs. Without `force` the user confirms first; without a terminal that question fails and
// nothing is deleted. `dry_run` lists what would go and deletes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/prompt.h"

namespace kelv::clear {

enum class ClearErrorCode : std::uint8_t {
  DirError,        // a user folder cannot be named
  RuntimeRunning,  // "Stop the local runtime first with `kelv stop`"
  PromptError,     // the prompt's own text
  Io,              // listing or deleting failed: "Failed to clear <folder>", the I/O error as cause
};
std::string_view debug_name(ClearErrorCode code) noexcept;
using ClearError = support::Error<ClearErrorCode>;

// The folders clear empties, each with the prefix of its listing lines.
std::expected<std::vector<std::pair<std::filesystem::path, std::string>>, ClearError> clear_folders();

std::expected<void, ClearError> run_clear(bool force, bool dry_run, const support::prompt::Terminal& terminal = {});

}  // namespace kelv::clear
