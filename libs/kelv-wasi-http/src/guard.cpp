#include "kelv-wasi-http/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include "telemetry/log.h"

namespace kelv::wasi_http {

namespace {

constexpr std::string_view kTarget = "kelv_wasi_http";

std::string quote(std::string_view text) { return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())); }

// Every character literal, "*" any run of characters ("/" and "?" included).
std::string any_run_regex(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = text.find('*', start);
    out += quote(text.substr(start, (pos == std::string_view::npos ? text.size() : pos) - start));
    if (pos == std::string_view::npos) break;
    out += ".*";
    start = pos + 1;
  }
  return out;
}

// Inside the authority a "*" is any run of characters that stays in the URL's authority: it
// crosses "." and ":" (labels, the port) but never "/", "?", "#" or "@", so the host a pattern
// names can never be moved into the path, the query or the user information of another host.
constexpr std::string_view kAuthorityRun = "[^/?#@]*";

std::string authority_regex(std::string_view authority) {
  std::string out;
  for (const char c : authority) out += c == '*' ? std::string(kAuthorityRun) : quote(std::string_view(&c, 1));
  return out;
}

std::expected<std::shared_ptr<const re2::RE2>, GuardError> compile_regex(const std::string& regex) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(true);
  options.set_dot_nl(false);
  auto re = std::make_shared<const re2::RE2>("^" + regex + "$", options);
  if (!re->ok()) return std::unexpected(GuardError(GuardErrorCode::RegexError, re->error()));
  return re;
}

}  // namespace

std::string_view debug_name(GuardErrorCode code) noexcept {
  switch (code) {
    case GuardErrorCode::RegexError:
      return "RegexError";
  }
  return "Unknown";
}

std::expected<UrlPattern, GuardError> UrlPattern::compile(std::string_view pattern) {
  UrlPattern p;
  p.text_ = std::string(pattern);
  if (pattern == "*") {
    p.any_ = true;
    return p;
  }
  std::string regex;
  std::string_view rest;
  if (const auto sep = pattern.find("://"); sep != std::string_view::npos && pattern.find_first_of("/?#") > sep) {
    for (const char c : pattern.substr(0, sep)) regex += c == '*' ? std::string("[^:/?#@]*") : quote(std::string_view(&c, 1));
    regex += "://";
    rest = pattern.substr(sep + 3);
  } else if (pattern.starts_with('*')) {
    // A leading "*" without a scheme ("*.example.com/*") runs over any scheme and "://" and on
    // into the host, which it may not leave.
    regex = "[A-Za-z][A-Za-z0-9+.\\-]*://";
    rest = pattern;
  } else {
    // No scheme: the text is matched as written, which no URL text (always with a scheme) matches.
    auto re = compile_regex(any_run_regex(pattern));
    if (!re) return std::unexpected(re.error());
    p.re_ = std::move(*re);
    return p;
  }
  const std::size_t split = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, split), tail = rest.substr(split);
  regex += authority_regex(authority);
  if (tail.empty() && authority.ends_with('*'))
    regex += "(?:[/?#].*)?";  // a "*" ending the pattern goes on over any path and query
  else
    regex += any_run_regex(tail);
  auto re = compile_regex(regex);
  if (!re) return std::unexpected(re.error());
  p.re_ = std::move(*re);
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  if (any_) return true;
  return RE2::FullMatch(re2::StringPiece(url.data(), url.size()), *re_);
}

std::expected<std::vector<UrlPattern>, GuardError> compile_patterns(std::span<const std::string> patterns) {
  std::vector<UrlPattern> out;
  out.reserve(patterns.size());
  for (const auto& text : patterns) {
    auto p = UrlPattern::compile(text);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

std::optional<std::string> url_text(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  std::string out(u.scheme());
  out += "://";
  out += u.encoded_authority();
  out += u.encoded_path();
  if (u.has_query()) {
    out += '?';
    out += u.encoded_query();
  }
  return out;
}

bool OutgoingHttpGuard::admits(std::string_view url) const {
  const auto text = url_text(url);
  for (const auto& p : patterns_) {
    if (!text) {
      if (p.matches("")) return true;  // only the pattern "*" admits what is no URL
      continue;
    }
    if (p.matches(*text)) return true;
  }
  return false;
}

void log_denied(const OutgoingHttpGuard& guard, std::string_view method, std::string_view url) {
  telemetry::error(kTarget, fmt::format("Outbound HTTP denied: URL {} Method: ({})", url, method),
                   {{"app_id", guard.app_id()}, {"url_full", url}, {"req_id", guard.req_id()}});
}

telemetry::Span open_request_span(const OutgoingHttpGuard& guard, std::string_view method, std::string_view url) {
  return telemetry::Span(telemetry::Level::Info, kTarget, "kelv_outgoing_http.send_request",
                         {{"otel.kind", "client"},
                          {"url.full", url},
                          {"http.request.method", method},
                          {"otel.name", method},
                          {"app_id", guard.app_id()}},
                         telemetry::SpanKind::Client);
}

}  // namespace kelv::wasi_http
