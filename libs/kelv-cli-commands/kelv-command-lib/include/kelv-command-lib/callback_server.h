// The browser sign-in: a loopback HTTP server on 127.0.0.1:3033 receives the OAuth provider's
// answer at /callback, exchanges the code at the account service and shows a page.
//
// The listener is bound BEFORE the browser opens: if the address is taken, another process would
// receive the authorization code, so the sign-in fails at once and nothing is opened. Only a
// request to /callback ends the sign-in (favicon or preconnect connections that close on their
// own do not); Ctrl+C ends it at once. Nothing of it touches disk, and no token is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kelv-command-lib/account_client.h"
#include "kelv-command-lib/error.h"
#include "net/cancel.h"
#include "net/http.h"

namespace kelv::command {

inline constexpr std::string_view kDefaultAuthorizeUrl = "https://github.com/login/oauth/authorize";
inline constexpr std::string_view kAuthorizeUrlVariable = "KELV_OAUTH_AUTHORIZE_URL";
inline constexpr std::string_view kBuiltInClientId = "Zq58pkRbWn3TyHcLm0Ad";
inline constexpr std::string_view kRedirectUri = "http://127.0.0.1:3033/callback";
inline constexpr std::string_view kCallbackAddress = "127.0.0.1";
inline constexpr std::uint16_t kCallbackPort = 3033;
inline constexpr std::string_view kCallbackPath = "/callback";
inline constexpr std::string_view kMessageSlot = "{{MESSAGE}}";

// The OAuth provider's authorize address: KELV_OAUTH_AUTHORIZE_URL when set, else GitHub's.
std::string authorize_endpoint();
// endpoint?client_id=..&scope=user:email&redirect_uri=..&state=.. (parts joined as they are).
std::string authorize_url(std::string_view endpoint, std::string_view client_id, std::string_view state);

// Form-encoded pairs (percent escapes decoded, "+" a blank); a repeated key keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view query);

// The sign-in page with `message` in its heading (HTML special characters escaped).
std::string render_sign_in_page(std::string_view message);

// Where the handler delivers: the first delivery counts, later ones are dropped.
class ResultSlot {
 public:
  using Value = std::variant<AccessToken, std::string>;  // the token, or an error text
  void deliver(Value value);
  std::optional<Value> take();

 private:
  std::mutex mutex_;
  bool delivered_ = false;
  std::optional<Value> value_;
};

struct CallbackContext {
  std::string host;  // the account service that gets the code
  std::string state;
  std::shared_ptr<ResultSlot> sender;
  net::CancelToken cancel;
  std::uint16_t port = 0;
};

// The answer to one request of the callback server.
boost::asio::awaitable<net::http::Response> handle_oauth_callback(const net::http::Request& request,
                                                                  std::shared_ptr<CallbackContext> context);

// Opens a URL in the user's browser: $BROWSER, else xdg-open, started with the URL as its one
// argument (never through a shell). Fails (IoError) when the program cannot be started.
using BrowserOpener = std::function<CommandLibResult<void>(const std::string& url)>;
CommandLibResult<void> open_in_browser(const std::string& url);

struct BrowserLoginOptions {
  std::chrono::milliseconds wait{300'000};      // for the answer
  std::chrono::milliseconds stop_limit{3'000};  // for open connections once it ends
  BrowserOpener opener = &open_in_browser;
  std::optional<std::string> authorize_endpoint;  // none: authorize_endpoint()
};

// Signs in through the browser; host and port name the account service that gets the code.
boost::asio::awaitable<AuthResult<AccessToken>> browser_login(std::string host, std::uint16_t port,
                                                              std::optional<std::string> client_id);
boost::asio::awaitable<AuthResult<AccessToken>> browser_login(std::string host, std::uint16_t port,
                                                              std::optional<std::string> client_id,
                                                              BrowserLoginOptions options);

}  // namespace kelv::command
