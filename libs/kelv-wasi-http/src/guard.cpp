#include "kelv-wasi-http/guard.h"

#include <fmt/format.h>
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

// The regular expression of one part of a pattern: every character literal, "*" as `star`.
std::string part_regex(std::string_view part, std::string_view star) {
  std::string out = "^";
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = part.find('*', start);
    out += RE2::QuoteMeta(
        re2::StringPiece(part.data() + start, (pos == std::string_view::npos ? part.size() : pos) - start));
    if (pos == std::string_view::npos) break;
    out += star;
    start = pos + 1;
  }
  out += "$";
  return out;
}

std::expected<std::shared_ptr<const re2::RE2>, GuardError> compile_part(std::string_view part, std::string_view star) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(true);
  options.set_dot_nl(false);
  auto re = std::make_shared<const re2::RE2>(part_regex(part, star), options);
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
  const std::size_t split = head_end(pattern);
  auto head = compile_part(pattern.substr(0, split), "[^/?#@]*");
  if (!head) return std::unexpected(head.error());
  auto tail = compile_part(pattern.substr(split), ".*");
  if (!tail) return std::unexpected(tail.error());
  p.head_ = std::move(*head);
  p.tail_ = std::move(*tail);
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
