// The default sender of outgoing wasi:http requests: performs an admitted request with the
// runtime's HTTP client and maps the client's failures onto wasi:http error codes.
//
//   auto hook = kelv::wasi_http::outgoing_hook(guard, kelv::wasi_http::default_sender());
//   data.merge(wasm::component::http_host_data({.outgoing = hook}));
//
// The sender blocks the calling thread until the response body has arrived (the engine's
// outgoing hook gives no way to park the guest); each request runs on its own short event loop.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "kelv-wasi-http/guard.h"
#include "net/client.h"
#include "net/error.h"
#include "wasm/component/http.h"

namespace kelv::wasi_http {

using SendResult = std::expected<wasm::component::HttpResponse, wasm::component::HttpErrorCode>;
using Sender = std::function<SendResult(const wasm::component::OutgoingRequest&)>;

// The wasi:http error-code cases the sender reports besides those the engine names.
inline constexpr auto kDnsTimeout = static_cast<wasm::component::HttpErrorCase>(0);
inline constexpr auto kDestinationUnavailable = static_cast<wasm::component::HttpErrorCase>(3);
inline constexpr auto kConnectionTerminated = static_cast<wasm::component::HttpErrorCase>(7);
inline constexpr auto kTlsProtocolError = static_cast<wasm::component::HttpErrorCase>(12);
inline constexpr auto kHttpResponseIncomplete = static_cast<wasm::component::HttpErrorCase>(25);
inline constexpr auto kHttpResponseTimeout = static_cast<wasm::component::HttpErrorCase>(33);

// The client request for a guest's request: its URL, method, headers (framing and "host" are
// the client's own), body and the request-options time-outs over `defaults`.
net::http::ClientRequest client_request(const wasm::component::OutgoingRequest& request,
                                        const net::http::Timeouts& defaults);

// The wasi:http error code for a failure of the client.
wasm::component::HttpErrorCode error_code(const net::Error& error);

// A sender over the blocking client with `options` (time-outs there are the defaults a request's
// options override).
Sender default_sender(net::http::ClientOptions options = {});

// The complete outgoing hook: the allow-list first (a refused request gets HTTP-request-denied
// and is never sent), then `send`.
Sender outgoing_hook(std::shared_ptr<const OutgoingHttpGuard> guard, Sender send);

}  // namespace kelv::wasi_http
