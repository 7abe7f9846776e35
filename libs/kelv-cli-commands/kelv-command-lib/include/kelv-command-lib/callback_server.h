// The browser sign-in: a loopback HTTP server on 127.0.0.1:3033 receives the OAuth provider's
// answer at /callback, exchanges the code at the account service and shows a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kelv-command-lib/account_client.h"
#include "kelv-command-lib/error.h"

namespace kelv::command {

// Signs in through the browser; host and port name the account service that gets the code.
boost::asio::awaitable<AuthResult<AccessToken>> browser_login(std::string host, std::uint16_t port,
                                                              std::optional<std::string> client_id);

}  // namespace kelv::command
