/*
 * Checks which outgoing URLs an allow list admits and what becomes of a request on either verdict.
 * Patterns go through compile_patterns, whose result is tested before it is unwrapped and moved
 * into an OutgoingHttpGuard; admits then judges a URL string, and send_request_hook runs one of
 * two callbacks depending on the verdict. The hook test also reads the event logged for a refusal,
 * through a Capture sink. Sinks are added and cleared by free functions rather than per guard, so
 * that test clears them before adding its own and again before reading what was captured.
 */
#include "kelv-wasi-http/guard.h"

#include <gtest/gtest.h>

#include <mutex>

#include "telemetry/log.h"

namespace {

using kelv::wasi_http::OutgoingHttpGuard;

// One row of the table: the pattern is compiled as a list of its own, so no other pattern can
// admit the URL in its place.
struct Case {
  const char* pattern;
  const char* url;
  bool admitted;
};

TEST(AllowList, PatternsAgainstUrls) {
  const Case cases[] = {
      {"*", "https://anything.org/x?y", true},
      {"*", "not a url", true},
      {"https://api.example.com/*", "https://api.example.com/", true},
      {"https://api.example.com/*", "https://api.example.com/v1/items?q=1", true},
      {"https://api.example.com/*", "http://api.example.com/v1", false},            // other scheme
      {"https://api.example.com/*", "https://api.example.com:8443/v1", false},      // explicit port
      {"https://api.example.com/*", "https://api.example.com.evil.org/v1", false},  // longer host
      {"https://api.example.com/v1", "https://api.example.com/v1", true},
      {"https://api.example.com/v1", "https://api.example.com/v1/x", false},
      {"https://api.example.com/v1", "https://api.example.com/v1?x=1", false},
      {"https://api.example.com/v1", "https://API.example.com/v1", false},
      {"https://*.example.com/*", "https://a.b.example.com/x", true},  // "*" crosses "."
      {"https://*.example.com/*", "https://attacker.org/.example.com/", false},
      {"https://*.example.com/*", "https://x.example.com@attacker.org/", false},
      {"https://*.example.com/*", "https://attacker.org?.example.com/", false},
      {"https://example.com/a?b", "https://example.com/a?b", true},
      {"https://example.com/a?b", "https://example.com/axb", false},  // "?" is literal
      {"https://example.com/a.b", "https://example.com/axb", false},  // "." is literal
      {"https://example.com/a+b", "https://example.com/aab", false},
      {"https://example.com:8080/*", "https://example.com:8080/x", true},
      {"https://example.com:8080/*", "https://example.com:9090/x", false},
      {"https://example.com:8080/*", "https://example.com/x", false},
      // "*" kept inside the host: the patterns users write, admitted...
      {"https://*", "https://api.example.com/", true},
      {"https://*", "https://x.org/a/b?c=d", true},
      {"https://*", "https://x.org", true},
      {"https://*", "http://x.org/", false},
      {"https://api.example.com*", "https://api.example.com", true},
      {"https://api.example.com*", "https://api.example.com/v1/items", true},
      {"https://api.example.com*", "https://api.example.com?q=1", true},
      {"*.example.com/*", "https://a.example.com/x", true},
      {"*.example.com/*", "http://a.b.example.com/", true},
      {"https://*.example.com/*", "https://a.example.com/", true},
      {"http://localhost:*/*", "http://localhost:8080/x", true},
      // A "*" is any run of characters: after the host it crosses "." and ":" as written...
      {"https://api.example.com*", "https://api.example.com.evil.org/", true},
      {"https://api.example.com*", "https://api.example.com:8443/", true},
      // ...but never moves the host into user information, the path or the query.
      {"https://api.example.com*", "https://a.example.com:1@x/", false},
      {"https://api.example.com*", "https://api.example.com@evil.org/", false},
      {"*.example.com/*", "https://api.example.com.evil.org/", false},
      {"*.example.com/*", "https://evil.org/.example.com/", false},
      {"*.example.com/*", "https://a.example.com@evil.org/", false},
      {"*.example.com/*", "https://a.example.com:1@x/", false},
      {"*.example.com/*", "https://example.com/", false},  // one or more whole labels
      {"*.example.com/*", "https://evilexample.com/", false},
      {"https://*.example.com/*", "https://a.example.com:1@x/", false},
      {"https://*.example.com/*", "https://api.example.com.evil.org/", false},
      // A "*" at each place: scheme, host, port, path, query, and ending the pattern.
      {"http://127.0.0.1:*", "http://127.0.0.1:60397/sink", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:60397", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:60397/a/b?c=d", true},
      {"http://127.0.0.1:*", "http://127.0.0.1/sink", false},
      {"http://127.0.0.1:*", "http://127.0.0.10:80/sink", false},
      {"http://127.0.0.1:*", "https://127.0.0.1:443/", false},
      {"http://127.0.0.1:*/sink", "http://127.0.0.1:60397/sink", true},
      {"http://127.0.0.1:*/sink", "http://127.0.0.1:60397/sink/x", false},
      {"http://127.0.0.1:60397/*", "http://127.0.0.1:60397/sink", true},
      {"http://127.0.0.1:60397/*", "http://127.0.0.1:60398/sink", false},
      {"http://127.0.0.1:6*/*", "http://127.0.0.1:60397/sink", true},
      {"http://127.0.0.1:6*/*", "http://127.0.0.1:50397/sink", false},
      {"http*://example.com/*", "https://example.com/x", true},
      {"http*://example.com/*", "http://example.com/x", true},
      {"http*://example.com/*", "ftp://example.com/x", false},
      {"*://example.com/*", "wss://example.com/", true},
      {"https://ex*le.com/*", "https://example.com/x", true},
      {"https://ex*le.com/*", "https://ex.evil.org/le.com/", false},
      {"https://*:8080/*", "https://a.b.c:8080/x", true},
      {"https://*:8080/*", "https://a.b.c:9090/x", false},
      {"https://example.com/*/items", "https://example.com/v1/x/items", true},  // "/" crossed in the path
      {"https://example.com/*/items", "https://example.com/v1/items/x", false},
      {"https://example.com/v1*", "https://example.com/v1/a?b=c", true},
      {"https://example.com/v1*", "https://example.com/v2", false},
      {"https://example.com/a?q=*", "https://example.com/a?q=1&r=2", true},
      {"https://example.com/a?q=*", "https://example.com/a?r=1", false},
      {"https://example.com/*", "https://example.com", false},  // "/" is literal
      {"example.com/*", "https://example.com/x", false},        // no scheme, no leading "*"
      {"*example.com/*", "http://api.example.com/x", true},
      {"*example.com/*", "http://evil.org/example.com/x", false},
  };
  for (const auto& c : cases) {
    auto p = kelv::wasi_http::compile_patterns(std::vector<std::string>{c.pattern});
    // A pattern that does not compile ends the whole test here, since the next line unwraps the
    // result; a wrong verdict further down is only recorded and the remaining rows still run.
    ASSERT_TRUE(p) << c.pattern;
    OutgoingHttpGuard guard(std::move(*p), "app", 1);
    EXPECT_EQ(guard.admits(c.url), c.admitted) << c.pattern << " vs " << c.url;
  }
}

TEST(AllowList, EmptyListRefusesAndSeveralPatternsAdmitOnAnyMatch) {
  // With no patterns there is nothing to match, and the guard must then refuse: an empty list
  // means no access, not unrestricted access.
  OutgoingHttpGuard none({}, "app", 1);
  EXPECT_FALSE(none.admits("https://example.com/"));
  auto p = kelv::wasi_http::compile_patterns(std::vector<std::string>{"https://a.org/*", "https://b.org/*"});
  ASSERT_TRUE(p);
  OutgoingHttpGuard two(std::move(*p), "app", 1);
  // The first pattern misses this URL and the second fits, so a guard that gave up after the first
  // miss would fail here.
  EXPECT_TRUE(two.admits("https://b.org/x"));
  EXPECT_FALSE(two.admits("https://c.org/x"));
}

TEST(AllowList, PatternTooLargeIsARegexError) {
  std::string huge = "https://example.com/";
  // Adds 200,000 wildcards, 400,000 characters on top of the 20 of the prefix. The failure has to
  // come back as an error value with its own code, not as an exception or a guard that refuses
  // everything.
  for (int i = 0; i < 200000; ++i) huge += "a*";
  auto p = kelv::wasi_http::compile_patterns(std::vector<std::string>{huge});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), kelv::wasi_http::GuardErrorCode::RegexError);
}

// Keeps the events of one target and drops the rest, so unrelated logging cannot upset the exact
// counts the test expects.
class Capture : public telemetry::Sink {
 public:
  void write(const telemetry::Event& e) override {
    std::lock_guard lock(mutex);
    if (e.target != "kelv_wasi_http") return;
    messages.emplace_back(e.message);
    // Each field is flattened to "name=value", so the number 42 is stored as "req_id=42". Fields
    // of successive events run together in one list; they can be assigned to an event only while
    // there is a single message.
    for (const auto& f : e.fields) fields.emplace_back(std::string(f.name) + "=" + telemetry::field_text(f.value));
  }
  std::mutex mutex;
  std::vector<std::string> messages, fields;
};

TEST(AllowList, HookSendsAdmittedAndRefusesTheRestWithAnErrorEvent) {
  auto sink = std::make_shared<Capture>();
  telemetry::clear_sinks();
  telemetry::add_sink(sink);
  auto p = kelv::wasi_http::compile_patterns(std::vector<std::string>{"https://ok.org/*"});
  ASSERT_TRUE(p);
  OutgoingHttpGuard guard(std::move(*p), "org:proj:app", 42);
  // Counts runs of the send callback, which is what tells a refused request from one that was sent
  // and whose answer was then replaced.
  int sent = 0;
  auto send = [&] {
    ++sent;
    return std::string("response");
  };
  auto denied = [] { return std::string(kelv::wasi_http::kHttpRequestDenied); };
  // Both callbacks return the type named in the template argument, so the caller gets a
  // std::string whichever of them runs.
  EXPECT_EQ(kelv::wasi_http::send_request_hook<std::string>(guard, "GET", "https://ok.org/a", send, denied),
            "response");
  EXPECT_EQ(kelv::wasi_http::send_request_hook<std::string>(guard, "POST", "https://no.org/a?b=1", send, denied),
            "HTTP-request-denied");
  // Two requests went through the hook and one send was made: the refusal never reached the send
  // callback.
  EXPECT_EQ(sent, 1);
  // Detaches the sink before its vectors are read without the lock, and before the ASSERT below,
  // which returns from the test when it fails.
  telemetry::clear_sinks();
  // One event for two requests means the admitted one logged nothing under this target. The check
  // also protects the index on the next line.
  ASSERT_EQ(sink->messages.size(), 1u);
  EXPECT_EQ(sink->messages[0], "Outbound HTTP denied: URL https://no.org/a?b=1 Method: (POST)");
  // Compares the whole vector, so an added, missing or reordered field fails the test too.
  EXPECT_EQ(sink->fields,
            (std::vector<std::string>{"app_id=org:proj:app", "url_full=https://no.org/a?b=1", "req_id=42"}));
}

}  // namespace
