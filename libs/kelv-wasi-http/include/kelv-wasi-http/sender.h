// The default sender of outgoing wasi:http requests: performs an admitted request with the
// runtime's HTTP client and maps the client's failures onto wasi:http error codes.
//
//   auto hook = kelv::wasi_http::outgoing_hook(guard, kelv::wasi_http::default_sender());
//   data.merge(wasm::component::http_host_data({.outgoing = hook}));
//   // streamed bodies too:
//   //   {.outgoing = hook, .outgoing_stream = outgoing_stream_hook(guard, default_stream_sender(ex, client))}
//
// The whole-body sender parks the guest's execution while the request runs on the client's event
// loop and wakes it when the response (or the failure) is there, so no worker thread waits for
// the network. Called where the guest cannot be parked (no running execution), it waits instead.
// The stream sender answers at the response head and lets the body stream to the guest.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kelv-wasi-http/guard.h"
#include "net/body_pipe.h"
#include "net/client.h"
#include "net/error.h"
#include "wasm/component/http.h"

namespace kelv::wasi_http {

using SendResult = std::expected<wasm::component::HttpResponse, wasm::component::HttpErrorCode>;
using Sender = std::function<SendResult(wasm::component::CallContext&, const wasm::component::OutgoingRequest&)>;

// Former names of error-code cases, kept for callers written against them.
inline constexpr auto kDnsTimeout = wasm::component::HttpErrorCase::DnsTimeout;
inline constexpr auto kDestinationUnavailable = wasm::component::HttpErrorCase::DestinationUnavailable;
inline constexpr auto kConnectionTerminated = wasm::component::HttpErrorCase::ConnectionTerminated;
inline constexpr auto kTlsProtocolError = wasm::component::HttpErrorCase::TlsProtocolError;
inline constexpr auto kHttpResponseIncomplete = wasm::component::HttpErrorCase::HttpResponseIncomplete;
inline constexpr auto kHttpResponseTimeout = wasm::component::HttpErrorCase::HttpResponseTimeout;

// The client request for a guest's request: its URL, method, headers (framing and "host" are
// the client's own), body and the request-options time-outs over `defaults`.
net::http::ClientRequest client_request(const wasm::component::OutgoingRequest& request,
                                        const net::http::Timeouts& defaults);

// The wasi:http error code for a failure of the client (DNS-error and TLS-alert-received with
// their payloads where the failure names them).
wasm::component::HttpErrorCode error_code(const net::Error& error);

// The TLS alert a message of the TLS library names ("... tlsv1 alert unknown ca ..."): its id
// and description, or nothing.
struct TlsAlert {
  std::uint8_t id = 0;
  std::string_view description;
};
std::optional<TlsAlert> tls_alert_in(std::string_view text);

// A sender over `client`, whose exchanges run on `executor` (time-outs of `defaults` unless the
// guest's request options override them).
Sender default_sender(boost::asio::any_io_executor executor, std::shared_ptr<net::http::Client> client,
                      net::http::Timeouts defaults = {});
// A sender over a client of its own with `options`, on one process-wide I/O thread started on
// first use.
Sender default_sender(net::http::ClientOptions options = {});

// The complete outgoing hook: the allow-list first (a refused request gets HTTP-request-denied
// and is never sent), then `send`.
Sender outgoing_hook(std::shared_ptr<const OutgoingHttpGuard> guard, Sender send);

// Every request the guest hands to `handle` starts at once. A body the guest still writes streams
// through a `net::http::BodyPipe` of `capacity` bytes (the guest's writes wait while the peer has
// not taken enough; a peer that stops reading fails the request after the write time-out); its
// trailers follow it. The future resolves at the response head; the body then streams to the
// guest through a `net::http::ResponsePipe` of `capacity` bytes (the client stops reading while
// it is full), and the response's trailers reach the guest at its end. The guest letting go of
// the future before the head, or of the body before its end, cancels the request. `executor`
// runs the exchange and the pipes' waits: it must be the client's own single-threaded loop.
using StreamSender = wasm::component::OutgoingStreamHook;
StreamSender default_stream_sender(boost::asio::any_io_executor executor, std::shared_ptr<net::http::Client> client,
                                   net::http::Timeouts defaults = {},
                                   std::size_t capacity = net::http::BodyPipe::kDefaultCapacity);
// The same over the process-wide I/O thread of `default_sender(options)` (its shared client
// when `options` are the defaults).
StreamSender default_stream_sender(net::http::ClientOptions options = {});
// The allow-list first (a refused request is never started), then `start`.
StreamSender outgoing_stream_hook(std::shared_ptr<const OutgoingHttpGuard> guard, StreamSender start);

}  // namespace kelv::wasi_http
