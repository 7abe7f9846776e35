/*
 * Builds the HTML pages for "not found" and "too many requests", and the date on which a monthly
 * limit ends. Both pages share one template filled in two passes: page() sets the fixed texts once
 * per process, and fill() puts the host and path of each request into a copy. not_found_page()
 * wraps the first page in a 404 response.
 */
#include "kelv-serving/pages.h"

#include <array>
#include <ctime>

#include "kelv-serving/responses.h"
#include "kelv-routes/router.h"

namespace kelv::runtime {

namespace {

// One page, two texts: the heading's status and the sentence under it. Styles are inline so the
// page needs nothing else from the runtime.
constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="description" content="Kelv not found">
<title>{{TITLE}}</title>
<link rel="icon" type="image/svg+xml" href="/kelv/portal/favicon.svg">
<link rel="icon" type="image/png" href="/kelv/portal/favicon.png">
</head>
<body style="margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;font-family:system-ui,-apple-system,Segoe UI,Roboto,sans-serif;color:#f4f6fb;background:#0e1726 url('/kelv/portal/background.svg') center/cover no-repeat;">
<main style="text-align:center;padding:2.5rem 3rem;border-radius:16px;background:rgba(14,23,38,0.82);max-width:36rem;">
<svg width="72" height="72" viewBox="0 0 72 72" role="img" aria-label="Kelv" style="margin-bottom:1rem;"><circle cx="36" cy="36" r="34" fill="none" stroke="#5cc8ff" stroke-width="4"/><path d="M24 18v36M24 38l20-20M30 33l16 21" fill="none" stroke="#5cc8ff" stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/></svg>
<h1 style="margin:0 0 0.5rem;font-size:2rem;">{{HEADING}}</h1>
<p style="margin:0 0 1.5rem;opacity:0.85;">{{SENTENCE}}</p>
<div style="text-align:left;display:inline-block;">
<label style="display:block;font-size:0.8rem;text-transform:uppercase;letter-spacing:0.08em;opacity:0.6;">Host</label>
<p style="margin:0.2rem 0 1rem;font-family:ui-monospace,monospace;">{{HOST}}</p>
<label style="display:block;font-size:0.8rem;text-transform:uppercase;letter-spacing:0.08em;opacity:0.6;">Path</label>
<p style="margin:0.2rem 0 0;font-family:ui-monospace,monospace;">{{PATH}}</p>
</div>
</main>
</body>
</html>
)";

// The search resumes after the inserted text, so a value that contains its own marker is not
// expanded again: replacing "a" with "aa" in "a" gives "aa" and stops. The marker must not be
// empty, since an empty string matches everywhere and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Leaves the host and path markers in place for fill(). The three texts go in unescaped, so they
// must already be valid HTML.
std::string page(std::string_view title, std::string_view heading, std::string_view sentence) {
  std::string out(kPageHead);
  replace_all(out, "{{TITLE}}", title);
  replace_all(out, "{{HEADING}}", heading);
  replace_all(out, "{{SENTENCE}}", sentence);
  return out;
}

// Takes the text by value: the cached page is copied and keeps its markers for the next request.
std::string fill(std::string text, std::string_view host, std::string_view path) {
  // The host first, so a host holding "{{PATH}}" is not filled twice; both are escaped anyway.
  replace_all(text, "{{HOST}}", html_escape(host));
  replace_all(text, "{{PATH}}", html_escape(path));
  return text;
}

}  // namespace

std::string render_not_found_page(std::string_view host, std::string_view path) {
  static const std::string kPage = page("Kelv 404 Not Found", "404 Not found", "Content is not found on Kelv");
  return fill(kPage, host, path);
}

std::string render_limit_page(std::string_view host, std::string_view path) {
  static const std::string kPage =
      page("Kelv 429 Too many requests", "429 Too many requests",
           "This application has exceeded its allowed request limit for this month.");
  return fill(kPage, host, path);
}

net::http::Response not_found_page(const net::http::Request& request, std::string_view domain) {
  std::string host = request_host(request);
  // A request without a host shows the server's own domain.
  if (host.empty()) host = std::string(domain);
  host = normalize_host(host, domain);
  return error_response(404, render_not_found_page(host, request_path(request)), kTextHtml);
}

std::string next_month_retry_date(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Days are counted in UTC, so the month turns at midnight UTC whatever the server's time zone.
  const year_month_day today{floor<days>(now)};
  // The day is dropped before adding the month: 31 January plus one month would name a day that
  // does not exist. The year carries over, so December 2024 gives January 2025.
  const year_month next = year_month{today.year(), today.month()} + months{1};
  const sys_days first{next / 1};
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(first));
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Names are spelled out here because strftime follows the process locale, while an HTTP date is
  // always in English.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // The time is fixed text since the date is always the first at midnight. Any moment in December
  // 2024 gives "Wed, 01 Jan 2025 00:00:00 GMT"; tm_year counts from 1900.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d 00:00:00 GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900);
  return buf;
}

}  // namespace kelv::runtime
