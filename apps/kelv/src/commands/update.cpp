// `kelv update`.
#include <cstdlib>

#include "kelv-command-update/update.h"
#include "kelv-config/dirs.h"
#include "kelv/commands.h"

#ifndef KELV_UPDATE_PUBLIC_KEY
// Fallback for builds that don't define the macro; a definition given by the build is kept.
#define KELV_UPDATE_PUBLIC_KEY ""
#endif
#ifndef KELV_UPDATE_SOURCE_DEFAULT
#define KELV_UPDATE_SOURCE_DEFAULT ""
#endif

namespace kelv::cli {

namespace fs = std::filesystem;

CommandResult run_update(const UpdateCommand& command, const GlobalFlags&) {
  kelv::update::UpdateSettings s;
  const char* source = std::getenv("KELV_UPDATE_SOURCE");
  // A variable that is set but empty counts as unset and leaves the built-in default in place.
  s.source = source != nullptr && *source != '\0' ? source : KELV_UPDATE_SOURCE_DEFAULT;
  s.public_key_hex = KELV_UPDATE_PUBLIC_KEY;
  // The result is dereferenced unchecked, so kCliVersion has to stay a string that Version::parse
  // accepts.
  s.current = *support::semver::Version::parse(kCliVersion);
  std::error_code ec;
  // The link gives the path of the executable actually running, whatever name or PATH entry it was
  // started through.
  s.cli_path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(CommandFailure("Unable to find the running kelv", {ec.message()}));
  auto home = kelv::config::kelv_home_dir();
  if (!home) return std::unexpected(CommandFailure::from(home.error()));
  s.runtime_path = *home / "bin" / "kelv-runtime";
  s.auth_key = command.auth_key;
  s.verbose = command.verbose;
  auto r = kelv::update::update(s);
  if (!r) return std::unexpected(CommandFailure::from(r.error()));
  return {};
}

}  // namespace kelv::cli
