// The runtime's HTML pages: 404 (no route) and 429 (an application over its monthly limit).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/http.h"

namespace kelv::runtime {

// The page with {{HOST}} and {{PATH}} replaced by the escaped values.
std::string render_not_found_page(std::string_view host, std::string_view path);
std::string render_limit_page(std::string_view host, std::string_view path);

// 404 "text/html; charset=utf-8" for this request: its host (or `domain`), normalised, and path.
net::http::Response not_found_page(const net::http::Request& request, std::string_view domain);

// The first day of the month after `now`'s UTC month, 00:00:00, as an HTTP date.
std::string next_month_retry_date(std::chrono::system_clock::time_point now);

}  // namespace kelv::runtime
