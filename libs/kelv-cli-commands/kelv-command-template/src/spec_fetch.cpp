/*
 * Downloads a document with one HTTP GET and returns its body with the content type the server
 * named, or the client's error text.
 */
#include <chrono>

#include "internal.h"
#include "net/client.h"

namespace kelv::tpl {

std::expected<FetchedSpecification, std::string> fetch_specification(const std::string& url) {
  using namespace std::chrono_literals;
  net::http::ClientOptions options;
  options.timeouts.connect = 30s;
  options.user_agent = "kelv-cli";
  // TLS is verified (the client's default); the whole fetch gets 120 seconds and 64 MiB.
  net::http::ClientRequest request{.method = "GET", .url = url};
  request.deadline = 120s;
  // 64 shifted left by 20 bits is 67108864 bytes.
  request.max_body_bytes = 64ull << 20;
  auto response = net::http::fetch(std::move(request), options);
  if (!response) return std::unexpected(response.error().display());
  FetchedSpecification out{.body = std::move(response->body)};
  // A response without this header still succeeds; content_type then keeps its initial value.
  if (auto it = response->headers.find(boost::beast::http::field::content_type); it != response->headers.end())
    out.content_type = std::string(it->value());
  return out;
}

}  // namespace kelv::tpl
