// Start-up of the runtime program: styling, configuration, the listing and the start-up checks.
#pragma once

namespace kelv::runtime {

// The program's whole run; returns the exit status. Exits directly (status 0, 2 or 101) on
// --help, --version, usage errors and configuration-file failures.
int run(int argc, char** argv);

}  // namespace kelv::runtime
