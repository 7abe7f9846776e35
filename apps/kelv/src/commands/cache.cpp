// `kelv cache list|purge|metadata`.
#include "kelv-command-cache/cache.h"
#include "kelv/commands.h"

namespace kelv::cli {

// Dispatches the parsed cache subcommand to the cache library: the alternative held by the variant
// picks the call. The calls share one result type, so a failure from any branch leaves as a
// CommandFailure.
CommandResult run_cache_command(const CacheCommands& command, const GlobalFlags& globals) {
  kelv::cache::CacheResult<> r = std::visit(
      [&](const auto& c) -> kelv::cache::CacheResult<> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cache_cmd::ListcacheCommand>) {
          return kelv::cache::list_cache({c.organization, c.filter, c.limits, c.has_versions, c.no_versions});
        } else if constexpr (std::is_same_v<T, cache_cmd::PurgeCommand>) {
          return kelv::cache::purge_cache(c.filter, c.dry_run, globals.verbose);
        } else {
          // Takes whatever alternative is not named above, so a new subcommand needs its own
          // branch unless it has an organization, name and version.
          return kelv::cache::view_cache_metadata(c.organization, c.name, c.version);
        }
      },
      command);
  if (!r) return std::unexpected(CommandFailure::from(r.error()));
  return {};
}

}  // namespace kelv::cli
