// S3 over HTTP with Signature V4 (header-signed requests, payload hash included).
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "objstore/objstore.h"
#include "support/sha256.h"
#include "support/ascii.h"
#include "text.h"

namespace objstore {

namespace {

using detail::lower;
using detail::xml_value;

// The current time in UTC, as in "20130524T000000Z". sigv4_authorization cuts the day of its
// credential scope out of the first eight characters, so the fixed-width layout matters.
std::string amz_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

using support::ascii::trim_blanks;

}  // namespace

// The status alone is not enough: a 404 with another code, such as NoSuchBucket, is a real failure
// and must not look like an absent object.
bool s3_missing_key(const net::http::ClientResponse& res) {
  return res.status == 404 && xml_value(res.body, "Code") == "NoSuchKey";
}

// Builds texts such as "GetObject: the service answered 403 AccessDenied: Access Denied". The
// separators go away with an empty code or message, so an answer without an XML body ends after
// the status.
Error s3_service_error(std::string_view what, const net::http::ClientResponse& res) {
  auto code = xml_value(res.body, "Code");
  auto message = xml_value(res.body, "Message");
  return Error(ErrorCode::Service, fmt::format("{}: the service answered {}{}{}{}", what, res.status,
                                               code.empty() ? "" : " ", code, message.empty() ? "" : ": " + message));
}

// Hashes a canonical form of the request, then signs that hash together with the time and scope.
// The service repeats the calculation from what it receives, so each value given here must equal
// what is sent, byte for byte.
std::string sigv4_authorization(const SigV4Input& in) {
  // The map keeps the names sorted, as the canonical form demands, and gives both strings below
  // the same order. An extra header with the same lower-case name replaces the value set here.
  std::map<std::string, std::string> headers;
  headers["host"] = std::string(in.host);
  headers["x-amz-content-sha256"] = std::string(in.payload_hash);
  headers["x-amz-date"] = std::string(in.amz_date);
  if (!in.session_token.empty()) headers["x-amz-security-token"] = std::string(in.session_token);
  if (in.extra_headers)
    for (const auto& f : *in.extra_headers) headers[lower(f.name_string())] = trim_blanks(f.value());
  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += k;
  }
  // canonical_headers already ends in a newline, so the one in the format adds the blank line
  // required before the signed names. Without a token or extra headers those are
  // "host;x-amz-content-sha256;x-amz-date".
  std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.method, in.path, in.query, canonical_headers,
                                      signed_headers, in.payload_hash);
  std::string_view date = in.amz_date.substr(0, 8);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, in.region, in.service);
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", in.amz_date, scope, support::sha256_hex(canonical));
  // The signing key is derived in a chain: day, region, service, then the fixed terminator, each
  // HMAC keyed with the raw bytes of the previous one. The order must match that of the scope.
  std::string key = hmac_sha256(fmt::format("AWS4{}", in.secret_key), date);
  key = hmac_sha256(key, in.region);
  key = hmac_sha256(key, in.service);
  key = hmac_sha256(key, "aws4_request");
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", in.access_key, scope,
                     signed_headers, hex(hmac_sha256(key, to_sign)));
}

// Trailing slashes are removed so that joining a path gives no "//". The endpoint is not checked
// here; an unusable one shows up as a Config error from the first call.
S3::S3(std::shared_ptr<net::http::Client> client, S3Config config)
    : client_(std::move(client)), config_(std::move(config)) {
  if (config_.endpoint.empty()) config_.endpoint = fmt::format("https://s3.{}.amazonaws.com", config_.region);
  while (!config_.endpoint.empty() && config_.endpoint.back() == '/') config_.endpoint.pop_back();
}

// The one route to the service for every S3 operation: it builds the address, signs and sends. An
// answer with an error status is still returned as a value, for the caller to judge. key and query
// are views held across the suspension, so the caller must keep their strings alive until this
// finishes.
boost::asio::awaitable<Result<net::http::ClientResponse>> S3::call(std::string method, std::string_view key,
                                                                   std::string body, std::string_view query) {
  auto url = boost::urls::parse_uri(config_.endpoint);
  if (!url || url->encoded_host().empty())
    co_return std::unexpected(Error(ErrorCode::Config, fmt::format("invalid S3 endpoint \"{}\"", config_.endpoint)));
  std::string host(url->encoded_host_and_port());
  std::string base_path(url->encoded_path());
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  bool virtual_host = config_.addressing == Addressing::VirtualHost ||
                      (config_.addressing == Addressing::Auto && url->encoded_host().ends_with("amazonaws.com"));
  std::string path;
  // For bucket "b" and key "a/b.bin", virtual-host style gives host "b.s3.eu-west-1.amazonaws.com"
  // and path "/a/b.bin"; path style leaves the host alone and gives "/b/a/b.bin". An empty key
  // addresses the bucket itself: "/" or "/b".
  if (virtual_host) {
    host = config_.bucket + "." + host;
    path = base_path + "/" + uri_encode(key, true);
  } else {
    path = base_path + "/" + uri_encode(config_.bucket, false);
    if (!key.empty()) path += "/" + uri_encode(key, true);
  }
  // The hash has to be taken before the body is moved into the request further down.
  std::string payload_hash = support::sha256_hex(body);
  std::string date = amz_now();
  // This holds only views into the locals above, which therefore must stay unchanged until the
  // header has been computed.
  SigV4Input in{.method = method,
                .host = host,
                .path = path,
                .query = query,
                .payload_hash = payload_hash,
                .amz_date = date,
                .region = config_.region,
                .service = "s3",
                .access_key = config_.access_key,
                .secret_key = config_.secret_key,
                .session_token = config_.session_token};
  net::http::ClientRequest req;
  req.method = method;
  req.url = fmt::format("{}://{}{}{}{}", url->scheme(), host, path, query.empty() ? "" : "?", query);
  req.headers.set("host", host);
  req.headers.set("x-amz-date", date);
  req.headers.set("x-amz-content-sha256", payload_hash);
  // Sent under the same condition as sigv4_authorization signs it; the two must agree or the
  // signature will not match.
  if (!config_.session_token.empty()) req.headers.set("x-amz-security-token", config_.session_token);
  if (!config_.anonymous) req.headers.set("authorization", sigv4_authorization(in));
  req.body = std::move(body);
  auto res = co_await client_->send(std::move(req));
  if (!res) co_return std::unexpected(Error(ErrorCode::Transport, fmt::format("S3 {} failed", method), res.error()));
  co_return std::move(*res);
}

boost::asio::awaitable<Result<std::string>> S3::put_object(std::string key, std::string bytes) {
  auto res = co_await call("PUT", key, std::move(bytes));
  if (!res) co_return std::unexpected(res.error());
  if (res->status / 100 != 2) co_return std::unexpected(s3_service_error("PutObject", *res));
  co_return key;
}

boost::asio::awaitable<Result<std::optional<std::string>>> S3::get_object(std::string key) {
  auto res = co_await call("GET", key, {});
  if (!res) co_return std::unexpected(res.error());
  // Must come before the general status check, which would turn the missing key's 404 into a
  // Service error.
  if (s3_missing_key(*res)) co_return std::nullopt;
  if (res->status / 100 != 2) co_return std::unexpected(s3_service_error("GetObject", *res));
  co_return std::optional<std::string>(std::move(res->body));
}

boost::asio::awaitable<Result<void>> S3::delete_object(std::string key) {
  auto res = co_await call("DELETE", key, {});
  if (!res) co_return std::unexpected(res.error());
  if (res->status / 100 != 2) co_return std::unexpected(s3_service_error("DeleteObject", *res));
  co_return Result<void>{};
}

namespace {

// The five entities XML escapes; keys may hold any of them.
std::string xml_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [name, c] : entities) {
      if (s.substr(i, name.size()) == name) {
        out.push_back(c);
        // The loop's own ++i takes the last character. Output is not scanned again, so "&amp;lt;"
        // becomes "&lt;" and not "<".
        i += name.size() - 1;
        done = true;
        break;
      }
    }
    // An ampersand that starts none of the five is kept as it is, and the text after it is copied
    // unchanged.
    if (!done) out.push_back('&');
  }
  return out;
}

}  // namespace

// Follows the continuation token from page to page, with a bound on the number of requests. A
// failure on a later page discards the entries gathered so far and returns only the error.
boost::asio::awaitable<Result<std::vector<ObjectInfo>>> S3::list_objects(std::string prefix) {
  std::vector<ObjectInfo> out;
  std::string token;
  for (int page = 0; page < 100000; ++page) {
    // The canonical query: parameters sorted by name, names and values percent-encoded.
    std::string query;
    if (!token.empty()) query += "continuation-token=" + uri_encode(token, false) + "&";
    // The same string is signed and sent. Slashes are encoded too, so the prefix "a/b" is written
    // "a%2Fb".
    query += "list-type=2&prefix=" + uri_encode(prefix, false);
    auto res = co_await call("GET", "", {}, query);
    if (!res) co_return std::unexpected(res.error());
    if (res->status / 100 != 2) co_return std::unexpected(s3_service_error("ListObjectsV2", *res));
    std::string_view body = res->body;
    for (std::size_t pos = 0;;) {
      auto a = body.find("<Contents>", pos);
      if (a == std::string_view::npos) break;
      auto b = body.find("</Contents>", a);
      if (b == std::string_view::npos) break;
      // Cutting out one entry first keeps the lookups of Key and Size from reaching into a
      // neighbouring one.
      std::string_view entry = body.substr(a, b - a);
      ObjectInfo info{xml_unescape(xml_value(entry, "Key")), 0};
      std::string size = xml_value(entry, "Size");
      info.size = size.empty() ? 0 : std::strtoull(size.c_str(), nullptr, 10);
      out.push_back(std::move(info));
      pos = b;
    }
    if (xml_value(body, "IsTruncated") != "true") break;
    // The token is unescaped from XML here and percent-encoded when the next query is built.
    token = xml_unescape(xml_value(body, "NextContinuationToken"));
    if (token.empty()) break;
  }
  co_return out;
}

boost::asio::awaitable<Result<void>> S3::create_bucket() {
  auto res = co_await call("PUT", "", {});
  if (!res) co_return std::unexpected(res.error());
  // Repeating the call on a bucket this account already owns counts as success; a name taken by
  // someone else has a different code and stays an error.
  if (res->status / 100 != 2 && xml_value(res->body, "Code") != "BucketAlreadyOwnedByYou")
    co_return std::unexpected(s3_service_error("CreateBucket", *res));
  co_return Result<void>{};
}

}  // namespace objstore
