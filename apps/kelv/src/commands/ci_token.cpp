// The `ci-token` command: not built yet; its issue replaces this body.
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult generate_ci_token(const CITokenCommand&, const GlobalFlags&) { return std::unexpected(not_available("ci-token")); }

}  // namespace kelv::cli
