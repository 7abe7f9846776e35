// The outgoing-HTTP allow-list of one store.
//
// An application lists the URLs it may call as patterns (`allowed_outgoing_urls`), each matched
// against the whole URL text (scheme "://" authority path ["?" query], see `url_text`):
//   - a "*" stands for any run of characters, the empty run included, "/" and "?" included
//     ("http://127.0.0.1:*" admits "http://127.0.0.1:60397/sink");
//   - except inside the pattern's authority (between "://" and its first "/", "?" or "#"),
//     where a "*" runs over labels and the port but never past the URL's authority nor over
//     "@": "https://*.example.com/*" never admits "https://attacker.org/.example.com/" nor
//     "https://x.example.com@attacker.org/". A "*" that ends the pattern in the authority goes
//     on over any path and query ("https://*" admits every https URL);
//   - a pattern without "://" that begins with "*" admits any scheme ("*.example.com/*");
//   - every other character stands for itself (case-sensitive), "?" "." "+" "\" included;
//   - a pattern that is only "*" admits every URL, and text that is no URL.
// An application without patterns reaches nothing: every request is refused with the wasi:http
// error "HTTP-request-denied" and one ERROR event on the target "kelv_wasi_http".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "telemetry/span.h"

namespace re2 {
class RE2;
}

namespace kelv::wasi_http {

enum class GuardErrorCode : std::uint8_t { RegexError };
std::string_view debug_name(GuardErrorCode code) noexcept;
using GuardError = support::Error<GuardErrorCode>;

// The wasi:http error code a refused request gets.
inline constexpr std::string_view kHttpRequestDenied = "HTTP-request-denied";

class UrlPattern {
 public:
  // Fails with RegexError when the pattern cannot be compiled (for example too large).
  static std::expected<UrlPattern, GuardError> compile(std::string_view pattern);
  // `url` in the standard text form (see `url_text`).
  bool matches(std::string_view url) const;
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
  bool any_ = false;
  std::shared_ptr<const re2::RE2> re_;
};

// Compiles every pattern in order; the first failure is the result.
std::expected<std::vector<UrlPattern>, GuardError> compile_patterns(std::span<const std::string> patterns);

// The standard text form of a URL: scheme "://" authority path ["?" query], as parsed; nullopt
// for a text that is no absolute URL.
std::optional<std::string> url_text(std::string_view url);

class OutgoingHttpGuard {
 public:
  OutgoingHttpGuard() = default;
  OutgoingHttpGuard(std::vector<UrlPattern> patterns, std::string app_id, std::uint64_t req_id)
      : patterns_(std::move(patterns)), app_id_(std::move(app_id)), req_id_(req_id) {}

  // True when some pattern admits the URL (first match wins). Text that does not parse as an
  // absolute URL is refused unless a pattern is "*".
  bool admits(std::string_view url) const;

  const std::string& app_id() const noexcept { return app_id_; }
  std::uint64_t req_id() const noexcept { return req_id_; }
  const std::vector<UrlPattern>& patterns() const noexcept { return patterns_; }

 private:
  std::vector<UrlPattern> patterns_;
  std::string app_id_;
  std::uint64_t req_id_ = 0;
};

// The outgoing-request hook: what the engine's wasi:http implementation calls for every request.
// Opens the span "kelv_outgoing_http.send_request"; an admitted request goes unchanged to
// `send` (the engine's default sending) and its result is returned; a refused one is logged as
// "Outbound HTTP denied: URL «url» Method: («method»)" and answered with `denied()`, nothing
// sent.
template <class Result, class Send, class Denied>
Result send_request_hook(const OutgoingHttpGuard& guard, std::string_view method, std::string_view url, Send&& send,
                         Denied&& denied);

// The refusal event (exposed so the hook template stays small).
void log_denied(const OutgoingHttpGuard& guard, std::string_view method, std::string_view url);
telemetry::Span open_request_span(const OutgoingHttpGuard& guard, std::string_view method, std::string_view url);

template <class Result, class Send, class Denied>
Result send_request_hook(const OutgoingHttpGuard& guard, std::string_view method, std::string_view url, Send&& send,
                         Denied&& denied) {
  const std::string text = url_text(url).value_or(std::string(url));
  auto span = open_request_span(guard, method, text);
  {
    auto entered = span.enter();
    if (!guard.admits(text)) {
      log_denied(guard, method, text);
      return denied();
    }
  }
  // The span stays open while the request runs, but is not entered across it: the send may park
  // the guest and resume it on another thread, and a thread's span stack must not keep the span
  // of a guest that is parked.
  return send();
}

}  // namespace kelv::wasi_http
