// Azure Blob storage over HTTP with Shared Key authorisation.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "objstore/objstore.h"
#include "text.h"

namespace objstore {

namespace {

using detail::lower;
using detail::xml_value;

// Sent as x-ms-version with each request, so it is signed with the other x-ms- headers. It also
// fixes the string-to-sign rules that call() follows, such as the empty length for an empty body.
constexpr std::string_view kVersion = "2021-08-06";

// Day and month names come from fixed tables, not strftime, so the process locale cannot change a
// date the service has to parse. gmtime_r gives UTC and fills a local struct, so concurrent
// requests share no buffer.
std::string rfc1123_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// The header is tried first because an answer to HEAD carries no body to search for a code. With
// neither present the message ends at the status, as in "Put Blob: the service answered 500".
Error azure_service_error(std::string_view what, const net::http::ClientResponse& res) {
  std::string code(res.headers["x-ms-error-code"]);
  if (code.empty()) code = xml_value(res.body, "Code");
  return Error(ErrorCode::Service,
               fmt::format("{}: the service answered {}{}{}", what, res.status, code.empty() ? "" : " ", code));
}

AzureBlob::AzureBlob(std::shared_ptr<net::http::Client> client, AzureConfig config)
    : client_(std::move(client)), config_(std::move(config)) {
  if (config_.endpoint.empty()) config_.endpoint = fmt::format("https://{}.blob.core.windows.net", config_.account);
  while (!config_.endpoint.empty() && config_.endpoint.back() == '/') config_.endpoint.pop_back();
  // A constructor cannot return a Result, so a key that does not decode is kept as an empty
  // string, which call() turns into a Config error on each operation.
  key_ = base64_decode(config_.access_key).value_or(std::string());
  // With a zero step, the first range end in get_blob would be 0 - 1, which wraps round to the
  // largest 64-bit value.
  if (config_.chunk_bytes == 0) config_.chunk_bytes = 4 * 1024 * 1024;
}

// Builds, signs and sends one request for the public operations. Only a bad configuration or a
// failed transfer is an error here; an answer with any status is returned as a value, and the
// caller decides what 404 or 409 means. `name` is a view, so the caller's string must live until
// the call has been awaited.
boost::asio::awaitable<Result<net::http::ClientResponse>> AzureBlob::call(std::string method, std::string_view name,
                                                                          std::string query, net::http::Fields headers,
                                                                          std::string body) {
  auto url = boost::urls::parse_uri(config_.endpoint);
  if (!url || url->encoded_host().empty())
    co_return std::unexpected(
        Error(ErrorCode::Config, fmt::format("invalid Azure blob endpoint \"{}\"", config_.endpoint)));
  if (key_.empty())
    co_return std::unexpected(Error(ErrorCode::Config, "the Azure access key is not valid base64"));
  // An emulator endpoint has the account in its path: ending in "/devstoreaccount1", with
  // container "c" and blob "a/b", it gives "/devstoreaccount1/c/a/b". The signed resource puts the
  // account in front once more.
  std::string base_path(url->encoded_path());
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  std::string path = base_path + "/" + uri_encode(config_.container, false);
  if (!name.empty()) path += "/" + uri_encode(name, true);

  // Both headers must be set before the x-ms- headers are gathered below, or they would be sent
  // unsigned.
  headers.set("x-ms-date", rfc1123_now());
  headers.set("x-ms-version", kVersion);
  auto h = [&](std::string_view n) { return std::string(headers[n]); };
  // An empty body is signed as an empty string, not "0".
  std::string content_length = body.empty() ? "" : std::to_string(body.size());
  // Canonicalised x-ms- headers, sorted by lower-case name.
  std::map<std::string, std::string> ms;
  for (const auto& f : headers) {
    auto n = lower(f.name_string());
    if (n.starts_with("x-ms-")) ms[n] = std::string(f.value());
  }
  std::string canonical_headers;
  for (const auto& [k, v] : ms) canonical_headers += k + ":" + v + "\n";
  // Canonicalised resource: /account/path plus sorted query parameters, one per line.
  std::string resource = "/" + config_.account + path;
  // "restype=container" becomes the line "restype:container". Values are signed as written,
  // without percent-decoding.
  std::map<std::string, std::string> params;
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    params[lower(part.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  for (const auto& [k, v] : params) resource += "\n" + k + ":" + v;
  // The order is fixed and an absent header still takes up its line. The Date line stays empty
  // because x-ms-date stands in for it. No newline separates the last two parts, since each
  // canonical header already ends with one.
  std::string to_sign = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}{}", method,
                                    h("content-encoding"), h("content-language"), content_length, h("content-md5"),
                                    h("content-type"), "", h("if-modified-since"), h("if-match"), h("if-none-match"),
                                    h("if-unmodified-since"), h("range"), canonical_headers, resource);
  headers.set("authorization",
              fmt::format("SharedKey {}:{}", config_.account, base64_encode(hmac_sha256(key_, to_sign))));

  net::http::ClientRequest req;
  req.method = method;
  // Uses the same encoded path that was signed; encoding it differently here would break the
  // signature.
  req.url = fmt::format("{}://{}{}{}{}", url->scheme(), url->encoded_host_and_port(), path, query.empty() ? "" : "?",
                        query);
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto res = co_await client_->send(std::move(req));
  if (!res)
    co_return std::unexpected(Error(ErrorCode::Transport, fmt::format("Azure blob {} failed", method), res.error()));
  co_return std::move(*res);
}

boost::asio::awaitable<Result<std::string>> AzureBlob::put_blob(std::string name, std::string bytes,
                                                               std::string content_type) {
  net::http::Fields headers;
  headers.set("x-ms-blob-type", "BlockBlob");
  headers.set("content-type", content_type);
  auto res = co_await call("PUT", name, {}, std::move(headers), std::move(bytes));
  if (!res) co_return std::unexpected(res.error());
  if (res->status / 100 != 2) co_return std::unexpected(azure_service_error("Put Blob", *res));
  co_return name;
}

// Any 404 counts as absent, whatever its error code, so a missing container also gives
// std::nullopt.
boost::asio::awaitable<Result<std::optional<BlobProperties>>> AzureBlob::properties(std::string name) {
  auto res = co_await call("HEAD", name, {}, {}, {});
  if (!res) co_return std::unexpected(res.error());
  if (res->status == 404) co_return std::nullopt;
  if (res->status / 100 != 2) co_return std::unexpected(azure_service_error("Get Blob Properties", *res));
  BlobProperties p;
  auto len = res->headers["content-length"];
  std::from_chars(len.data(), len.data() + len.size(), p.size);
  p.content_type = std::string(res->headers["content-type"]);
  p.etag = std::string(res->headers["etag"]);
  co_return std::optional<BlobProperties>(std::move(p));
}

// The size read first drives the loop, so an empty blob returns an empty string without a GET. A
// blob deleted after that read is a Service error, not std::nullopt.
boost::asio::awaitable<Result<std::optional<std::string>>> AzureBlob::get_blob(std::string name) {
  auto props = co_await properties(name);
  if (!props) co_return std::unexpected(props.error());
  if (!*props) co_return std::nullopt;
  std::string out;
  out.reserve((*props)->size);
  // Consecutive ranges, each pinned to the version whose properties were read.
  for (std::uint64_t at = 0; at < (*props)->size;) {
    // Range ends are inclusive. 10485760 bytes in chunks of 4194304 are read as 0-4194303,
    // 4194304-8388607 and 8388608-10485759.
    std::uint64_t end = std::min((*props)->size, at + config_.chunk_bytes) - 1;
    net::http::Fields headers;
    headers.set("x-ms-range", fmt::format("bytes={}-{}", at, end));
    // If the blob is overwritten between ranges, the service refuses the next one, so the result
    // never mixes two versions.
    if (!(*props)->etag.empty()) headers.set("if-match", (*props)->etag);
    auto res = co_await call("GET", name, {}, std::move(headers), {});
    if (!res) co_return std::unexpected(res.error());
    if (res->status / 100 != 2) co_return std::unexpected(azure_service_error("Get Blob", *res));
    // An empty body would leave `at` where it is and repeat the same request for ever.
    if (res->body.empty())
      co_return std::unexpected(Error(ErrorCode::Service, "Get Blob: the service answered an empty range"));
    // Advances by what arrived, not by what was asked for, so a short answer is continued from its
    // end.
    at += res->body.size();
    out += res->body;
  }
  co_return std::optional<std::string>(std::move(out));
}

boost::asio::awaitable<Result<void>> AzureBlob::delete_blob(std::string name) {
  auto res = co_await call("DELETE", name, {}, {}, {});
  if (!res) co_return std::unexpected(res.error());
  if (res->status / 100 != 2) co_return std::unexpected(azure_service_error("Delete Blob", *res));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AzureBlob::create_container() {
  // The empty name keeps the path at the container itself.
  auto res = co_await call("PUT", "", "restype=container", {}, {});
  if (!res) co_return std::unexpected(res.error());
  // 409 is what an existing container answers, so repeating the call succeeds.
  if (res->status / 100 != 2 && res->status != 409) co_return std::unexpected(azure_service_error("Create Container", *res));
  co_return Result<void>{};
}

}  // namespace objstore
