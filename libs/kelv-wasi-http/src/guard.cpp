#include "kelv-wasi-http/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include "telemetry/log.h"

namespace kelv::wasi_http {

namespace {

constexpr std::string_view kTarget = "kelv_wasi_http";

// Where the head (scheme and authority) of a URL-like text ends: the first "/", "?" or "#"
// after "://" (or from the start when there is no "://").
std::size_t head_end(std::string_view text) {
  const std::size_t sep = text.find("://");
  const std::size_t from = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t end = text.find_first_of("/?#", from);
  return end == std::string_view::npos ? text.size() : end;
}

std::string quote(std::string_view text) { return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())); }

// A path and query: every character literal, "*" any run of characters.
std::string tail_regex(std::string_view tail) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = tail.find('*', start);
    out += quote(tail.substr(start, (pos == std::string_view::npos ? tail.size() : pos) - start));
    if (pos == std::string_view::npos) break;
    out += ".*";
    start = pos + 1;
  }
  return out;
}

// An authority (user information, host, port). A "*" that is a whole host label stands for one
// or more whole labels; any other "*" for a run of characters within one label or the port. No
// "*" reaches past "@", ":", "/", "?" or "#", so a host pattern never admits another host.
constexpr std::string_view kLabels = "[^./?#@:]+(?:\\.[^./?#@:]+)*";
constexpr std::string_view kWithinLabel = "[^./?#@:]*";

std::string authority_regex(std::string_view authority) {
  std::string out;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] != '*') {
      out += quote(authority.substr(i, 1));
      continue;
    }
    const bool starts_label = i == 0 || authority[i - 1] == '.' || authority[i - 1] == '@';
    const bool ends_label = i + 1 == authority.size() || authority[i + 1] == '.' || authority[i + 1] == ':';
    out += starts_label && ends_label ? kLabels : kWithinLabel;
  }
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
  // The scheme: as written, or any scheme when the pattern names none ("*.example.com/*").
  std::string head;
  std::string_view rest = pattern;
  if (const auto sep = pattern.find("://"); sep != std::string_view::npos && sep < head_end(pattern)) {
    const auto scheme = pattern.substr(0, sep);
    for (std::size_t i = 0; i < scheme.size(); ++i)
      head += scheme[i] == '*' ? std::string("[^:/?#@]*") : quote(scheme.substr(i, 1));
    rest = pattern.substr(sep + 3);
  } else {
    head = "[A-Za-z][A-Za-z0-9+.\\-]*";
  }
  head += "://";
  const std::size_t split = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, split), tail = rest.substr(split);
  std::string tail_re;
  if (tail.empty() && authority.ends_with('*')) {
    // A "*" ending the pattern right after the host is any path and query on that host, never
    // more host; with no host before it ("https://*") it admits every URL of the scheme.
    authority.remove_suffix(1);
    head += authority.empty() ? std::string("[^/?#]+") : authority_regex(authority);
    tail_re = ".*";
  } else {
    head += authority_regex(authority);
    tail_re = tail_regex(tail);
  }
  auto head_re = compile_regex(head);
  if (!head_re) return std::unexpected(head_re.error());
  auto tail_compiled = compile_regex(tail_re);
  if (!tail_compiled) return std::unexpected(tail_compiled.error());
  p.head_ = std::move(*head_re);
  p.tail_ = std::move(*tail_compiled);
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  if (any_) return true;
  const std::size_t split = head_end(url);
  const std::string_view head = url.substr(0, split), tail = url.substr(split);
  return RE2::FullMatch(re2::StringPiece(head.data(), head.size()), *head_) &&
         RE2::FullMatch(re2::StringPiece(tail.data(), tail.size()), *tail_);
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
