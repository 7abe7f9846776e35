// wasi:http 0.2.x for components: fields (validated), requests, responses, bodies as wasi:io
// streams, trailers and error codes; the host drives `incoming-handler` with a request and
// collects the response, and sends the guest's outgoing requests through a hook that may refuse
// them (the guest then gets the error code HTTP-request-denied).
//
//   add_wasi(linker); add_wasi_http(linker);
//   auto data = wasi_host_data(cfg);
//   data.merge(http_host_data(HttpConfig{.outgoing = my_hook}));
//   auto inst = (*pre)->instantiate(store, data);
//   auto resp = handle_http(**inst, request);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wasm/component/runtime.h"

namespace wasm::component {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string scheme = "http";  // "http", "https" or another scheme
  std::string authority;        // host[:port]
  std::string path_with_query = "/";
  HttpHeaders headers;
  std::vector<std::uint8_t> body;
};

struct HttpResponse {
  std::uint16_t status = 200;
  HttpHeaders headers;
  std::vector<std::uint8_t> body;
  HttpHeaders trailers;
};

// The cases of wasi:http's error-code used by the host (case indices of the variant).
enum class HttpErrorCase : std::uint32_t {
  DestinationNotFound = 2,
  ConnectionRefused = 6,
  ConnectionTimeout = 8,
  HttpRequestDenied = 15,
  HttpRequestUriInvalid = 19,
  HttpProtocolError = 35,
  InternalError = 38,
};
struct HttpErrorCode {
  HttpErrorCase code = HttpErrorCase::InternalError;
  std::string message;  // InternalError only
};

struct OutgoingRequest {
  HttpRequest request;
  std::string url;  // scheme "://" authority path-with-query
  std::optional<std::uint64_t> connect_timeout_ns, first_byte_timeout_ns, between_bytes_timeout_ns;
};

// Decides and performs an outgoing request. Without a hook every request is refused with
// HTTP-request-denied.
using OutgoingHook = std::function<std::expected<HttpResponse, HttpErrorCode>(const OutgoingRequest&)>;

struct HttpConfig {
  OutgoingHook outgoing;
};

inline constexpr const char* kHttpKey = "wasi:http";

void add_wasi_http(Linker& linker);
InstancePre::HostData http_host_data(HttpConfig config);

// How a request to the guest's incoming-handler ended.
struct HttpOutcome {
  enum class Kind : std::uint8_t { Response, ErrorCode, NoResponse, Trap, OutOfFuel, Interrupted, NoHandler } kind =
      Kind::Response;
  HttpResponse response;  // Response
  std::string error;      // ErrorCode: the guest's error-code case; others: a message
  wasm::Trap trap;
};

// Calls `handle` of the instance's wasi:http/incoming-handler@0.2.x export with `request`.
HttpOutcome handle_http(ComponentInstance& instance, const HttpRequest& request);

}  // namespace wasm::component
