// The login options of a command that needs an account, from the global options.
#pragma once

#include "kelv-command-lib/authorization.h"
#include "kelv/cli.h"

namespace kelv::cli {

// Copies host, organization, project, ci_token, github_client_id and port; local mode exactly
// when no host is given and --cloud is not set. A CI token written on the command line is
// logged as a WARN (other users of the machine can read command lines; KELV_CI_TOKEN is private).
kelv::command::AuthSettings auth_settings(const GlobalFlags& globals);

}  // namespace kelv::cli
