/*
 * Empties the local registry and database folders, or with a dry run only logs what they hold. The
 * folder list is computed first and narrowed to folders that exist; the dry run ends there, while
 * a real run must pass the runtime check and then the prompt before anything is deleted. Failures
 * of the folder walks come back as Io errors naming the folder.
 */
#include "kelv-command-clear/clear.h"

#include <unistd.h>

#include <fmt/format.h>

#include "kelv-command-deploy/folder_walk.h"
#include "kelv-config/dirs.h"
#include "support/process.h"
#include "telemetry/log.h"

namespace kelv::clear {

namespace fs = std::filesystem;

std::string_view debug_name(ClearErrorCode code) noexcept {
  switch (code) {
    case ClearErrorCode::DirError: return "DirError";
    case ClearErrorCode::RuntimeRunning: return "RuntimeRunning";
    case ClearErrorCode::PromptError: return "PromptError";
    case ClearErrorCode::Io: return "Io";
  }
  // Reached only for a value that matches none of the cases above.
  return "Unknown";
}

namespace {

constexpr std::string_view kTarget = "Kelv::Clear";

// Matches on the real user id, so another user's runtime does not block the clear. Entries in
// state Z (zombie) or X (dead) have already exited and are not counted.
bool runtime_running() {
  const uid_t uid = ::getuid();
  for (const auto& p : support::process::list_processes())
    if (p.name == "kelv-runtime" && p.real_uid == uid && p.state != 'Z' && p.state != 'X') return true;
  return false;
}

// The walk's IoError (the system's text) is the cause.
ClearError io_error(const fs::path& folder, const kelv::deploy::DeployError& error) {
  return ClearError(ClearErrorCode::Io, fmt::format("Failed to clear {}", folder.string()), error);
}

}  // namespace

// Either lookup failing yields DirError and no list. The third path is a sibling of the second: a
// database folder /a/db gives /a/db-v2.
std::expected<std::vector<std::pair<fs::path, std::string>>, ClearError> clear_folders() {
  auto registry = kelv::config::registry_dir();
  if (!registry) return std::unexpected(ClearError(ClearErrorCode::DirError, registry.error().display(), registry.error()));
  auto db = kelv::config::db_dir();
  if (!db) return std::unexpected(ClearError(ClearErrorCode::DirError, db.error().display(), db.error()));
  // The runtime's default store sits beside the old database folder.
  return std::vector<std::pair<fs::path, std::string>>{
      {*registry, "Registry - "}, {*db, "Database - "}, {db->parent_path() / "db-v2", "Database store - "}};
}

std::expected<void, ClearError> run_clear(bool force, bool dry_run, const support::prompt::Terminal& terminal) {
  auto folders = clear_folders();
  if (!folders) return std::unexpected(folders.error());
  std::vector<std::pair<fs::path, std::string>> present;
  for (const auto& f : *folders) {
    // With an error code, is_directory returns false instead of throwing, so a folder that was
    // never created is skipped rather than failing the walk later.
    std::error_code ec;
    if (fs::is_directory(f.first, ec)) present.push_back(f);
  }
  if (dry_run) {
    telemetry::info(kTarget, "Items that clear would remove");
    for (const auto& [folder, prefix] : present)
      if (auto listed = kelv::deploy::collect_folder_entries(folder, std::nullopt, prefix); !listed)
        return std::unexpected(io_error(folder, listed.error()));
    return {};
  }
  // Comes after the dry run, which therefore works while the runtime is up. `force` skips only the
  // prompt, not this check.
  if (runtime_running())
    return std::unexpected(ClearError(ClearErrorCode::RuntimeRunning, "Stop the local runtime first with `kelv stop`"));
  if (!force) {
    auto answer = support::prompt::select("Are your sure your want to clear Kelv-applications, metrics and registry?",
                                          {"No", "Yes"}, terminal);
    if (!answer) return std::unexpected(ClearError(ClearErrorCode::PromptError, answer.error().display()));
    // Index 0 is "No": declining counts as success and nothing is deleted.
    if (*answer == 0) return {};
  }
  // The first failure stops the loop, and entries already deleted stay deleted. The folders
  // themselves remain, emptied.
  for (const auto& [folder, prefix] : present)
    if (auto removed = kelv::deploy::remove_folder_entries(folder, std::nullopt); !removed)
      return std::unexpected(io_error(folder, removed.error()));
  telemetry::info(kTarget, "All cleared");
  return {};
}

}  // namespace kelv::clear
