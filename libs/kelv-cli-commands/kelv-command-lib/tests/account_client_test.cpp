/*
 * Tests the account client from its pure helpers up to full requests: URL building, the rule on
 * where credentials may go, strict reading of dates and answers, and the two token requests. The
 * request tests put a canned answer behind a server on the local machine, run the coroutine
 * through block_on, and then check the result, the request the service saw and the captured log.
 * Two tests drive net::http::Client directly to check its deadline and body limit.
 */
#include <gtest/gtest.h>

#include "kelv-command-lib/account_client.h"
#include "kelv-command-lib/run.h"
#include "net/client.h"
#include "test_support.h"

#include <boost/asio/this_coro.hpp>

namespace kelv::command {
namespace {

using testing::AccountService;
using testing::CapturedLog;
using testing::json_answer;

// Port 443 selects https and the other ports here http, but a scheme written in the host wins over
// the port. The port stays in the URL even when it is the scheme's default, and an empty path adds
// no slash.
TEST(BuildServerUrlTest, SchemeByPortUnlessWritten) {
  EXPECT_EQ(build_server_url("127.0.0.1", 3000, "/x"), "http://127.0.0.1:3000/x");
  EXPECT_EQ(build_server_url("127.0.0.1", 443, "/x"), "https://127.0.0.1:443/x");
  EXPECT_EQ(build_server_url("https://10.0.0.5", 8443, "/x"), "https://10.0.0.5:8443/x");
  EXPECT_EQ(build_server_url("http://h", 443, "/x"), "http://h:443/x");
  EXPECT_EQ(build_server_url("h", 8080, ""), "http://h:8080");
}

TEST(CredentialTargetTest, PlainHttpOnlyToLoopbackOrWhenWritten) {
  struct Case {
    std::string host;
    std::uint16_t port;
    bool allowed;
  };
  const Case cases[] = {
      {"example.test", 443, true},        {"example.test", 8080, false},   {"http://example.test", 8080, true},
      {"https://example.test", 8443, true}, {"127.0.0.1", 3000, true},     {"127.1.2.3", 80, true},
      {"localhost", 3000, true},          {"::1", 3000, true},             {"[::1]", 3000, true},
      {"127.0.0.1.example.test", 80, false}, {"128.0.0.1", 80, false},     {"localhost.example.test", 80, false},
      {"host.invalid", 8080, false},
  };
  for (const auto& c : cases) EXPECT_EQ(credential_target_allowed(c.host, c.port), c.allowed) << c.host << ":" << c.port;

  // The capture is set up before the call so that its log line is caught. That line has to mention
  // both the https and the http spelling of the host, since writing either one out settles the
  // choice.
  CapturedLog log;
  auto refused = check_credential_target("host.invalid", 8080);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().debug(), "InvalidAuthorizationForUrl");
  EXPECT_EQ(refused.error().display(), "Unable to connect to authorization-server, url: `http://host.invalid:8080`");
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, telemetry::Level::Error);
  EXPECT_NE(records[0].message.find("https://host.invalid"), std::string::npos);
  EXPECT_NE(records[0].message.find("http://host.invalid"), std::string::npos);
}

// The bodies are compared as text, so key order and the absence of blanks count as well as the
// values.
TEST(RecordsTest, RequestBodiesAreCompactWithTwoKeys) {
  EXPECT_EQ(to_json(OrganizationProjectRequest{"o", "p"}), R"({"organization_id":"o","project_id":"p"})");
  EXPECT_EQ(to_json(CodeExchangeRequest{"github", "c"}), R"({"provider":"github","code":"c"})");
}

// Offsets are turned into UTC: 12:00 at +02:00 is 10:00Z, and 23:30 at -01:00 on the last day of
// 2026 falls into 2027. Lower-case t and z are accepted, and a fraction loses its trailing zeros,
// .250 becoming .25.
TEST(RecordsTest, Rfc3339ReadIntoUtc) {
  auto t = parse_rfc3339("2026-05-01T12:00:00+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(format_rfc3339(*t), "2026-05-01T10:00:00Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2026-05-01t10:00:00.250z")), "2026-05-01T10:00:00.25Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2026-12-31T23:30:00-01:00")), "2027-01-01T00:30:00Z");
  // Each text breaks one rule: no time, no offset, a day that does not exist, hour 24, an offset
  // without a colon, a trailing blank, and a fraction point without digits.
  for (std::string bad : {"2026-05-01", "2026-05-01T10:00:00", "2026-02-30T10:00:00Z", "2026-05-01T24:00:00Z",
                          "2026-05-01T10:00:00+0200", "2026-05-01T10:00:00Z ", "2026-05-01T10:00:00.Z"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

TEST(RecordsTest, StrictReadingOfAnswers) {
  // The closing brace is left off on purpose so that the cases below can append more keys or end
  // the object themselves.
  const std::string full =
      R"({"access_token":"a","refresh_token":"r","refresh_token_expires_at":"2026-05-01T12:00:00+02:00","expires_at":"2026-05-01T11:00:00Z")";
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  // Unknown keys are skipped, but a known key that is missing, repeated or of the wrong type fails
  // the whole answer. The array form goes by position and needs exactly four items. After the
  // value only white space may follow.
  const Case cases[] = {
      {"all four keys", full + "}", true},
      {"extra keys skipped", full + R"(,"extra":{"deep":[1,2,{"x":null}]},"n":1})", true},
      {"trailing white space", full + "}\r\n\t ", true},
      {"array form", R"(["a","r","2026-05-01T10:00:00Z","2026-05-01T10:00:00Z"])", true},
      {"no expires_at", R"({"access_token":"a","refresh_token":"r","refresh_token_expires_at":"2026-05-01T10:00:00Z"})", false},
      {"key twice", full + R"(,"access_token":"b"})", false},
      {"trailing garbage", full + "}x", false},
      {"array too short", R"(["a","r","2026-05-01T10:00:00Z"])", false},
      {"array too long", R"(["a","r","2026-05-01T10:00:00Z","2026-05-01T10:00:00Z","x"])", false},
      {"empty body", "", false},
      {"not a date", R"({"access_token":"a","refresh_token":"r","refresh_token_expires_at":"soon","expires_at":"2026-05-01T11:00:00Z"})", false},
      {"number for a text", R"({"access_token":1,"refresh_token":"r","refresh_token_expires_at":"2026-05-01T10:00:00Z","expires_at":"2026-05-01T11:00:00Z"})", false},
  };
  // The case name is printed on failure, which tells the rows of the table apart.
  for (const auto& c : cases) EXPECT_EQ(read_access_token(c.body).has_value(), c.ok) << c.name;
  auto token = read_access_token(full + "}").value();
  EXPECT_EQ(format_rfc3339(token.refresh_token_expires_at), "2026-05-01T10:00:00Z");

  // The CI token follows the same rules with two fields: extra keys pass, and a missing field
  // fails in both the object and the array form.
  EXPECT_TRUE(read_ci_token(R"({"token":"t","valid_until":"2027-01-01T00:00:00Z","x":1})").has_value());
  EXPECT_TRUE(read_ci_token(R"(["t","2027-01-01T00:00:00Z"])").has_value());
  EXPECT_FALSE(read_ci_token(R"({"token":"t"})").has_value());
  EXPECT_FALSE(read_ci_token(R"(["t"])").has_value());
}

TEST(StatusTextTest, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(204), "204 No Content");
  // No standard phrase exists for 599, so the fallback text appears in its place.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// Carries an extra key and a non-UTC offset, so the success test also covers skipping and
// conversion on a real response.
const std::string kAnswer =
    R"({"access_token":"acc","refresh_token":"ref","refresh_token_expires_at":"2026-05-01T12:00:00+02:00","expires_at":"2026-05-01T11:00:00Z","extra":true})";

TEST(RefreshCiTokenTest, SendsTheRequestFormAndReadsTheAnswer) {
  auto service = std::make_shared<AccountService>([](const auto&) { return json_answer(200, kAnswer); });
  testing_net::LocalServer server(service);
  ASSERT_TRUE(server.ok());
  auto r = block_on([&] { return refresh_ci_token("127.0.0.1", server.port(), "ci-secret", "o", "p"); });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->access_token, "acc");
  EXPECT_EQ(format_rfc3339(r->refresh_token_expires_at), "2026-05-01T10:00:00Z");
  auto seen = service->seen();
  // Exactly one request must arrive, which also rules out a silent retry.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/kelv/api/v1/account/login/refresh-ci-token");
  EXPECT_EQ(seen[0].body, R"({"organization_id":"o","project_id":"p"})");
  EXPECT_EQ(seen[0].authorization, "Bearer ci-secret");
  // The user agent is compared whole, version included, so a version change has to be repeated
  // here.
  EXPECT_EQ(seen[0].user_agent, "Kelv Cli v1.3.2");
  EXPECT_EQ(seen[0].content_type, "application/json");
}

// Every row ends in the same ConnectionError text with host and port; only the log lines tell the
// causes apart. The two 2xx rows expect no error line at all.
TEST(RefreshCiTokenTest, FailuresBecomeConnectionErrorWithTheirLogLines) {
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    std::string content_type;
    std::vector<std::string> logged;  // exact ERROR messages
  };
  // In the latin-1 row the byte 0xE9 must come out as é and the line break as an escaped \n, so
  // the body was decoded by its charset and then escaped. With an unknown charset the status is
  // still logged, but the Error part is left out.
  const Case cases[] = {
      {"missing expires_at", 200,
       R"({"access_token":"a","refresh_token":"r","refresh_token_expires_at":"2026-05-01T10:00:00Z"})",
       "application/json", {}},
      {"401 denied", 401, "denied", "text/plain",
       {"Failure response from auth-server: Code: `401 Unauthorized`, Error: `denied` "}},
      {"204 empty", 204, "", "application/json", {}},
      {"latin-1 body", 500, "caf\xe9\n", "text/plain; charset=ISO-8859-1",
       {"Failure response from auth-server: Code: `500 Internal Server Error`, Error: `café\\n` "}},
      {"unreadable charset", 502, "x", "text/plain; charset=x-unknown",
       {"Failure response from auth-server: Code: `502 Bad Gateway` "}},
  };
  for (const auto& c : cases) {
    // The handler captures the row by reference. That holds because service and server are created
    // and destroyed within one pass of the loop, while the row is still alive.
    auto service = std::make_shared<AccountService>([&](const auto&) {
      auto r = net::http::Response::text(c.status, c.body, c.content_type);
      return r;
    });
    testing_net::LocalServer server(service);
    ASSERT_TRUE(server.ok());
    // A new capture for each row keeps the lines of earlier rows out of the comparison.
    CapturedLog log;
    auto r = block_on([&] { return refresh_ci_token("127.0.0.1", server.port(), "t", "", ""); });
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(),
              fmt::format("Unable to connect to authorization-server, host: `127.0.0.1` port: `{}`", server.port()));
    std::vector<std::string> errors;
    // Records of other levels are ignored. The vectors are compared whole, so a surplus error line
    // fails the test just as a missing one does.
    for (const auto& rec : log.records())
      if (rec.level == telemetry::Level::Error) {
        EXPECT_EQ(rec.target, "Kelv::Auth");
        errors.push_back(rec.message);
      }
    EXPECT_EQ(errors, c.logged) << c.name;
  }
}

TEST(RefreshCiTokenTest, NoAnswerIsLoggedAndNamesTheServer) {
  // A port nobody listens on.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The number must be read before close, because a closed acceptor has no local endpoint to ask
  // for.
  auto port = a.local_endpoint().port();
  a.close();
  CapturedLog log;
  auto r = block_on([&] { return refresh_ci_token("127.0.0.1", port, "t", "", ""); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "ConnectionError");
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  // The newline and tab after the backtick are how ErrorReport::to_string opens its text.
  EXPECT_TRUE(records[0].message.starts_with("Failure to connect to auth-server. Error: `\n\t")) << records[0].message;
}

TEST(RefreshCiTokenTest, WholeRequestDeadlineCoversASlowAnswer) {
  // The peer sends its head at once and then the body a byte per 300 ms: no single step time-out
  // fires, only the whole-request limit.
  testing_net::RawPeer peer([](boost::asio::ip::tcp::socket& s) {
    // 200 bytes at 300 ms each would take about 60 seconds, far beyond the 1000 ms deadline set
    // below and the 5 second bound at the end.
    std::string body(200, ' ');
    if (!testing_net::send_all(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()))) return;
    for (char ch : body) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Once the client has given up and closed the connection, sending fails and the handler
      // returns early instead of going through the remaining bytes.
      if (!testing_net::send_all(s, std::string(1, ch))) return;
    }
  });
  boost::asio::io_context io;
  auto client = net::http::Client::create(io.get_executor()).value();
  net::http::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/", peer.port());
  req.deadline = std::chrono::milliseconds(1000);
  // Starts empty so that the assertion after the run can tell a missing completion from a failed
  // request.
  std::optional<net::Result<net::http::ClientResponse>> out;
  auto started = std::chrono::steady_clock::now();
  boost::asio::co_spawn(io, client->send(req), [&](std::exception_ptr, net::Result<net::http::ClientResponse> r) {
    out = std::move(r);
  });
  // Returns when no work is left, which is after the completion handler has stored the result.
  io.run();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().code(), net::ErrorCode::Timeout);
  // The bound is well above the 1 second deadline to allow for a slow machine, yet far below the
  // 60 seconds of the full answer.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// The answer of 4096 bytes passes the request's own limit of 1000, so it must fail as TooLarge and
// not come back shortened.
TEST(RefreshCiTokenTest, PerRequestBodyCap) {
  auto service = std::make_shared<AccountService>([](const auto&) { return json_answer(200, std::string(4096, 'x')); });
  testing_net::LocalServer server(service);
  ASSERT_TRUE(server.ok());
  auto r = block_on([&]() -> boost::asio::awaitable<net::Result<net::http::ClientResponse>> {
    // The client is created on the executor that runs this coroutine, so its work is driven by the
    // same block_on call.
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = net::http::Client::create(ex).value();
    net::http::ClientRequest req;
    req.url = server.url("/");
    req.max_body_bytes = 1000;
    auto op = client->send(std::move(req));
    // The client is a local of the coroutine and so outlives the awaited operation. An awaitable
    // can be awaited only once and only as an rvalue, hence the move.
    auto res = co_await std::move(op);
    co_return res;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), net::ErrorCode::TooLarge);
}

TEST(RequestCiTokenTest, AddressFromTheDeployUrlAndFailures) {
  // The request body picks the answer: an organization called bad gets JSON without valid_until,
  // so one server covers both success and failure.
  auto service = std::make_shared<AccountService>([](const testing::Seen& s) {
    if (s.body.find("bad") != std::string::npos) return json_answer(200, R"({"token":"t"})");
    return json_answer(200, R"({"token":"ci-1","valid_until":"2027-01-01T02:00:00+02:00"})");
  });
  testing_net::LocalServer server(service);
  ASSERT_TRUE(server.ok());
  // Only the deploy path is replaced by the account path; scheme, host and port of this address
  // carry over, as the target seen below shows.
  std::string deploy_url = server.url("/kelv/deployandcache/application");
  auto ok = block_on([&] { return request_ci_token(deploy_url, "dep-token", "o", "p"); });
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->token, "ci-1");
  EXPECT_EQ(format_rfc3339(ok->valid_until), "2027-01-01T00:00:00Z");
  EXPECT_EQ(service->seen().back().target, "/kelv/api/v1/account/ci-token");
  EXPECT_EQ(service->seen().back().authorization, "Bearer dep-token");

  // Created after the successful request, so only the failing one can add records.
  CapturedLog log;
  auto bad = block_on([&] { return request_ci_token(deploy_url, "dep-token", "bad", "p"); });
  ASSERT_FALSE(bad.has_value());
  // The expected text ends in a blank, just as server_url_connection writes it.
  EXPECT_EQ(bad.error().display(),
            fmt::format("Unable to connect to server-address `{}` ", server.url("/kelv/api/v1/account/ci-token")));
  ASSERT_EQ(log.records().size(), 1u);
  // A 200 answer that cannot be decoded is logged as a failure here, whereas refresh_ci_token logs
  // no error line for the same kind of fault.
  EXPECT_TRUE(log.records()[0].message.starts_with("Failure response from auth-server: Code: `200 OK`, Error: `error "
                                                   "decoding response body"));

  // An address without the deploy path is used as it is.
  auto other = block_on([&] { return request_ci_token(server.url("/elsewhere"), "t", "o", "p"); });
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(service->seen().back().target, "/elsewhere");
}

}  // namespace
}  // namespace kelv::command
