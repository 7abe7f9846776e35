/*
 * Builds error responses and extracts the host and path of a request, with an HTML escaper
 * alongside. Header text passes `visible_ascii` before use, and a host that fails it becomes
 * empty.
 */
#include "kelv-serving/responses.h"

#include <boost/beast/http/field.hpp>

namespace kelv::runtime {

namespace bhttp = boost::beast::http;

// Tab and 0x20 to 0x7E pass, so CR, LF and bytes above ASCII do not. An empty value passes.
bool visible_ascii(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// A content type that fails the check turns the answer into a plain 500, dropping both `status`
// and `body`.
net::http::Response error_response(unsigned status, std::string body, std::string_view content_type) {
  net::http::Response r;
  if (!visible_ascii(content_type)) {
    r.status = 500;
    r.headers.set(bhttp::field::content_type, "text/plain");
    return r;
  }
  r.status = status;
  r.headers.set(bhttp::field::content_type, content_type);
  r.body = std::move(body);
  return r;
}

std::string host_from_headers(const net::http::Fields& headers) {
  auto it = headers.find(bhttp::field::host);
  if (it == headers.end()) return {};
  std::string_view value = it->value();
  if (!visible_ascii(value)) return {};
  return std::string(value.substr(0, value.find(':')));
}

// A Host header that is present decides alone: if it is unusable the result is empty, with no
// fallback to `request.host`.
std::string request_host(const net::http::Request& request) {
  if (request.headers.find(bhttp::field::host) != request.headers.end()) return host_from_headers(request.headers);
  std::string_view value = request.host;
  if (!visible_ascii(value)) return {};
  return std::string(value.substr(0, value.find(':')));
}

// The view points into the request, which must outlive it. Brackets are kept and the port dropped:
// "[::1]:8080" gives "[::1]", "a.example:80" gives "a.example".
std::string_view routing_host_text(const net::http::Request& request) noexcept {
  std::string_view value;
  if (auto it = request.headers.find(bhttp::field::host); it != request.headers.end()) value = it->value();
  else value = request.host;
  if (!visible_ascii(value)) return {};
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close != std::string_view::npos) return value.substr(0, close + 1);
  }
  return value.substr(0, value.find(':'));
}

std::string routing_host(const net::http::Request& request) { return std::string(routing_host_text(request)); }

std::string_view request_path_text(const net::http::Request& request) noexcept {
  const std::string_view p = request.path();
  return p.empty() ? std::string_view("/") : p;
}

std::string request_path(const net::http::Request& request) { return std::string(request_path_text(request)); }

// Each input character is handled once, so the ampersands it writes are not escaped again.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kelv::runtime
