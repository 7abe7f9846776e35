#include "kelv-command-lib/callback_server.h"

namespace kelv::command {

boost::asio::awaitable<AuthResult<AccessToken>> browser_login(std::string, std::uint16_t, std::optional<std::string>) {
  co_return std::unexpected(AuthorizationError::oauth2("Browser sign-in is not available in this build yet"));
}

}  // namespace kelv::command
