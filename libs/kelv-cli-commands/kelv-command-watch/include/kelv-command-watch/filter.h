// Which changed paths count for which watched component.
//
// A path counts for a target when it lies in the target's folder (compared component by
// component: `comp` holds `comp/src/a.c`, not `component/a.c`) and is not passed over:
//   1. a folder, 2. a path that cannot be examined (gone, dangling, no access; so deletions never
//   count), 3. a hidden final name, 4. the first ignore file with an answer (for the path itself
//   or, failing that, its nearest parent folder a line matches) says ignore;
// and, so that a run never retriggers itself, it is no `.wasm` file and does not lie at or below
// the build profile's `wasm_path`.
#pragma once

#include <filesystem>

#include "kelv-command-watch/discovery.h"
#include "kelv-command-watch/watch_error.h"

namespace kelv::watch {

// Reads `.kelvignore` and then `.gitignore` of the target's folder into its `ignores`. A file that
// cannot be read gives a matcher that matches nothing; bad lines are left out.
WatchResult<void> load_ignore_files(WatchTarget& target);

// True when the change of `path` (inside the target's folder) is passed over (rules 1 to 4).
bool is_ignored_path(const WatchTarget& target, const std::filesystem::path& path);

// Whether `path` is `folder` or lies below it, compared by path components ("." components and
// empty ones are left out on both sides).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& folder);

// The change filter: whether a change of `path` reruns `target`.
bool counts_for(const WatchTarget& target, const std::filesystem::path& path);

}  // namespace kelv::watch
