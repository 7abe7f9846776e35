// The response helpers every handler uses, and the host a request was addressed to.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

namespace kelv::runtime {

inline constexpr std::string_view kTextPlain = "text/plain";
inline constexpr std::string_view kApplicationJson = "application/json";
inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

// A response with exactly this status, `content-type` and body (an empty body has no data).
// A content type holding bytes a header value may not hold (control characters other than tab,
// DEL) is refused: the answer is then 500 "text/plain" with an empty body.
net::http::Response error_response(unsigned status, std::string body, std::string_view content_type);

// The first `host` header's value up to its first ":" (the whole value without one); empty when
// there is none or its value holds a byte other than tab and 0x20..0x7E.
std::string host_from_headers(const net::http::Fields& headers);

// `host_from_headers`, with HTTP/2's :authority standing in for a missing `host` header.
std::string request_host(const net::http::Request& request);

// The request's host for routing: the first `host` header, or HTTP/2's :authority when there is
// none. A bracketed IPv6 literal gives its address ("[::1]:3000" gives "[::1]"), not "[".
std::string routing_host(const net::http::Request& request);
// The same as a view into the request (valid while it lives and its fields stay).
std::string_view routing_host_text(const net::http::Request& request) noexcept;

// True when every byte is a tab or 0x20..0x7E (what the runtime accepts in header values it reads).
bool visible_ascii(std::string_view value) noexcept;

// The request path without the query; "/" when empty.
std::string request_path(const net::http::Request& request);
// The same as a view into the request, or of a text of static storage.
std::string_view request_path_text(const net::http::Request& request) noexcept;

// HTML character references for & < > " '.
std::string html_escape(std::string_view text);

}  // namespace kelv::runtime
