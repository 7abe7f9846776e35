/*
 * Signs a user in through the browser by running a short-lived HTTP server that receives the OAuth
 * redirect. browser_login binds the server, opens the authorize URL and waits for the callback, a
 * timeout or Ctrl+C. The request handler checks the state, exchanges the code for a token, puts
 * the token or an error text into the shared ResultSlot and then cancels the shared token, which
 * wakes the waiting coroutine. That coroutine stops the server before it reads the slot, so the
 * order of deliver, cancel, shutdown and take matters.
 */
#include "kelv-command-lib/callback_server.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelv-command-lib/authorization.h"
#include "kelv-oauth2/uuid.h"
#include "net/server.h"
#include "support/process.h"

namespace kelv::command {

namespace asio = boost::asio;

std::string authorize_endpoint() {
  const char* v = std::getenv(std::string(kAuthorizeUrlVariable).c_str());
  if (v != nullptr && *v != '\0') return v;
  return std::string(kDefaultAuthorizeUrl);
}

// The state sent here comes back in the redirect, where handle_oauth_callback compares it with the
// copy in the context.
std::string authorize_url(std::string_view endpoint, std::string_view client_id, std::string_view state) {
  return fmt::format("{}?client_id={}&scope=user:email&redirect_uri={}&state={}", endpoint, client_id, kRedirectUri,
                     state);
}

namespace {

// Returns -1 for anything but a hex digit; form_decode tests for that before it combines two
// digits.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works in two passes, first undoing the form encoding and then checking the bytes. "a%2Bb+c"
// becomes "a+b c", since a decoded plus is not looked at again, and an incomplete escape such as
// "%4" is kept as written.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // For "%41" this gives 4 * 16 + 1 = 65, the letter A. The two digits are skipped below and
      // the loop's own step passes the percent sign.
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // Bytes that are not UTF-8 become the replacement character (the values are shown on a page).
  std::string clean;
  // Checked only after decoding, because a character can span several escapes: "%C3%A9" is two
  // bytes but one letter.
  for (std::size_t i = 0; i < out.size();) {
    auto c = static_cast<unsigned char>(out[i]);
    // The lead byte tells the length of the sequence: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0xA9 gives 0 and is replaced.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test must come before the loop below, which reads the following bytes. Lead bytes
    // 0xC0 and 0xC1 are refused because they could only encode ASCII in two bytes.
    bool ok = len != 0 && i + len <= out.size() && !(len == 2 && c < 0xC2);
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(out[i + k]) & 0xC0) == 0x80;
    if (ok) {
      clean.append(out, i, len);
      i += len;
    } else {
      clean += "\xEF\xBF\xBD";
      // Moves on by one byte, not by len, so a good byte after a bad lead survives: 0xC3 followed
      // by "A" gives the replacement character and then "A".
      ++i;
    }
  }
  return clean;
}

// Escapes both kinds of quote as well, so the result fits element text and quoted attributes; the
// page uses it for both.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Splits before decoding, so "%26" inside a value does not start a new pair. "a=1&&b" gives a =
// "1" and b = "": empty pairs are skipped and a key without "=" gets an empty value. When a key
// repeats, the last value wins.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(pos, end - pos);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string key = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      out[std::move(key)] = std::move(value);
    }
    // Steps past the separator; after the last pair this makes pos exceed the size, which ends the
    // loop.
    pos = end + 1;
  }
  return out;
}

std::string render_sign_in_page(std::string_view message) {
  static constexpr std::string_view kPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kelv sign-in</title>
<meta name="description" content="Kelv sign-in for the command-line tool">
<link rel="icon" href="https://{{CLOUD}}/kelv/portal/favicon.ico" sizes="any">
<link rel="icon" href="https://{{CLOUD}}/kelv/portal/favicon.svg" type="image/svg+xml">
</head>
<body style="margin:0;min-height:100vh;font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;background-color:#0f172a;background-image:radial-gradient(circle at 20% 20%,#1e3a8a 0,transparent 45%),radial-gradient(circle at 80% 70%,#0e7490 0,transparent 40%),linear-gradient(160deg,#0f172a 0%,#111827 100%);background-size:cover;background-attachment:fixed;display:flex;align-items:center;justify-content:center">
<div style="width:498px;max-width:calc(100% - 32px);display:flex;flex-direction:column;align-items:center;gap:24px">
<svg xmlns="http://www.w3.org/2000/svg" width="160" height="48" viewBox="0 0 160 48" role="img" aria-label="Kelv">
<rect x="2" y="6" width="36" height="36" rx="9" fill="#38bdf8"/>
<path d="M13 15v18M13 24l10-9M13 24l10 9" stroke="#0f172a" stroke-width="4" stroke-linecap="round" fill="none"/>
<text x="50" y="34" font-family="system-ui,sans-serif" font-size="26" font-weight="700" fill="#f8fafc">kelv</text>
</svg>
<div style="width:100%;box-sizing:border-box;background:#ffffff;border-radius:12px;padding:32px;box-shadow:0 10px 30px rgba(0,0,0,0.35)">
<form style="margin:0">
<h1 style="margin:0;font-size:20px;line-height:1.4;color:#0f172a;text-align:center">{{MESSAGE}}</h1>
</form>
</div>
</div>
</body>
</html>
)page";
  std::string page(kPage);
  const std::string cloud = html_escape(kDefaultCloudEndpoint);
  // The 9 is the length of "{{CLOUD}}" and must change with it. The search resumes after the
  // inserted text, so that text is not scanned again.
  for (std::size_t at = page.find("{{CLOUD}}"); at != std::string::npos; at = page.find("{{CLOUD}}", at + cloud.size()))
    page.replace(at, 9, cloud);
  // Filled last, so a message that happens to contain "{{CLOUD}}" is shown as it is. The page must
  // contain kMessageSlot, otherwise replace throws because find returns npos.
  page.replace(page.find(kMessageSlot), kMessageSlot.size(), html_escape(message));
  return page;
}

// The first delivery wins and later ones are dropped, even after take, because delivered_ is not
// reset. The mutex covers both the flag and the value.
void ResultSlot::deliver(Value value) {
  std::lock_guard lock(mutex_);
  if (delivered_) return;
  delivered_ = true;
  value_ = std::move(value);
}

// Empty when nothing was delivered. Call it once per slot, as browser_login does, since moving
// from an optional does not empty it.
std::optional<ResultSlot::Value> ResultSlot::take() {
  std::lock_guard lock(mutex_);
  return std::move(value_);
}

asio::awaitable<net::http::Response> handle_oauth_callback(const net::http::Request& request,
                                                           std::shared_ptr<CallbackContext> context) {
  // Returns without touching the cancel token, so a request for another path, such as an icon,
  // does not end the wait.
  if (request.method != "GET" || request.path() != kCallbackPath) {
    co_return net::http::Response::text(404, "Not Found");
  }
  auto query = parse_query(request.query());
  std::string message;
  if (query.empty()) {
    message = "Invalid callback request";
  } else if (query.contains("code") && query.contains("state")) {
    // Compared before the exchange, so a code that arrives with a different state is not sent on.
    if (query["state"] != context->state) {
      message = "Error invalid oauth state provided";
      context->sender->deliver(message);
    } else {
      auto exchange = exchange_oauth_code(context->host, context->port, query["code"]);
      auto answer = co_await std::move(exchange);
      if (answer) {
        // The slot's type tells success from failure: an AccessToken means signed in, a string is
        // an error text.
        context->sender->deliver(std::move(*answer));
        message = "Successfully authenticated! You can now close this window.";
      } else {
        context->sender->deliver(answer.error().display());
        message = fmt::format("Error exchanging code for token: {}", answer.error().display());
      }
    }
  } else if (query.contains("error")) {
    std::string description = query.contains("error_description") ? query["error_description"] : "Unknown error";
    message = fmt::format("OAuth error: {} - {}", query["error"], description);
    context->sender->deliver(message);
  } else {
    // Nothing is delivered here, as with an empty query, yet the wait still ends below;
    // browser_login then finds the slot empty and reports that no OAuth response came.
    message = "Invalid callback request";
  }
  // Must follow the deliveries above, because it wakes browser_login, which goes on to read the
  // slot. The page is sent with status 200 for failed sign-ins too.
  context->cancel.cancel();
  co_return net::http::Response::text(200, render_sign_in_page(message), "text/html; charset=utf-8");
}

// Success means that the program was started, not that a page was shown; the child is not waited
// for here.
CommandLibResult<void> open_in_browser(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
  support::process::SpawnOptions opts;
  // The whole value of BROWSER is taken as the program, with the URL as its only argument.
  opts.program = browser != nullptr && *browser != '\0' ? browser : "xdg-open";
  opts.args = {url};
  opts.in = support::process::Stream::null();
  opts.out = support::process::Stream::null();
  opts.err = support::process::Stream::null();
  // Its own session: a browser that stays open is neither tied to this terminal nor to Ctrl+C.
  opts.grouping = support::process::Grouping::Session;
  auto child = support::process::spawn(opts);
  if (!child) return std::unexpected(CommandLibError::io(child.error().display()));
  return {};
}

namespace {

class CallbackHandler final : public net::http::Handler {
 public:
  explicit CallbackHandler(std::shared_ptr<CallbackContext> context) : context_(std::move(context)) {}
  asio::awaitable<net::http::Response> handle(net::http::Request& request) override {
    // Awaited here, so the request that handle_oauth_callback holds by reference stays in use only
    // while this handler runs.
    auto op = handle_oauth_callback(request, context_);
    auto response = co_await std::move(op);
    co_return response;
  }

 private:
  std::shared_ptr<CallbackContext> context_;
};

void print_line(std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once so the text appears before the long wait, even when stdout is buffered.
  std::fflush(stdout);
}

}  // namespace

asio::awaitable<AuthResult<AccessToken>> browser_login(std::string host, std::uint16_t port,
                                                       std::optional<std::string> client_id) {
  auto op = browser_login(std::move(host), port, std::move(client_id), BrowserLoginOptions{});
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<AuthResult<AccessToken>> browser_login(std::string host, std::uint16_t port,
                                                       std::optional<std::string> client_id,
                                                       BrowserLoginOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Shared with the handler: it carries the host, port and state to the callback, and the result
  // and the cancel signal back.
  auto context = std::make_shared<CallbackContext>();
  context->host = std::move(host);
  context->port = port;
  context->state = oauth2::Uuid::now_v7().to_string();
  context->sender = std::make_shared<ResultSlot>();

  net::http::ServerOptions server_options;
  server_options.log_target = std::string(kAuthLogTarget);
  server_options.listen_label = fmt::format("{}:{}", kCallbackAddress, kCallbackPort);
  server_options.max_body_bytes = 64 * 1024;
  server_options.header_timeout = std::chrono::seconds(30);
  // A connection that fails (a malformed request, a stalled head) is told on the error stream.
  server_options.on_connection_error = [](std::string_view what) {
    // The precision argument is needed because a string_view need not end in a null byte.
    std::fprintf(stderr, "connection error: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
  };
  auto server = net::http::Server::create(ex, std::make_shared<CallbackHandler>(context), server_options);
  // Bound before the browser opens, so the redirect finds a listener and a failed bind ends the
  // sign-in without opening a page.
  auto bound = server->bind(ex, {asio::ip::make_address(std::string(kCallbackAddress)), kCallbackPort});
  if (!bound) {
    co_return std::unexpected(AuthorizationError::oauth2(
        fmt::format("Unable to listen on {}:{}: {}", kCallbackAddress, kCallbackPort, bound.error().display())));
  }
  // The accept loop runs beside the wait; `served` tells when it has returned.
  net::CancelToken served;
  // The handler ignores the exception and cancels served either way, so the wait for the loop's
  // end below also finishes if run throws.
  asio::co_spawn(ex, server->run(context->cancel), [served](std::exception_ptr) { served.cancel(); });

  const std::string url = authorize_url(options.authorize_endpoint.value_or(authorize_endpoint()),
                                        client_id.value_or(std::string(kBuiltInClientId)), context->state);
  // A browser that fails to open is not an error: the server is already listening, so the user can
  // open the printed link and the wait goes on.
  if (auto opened = options.opener(url); !opened) {
    print_line("Failed to open webbrowser! Please open the following link manually. " + url);
  } else {
    print_line("Browser is open please login......");
  }

  asio::steady_timer timer(ex, options.wait);
  asio::signal_set interrupt(ex, SIGINT);
  auto answered = context->cancel.wait();
  auto timed_out = timer.async_wait(asio::use_awaitable);
  auto signalled = interrupt.async_wait(asio::use_awaitable);
  // The first wait to finish ends the others. The index follows the order written: 0 for the
  // callback, 1 for the timeout, 2 for Ctrl+C.
  auto first = co_await (std::move(answered) || std::move(timed_out) || std::move(signalled));
  const bool interrupted = first.index() == 2;
  // After a timeout or an interrupt nothing has cancelled this token yet; without this call the
  // accept loop would keep running and the wait for served would not end.
  context->cancel.cancel();
  timer.cancel();
  interrupt.clear();
  interrupt.cancel();

  auto run_ended = served.wait();
  co_await std::move(run_ended);
  server->close_listener();
  auto drained = server->shutdown(options.stop_limit);
  co_await std::move(drained);

  // Read after the shutdown and before looking at interrupted, so a result that was delivered
  // while the server was stopping still counts over a timeout or Ctrl+C.
  auto value = context->sender->take();
  if (!value) {
    if (interrupted) co_return std::unexpected(AuthorizationError::oauth2("Sign-in interrupted"));
    co_return std::unexpected(AuthorizationError::oauth2("Failed to receive OAuth response"));
  }
  if (auto* token = std::get_if<AccessToken>(&*value)) co_return std::move(*token);
  co_return std::unexpected(AuthorizationError::oauth2(std::get<std::string>(*value)));
}

}  // namespace kelv::command
