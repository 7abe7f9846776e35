// The callback server of the browser sign-in, driven with curl over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "kelv-command-lib/callback_server.h"
#include "kelv-command-lib/run.h"
#include "kelv-oauth2/uuid.h"
#include "test_support.h"

namespace kelv::command {
namespace {

using namespace std::chrono_literals;
using testing::AccountService;
using testing::json_answer;

// Returns what the command wrote to stdout, read until fread gives 0 at its end. The exit status
// is dropped and a failed popen gives an empty string, so callers judge a run by its text alone.
std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// `curl` status line and body of one request to the callback server.
std::string curl(const std::string& args) {
  // `-g` switches off curl's own reading of brackets and braces in the URL. `-w` adds a newline
  // and the status after the body, so an answer of 404 ends in "\n404", which the tests check with
  // ends_with.
  return run_capture("curl -s -g -w '\\n%{http_code}' " + args + " 2>&1");
}

// A complete access token record, so a case that expects "token" depends on the callback alone.
const std::string kAnswer =
    R"({"access_token":"acc","refresh_token":"ref","refresh_token_expires_at":"2030-01-01T00:00:00Z","expires_at":"2030-01-01T00:00:00Z"})";

// `result` comes from std::async, so destroying it blocks until the sign-in has ended. A test that
// returns early on a failed ASSERT therefore still waits for its login thread.
struct SignIn {
  std::string url;  // what the opener was given
  std::future<AuthResult<AccessToken>> result;
};

// Starts a sign-in on its own thread; returns once the server listens (the opener ran).
SignIn start_sign_in(std::uint16_t account_port, std::chrono::milliseconds wait = 20s) {
  // Shared with the opener, so the promise is still there if the opener runs only after this
  // function has given up waiting.
  auto opened = std::make_shared<std::promise<std::string>>();
  BrowserLoginOptions options;
  options.wait = wait;
  options.stop_limit = 1s;
  options.authorize_endpoint.emplace("http://provider.test/authorize");
  options.opener = [opened](const std::string& url) -> CommandLibResult<void> {
    opened->set_value(url);
    return {};
  };
  SignIn s;
  auto url = opened->get_future();
  // The async policy is needed: a deferred task would start only at `result.get()`, and the wait
  // for the URL below would run out.
  s.result = std::async(std::launch::async, [account_port, options = std::move(options)] {
    return block_on([&] { return browser_login("127.0.0.1", account_port, std::nullopt, options); });
  });
  // After 10 s without a call of the opener `url` stays empty, which is how the tests notice that
  // the server did not start.
  if (url.wait_for(10s) == std::future_status::ready) s.url = url.get();
  return s;
}

// Counts on `state` being the last parameter, so that all that follows the 7 characters of
// "&state=" is its value. AuthorizeUrlAndPage holds the URL to that layout.
std::string state_of(const std::string& url) { return url.substr(url.find("&state=") + 7); }

// Each case gets a sign-in of its own, because an accepted or refused callback ends it. The page
// shown to the user and the result handed to the program are checked separately, since the page is
// escaped and the result is not.
TEST(CallbackServerTest, HandlerCasesOverBothProtocols) {
  auto service = std::make_shared<AccountService>([](const auto&) { return json_answer(200, kAnswer); });
  testing_net::LocalServer account(service);
  ASSERT_TRUE(account.ok());
  struct Case {
    std::string name;
    std::vector<std::string> before;  // requests that must not end the sign-in: "ARGS|expected status"
    std::string callback;             // query of the final /callback (STATE is replaced)
    std::string page;                 // expected text in the page
    std::string result;               // "token" or the OAuth2Error's inner text
  };
  // In the wrong-state case STATE-x becomes the real state with "-x" added, so a comparison of the
  // beginning alone would let it pass.
  const Case cases[] = {
      {"success after a favicon, a POST and a trailing slash",
       {"/favicon.ico|404", "-X POST /callback?code=c&state=STATE|404", "/callback/?code=c&state=STATE|404"},
       "code=the-code&state=STATE", "Successfully authenticated! You can now close this window.", "token"},
      {"state given twice: the last counts", {}, "state=wrong&code=c&state=STATE", "Successfully authenticated!",
       "token"},
      {"wrong state", {}, "code=c&state=STATE-x", "Error invalid oauth state provided",
       "Error invalid oauth state provided"},
      {"code, state and error: the error is not looked at", {}, "code=c&state=STATE&error=e",
       "Successfully authenticated!", "token"},
      {"provider error without description", {}, "error=access_denied", "OAuth error: access_denied - Unknown error",
       "OAuth error: access_denied - Unknown error"},
      {"markup in the description is text", {}, "error=access_denied&error_description=%3Cb%3Ex%3C%2Fb%3E+%26+%27",
       "OAuth error: access_denied - &lt;b&gt;x&lt;/b&gt; &amp; &#x27;", "OAuth error: access_denied - <b>x</b> & '"},
      {"state without code", {}, "state=STATE", "Invalid callback request", "Failed to receive OAuth response"},
      {"no query", {}, "", "Invalid callback request", "Failed to receive OAuth response"},
  };
  for (bool h2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (h2 ? " (HTTP/2)" : " (HTTP/1.1)"));
      // One account service runs through all the cases, so its request count is compared with the
      // count at the start of the case.
      auto before = service->seen().size();
      auto s = start_sign_in(account.port());
      ASSERT_FALSE(s.url.empty());
      const std::string state = state_of(s.url);
      const std::string proto = h2 ? "--http2-prior-knowledge " : "--http1.1 ";
      // Puts the real state in place of each STATE (5 characters). The search goes on behind the
      // inserted text, so that text is not searched again.
      auto fill = [&](std::string text) {
        for (auto at = text.find("STATE"); at != std::string::npos; at = text.find("STATE", at + state.size()))
          text.replace(at, 5, state);
        return text;
      };
      for (const auto& b : c.before) {
        auto bar = b.find('|');
        std::string args = fill(b.substr(0, bar));
        // The first slash parts curl's options from the path: "-X POST /callback?code=c" gives "-X
        // POST " and "/callback?code=c". The URL is put in single quotes because the shell would
        // take a bare `&` as the end of the command.
        auto slash = args.find('/');
        std::string out = curl(proto + args.substr(0, slash) + "'http://127.0.0.1:3033" + args.substr(slash) + "'");
        EXPECT_TRUE(out.ends_with("\n" + b.substr(bar + 1))) << out;
        // A request that wrongly ended the sign-in would make the result ready within these 200
        // ms.
        EXPECT_NE(s.result.wait_for(200ms), std::future_status::ready) << "ended by " << args;
      }
      std::string target = "/callback" + (c.callback.empty() ? std::string() : "?" + fill(c.callback));
      std::string page = curl(proto + "'http://127.0.0.1:3033" + target + "'");
      // A refused callback is answered with 200 as well; only the text of the page tells the
      // failure.
      EXPECT_TRUE(page.ends_with("\n200")) << page;
      EXPECT_NE(page.find("<h1"), std::string::npos);
      EXPECT_NE(page.find(c.page), std::string::npos) << page;
      // The result may come later than the page. The bounded wait keeps a stuck login from
      // blocking `get()` without end.
      ASSERT_EQ(s.result.wait_for(10s), std::future_status::ready);
      auto r = s.result.get();
      if (c.result == "token") {
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->access_token, "acc");
        // The code must reach the account service as the callback gave it: "the-code" in the first
        // case, "c" in the other token cases.
        EXPECT_EQ(service->seen().back().body, R"({"provider":"github","code":")" +
                                                   (c.callback.starts_with("code=the-code") ? std::string("the-code")
                                                                                             : std::string("c")) +
                                                   "\"}");
        EXPECT_EQ(service->seen().size(), before + 1);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "Unable to process the oauth2 login-request: `" + c.result + "`");
        // A refused callback must not cause a call to the account service.
        EXPECT_EQ(service->seen().size(), before);
      }
    }
  }
}

// Nothing calls back here, so the account port (1) is never needed and the 500 ms wait decides the
// result.
TEST(CallbackServerTest, AuthorizeUrlAndPage) {
  auto s = start_sign_in(1, 500ms);
  ASSERT_FALSE(s.url.empty());
  const std::string state = state_of(s.url);
  EXPECT_EQ(s.url, "http://provider.test/authorize?client_id=Zq58pkRbWn3TyHcLm0Ad&scope=user:email&redirect_uri="
                   "http://127.0.0.1:3033/callback&state=" + state);
  auto parsed = oauth2::Uuid::parse(state);
  ASSERT_TRUE(parsed.has_value());
  // A version 7 UUID; the 36 characters are 32 hex digits and 4 hyphens, which rules out the
  // shorter spellings.
  EXPECT_EQ(parsed->version(), 7u);
  EXPECT_EQ(state.size(), 36u);
  auto r = s.result.get();  // the short wait runs out
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Unable to process the oauth2 login-request: `Failed to receive OAuth response`");

  std::string page = render_sign_in_page("a<b>&\"'");
  // The closing tag directly after the message shows that the heading holds the escaped text and
  // nothing more.
  EXPECT_NE(page.find("a&lt;b&gt;&amp;&quot;&#x27;</h1>"), std::string::npos);
  EXPECT_EQ(page.find("{{MESSAGE}}"), std::string::npos);
  EXPECT_NE(page.find("/kelv/portal/favicon.ico"), std::string::npos);
  EXPECT_NE(page.find("/kelv/portal/favicon.svg"), std::string::npos);
  EXPECT_NE(page.find("width:498px"), std::string::npos);
}

// A connection that fails (here a request line that is no HTTP) is told on the error stream as
// "connection error: " and the failure; the sign-in waits on (here until its short wait ends).
TEST(CallbackServerTest, AFailingConnectionIsToldOnTheErrorStream) {
  ::testing::internal::CaptureStderr();
  auto s = start_sign_in(1, 3s);
  // FAIL() leaves the test, so the capture is ended first: gtest allows one stderr capture at a
  // time.
  if (s.url.empty()) {
    (void)::testing::internal::GetCapturedStderr();
    FAIL() << "the callback server did not start";
  }
  {
    // The block closes the client socket before the result is waited for.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), 3033});
    boost::asio::write(socket, boost::asio::buffer(std::string_view("NOT HTTP AT ALL\r\n\r\n")));
    boost::system::error_code ec;
    char buf[1024];
    while (!ec) socket.read_some(boost::asio::buffer(buf), ec);  // until the server closes
  }
  // The sign-in is waited for before the capture is read, so a late message is still caught; the
  // assertion on it comes after the capture has ended.
  const bool ended = s.result.wait_for(30s) == std::future_status::ready;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_NE(err.find("connection error: "), std::string::npos) << err;
  auto r = s.result.get();
  EXPECT_FALSE(r.has_value());
}

// The port is held by a listening socket before the login starts. The login must fail before it
// calls the opener, or the user would get a browser page whose callback goes to another program.
TEST(CallbackServerTest, TakenPortFailsAtOnceWithoutOpening) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 3033});
  bool opened = false;
  BrowserLoginOptions options;
  options.opener = [&](const std::string&) -> CommandLibResult<void> {
    opened = true;
    return {};
  };
  auto started = std::chrono::steady_clock::now();
  auto r = block_on([&] { return browser_login("127.0.0.1", 1, std::nullopt, options); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(r.has_value());
  // Only the beginning is compared, as the rest is the system's own wording of the error.
  EXPECT_TRUE(r.error().display().starts_with(
      "Unable to process the oauth2 login-request: `Unable to listen on 127.0.0.1:3033: "))
      << r.error().display();
  EXPECT_FALSE(opened);
}

TEST(CallbackServerTest, InterruptEndsTheWaitAtOnce) {
  auto s = start_sign_in(1, 60s);
  ASSERT_FALSE(s.url.empty());
  // SIGINT ends a process by default. The pause gives the login time to have its signal handling
  // in place after the opener ran; raised too early, the signal would kill the test program.
  std::this_thread::sleep_for(200ms);
  auto started = std::chrono::steady_clock::now();
  std::raise(SIGINT);
  ASSERT_EQ(s.result.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto r = s.result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Unable to process the oauth2 login-request: `Sign-in interrupted`");
}

TEST(CallbackServerTest, QueryParsing) {
  // The rules in one string: the last of a repeated key counts, `+` and %20 are both a space, keys
  // are decoded like values, and a broken escape such as %zz stays as written.
  auto q = parse_query("a=1&b=x+y%20z&a=2&empty=&flag&%3D=%26&bad=%zz");
  EXPECT_EQ(q["a"], "2");
  EXPECT_EQ(q["b"], "x y z");
  EXPECT_EQ(q["empty"], "");
  // `contains` tells a key that is there without a value from one that is missing.
  EXPECT_TRUE(q.contains("flag"));
  EXPECT_EQ(q["="], "&");
  EXPECT_EQ(q["bad"], "%zz");
  EXPECT_TRUE(parse_query("").empty());
}

}  // namespace
}  // namespace kelv::command
