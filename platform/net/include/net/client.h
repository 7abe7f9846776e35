// The HTTP client: HTTP/1.1 over plain TCP (or HTTP/2 with prior knowledge when asked), HTTP/1.1
// or HTTP/2 (chosen by ALPN) over TLS (verified against the system's CA store, optionally plus a
// CA file), with connect, first-byte, between-bytes and write time-outs, request and response
// bodies streamed in both directions, cancellation and connection reuse.
//
//   auto client = net::http::Client::create(pool.executor(), {}).value();
//   auto res = co_await client->send({.method = "GET", .url = "https://example.org/"});
//
// A streamed upload takes its body from a producer (`ClientRequest::body_source`), asked for the
// next piece only once the peer has taken the previous one; `net/body_pipe.h` turns a writer on
// another thread (or a parked guest) into such a producer. Trailers follow a streamed body
// (`body_trailers`): an HTTP/2 trailing HEADERS frame, or the trailer section of a chunked
// HTTP/1.1 body (a body of known length has none: they are dropped).
//
// A streamed download hands the response over in two steps: `on_head` as soon as the status and
// headers are there, then the body to an asynchronous sink (`body_sink`) that the client waits
// for before it reads on (back-pressure: HTTP/1.1 stops reading the socket, HTTP/2 keeps the
// stream's window closed); `net/response_pipe.h` is such a sink for a reader on another thread
// (or a parked guest). Trailers that arrive (HTTP/2 trailing HEADERS, the chunked HTTP/1.1
// trailer section) are in `ClientResponse::trailers`.
//
// For tools without an event loop there is the blocking `fetch()`.
//
// Thread-safe: one Client may serve any number of concurrent requests; each request uses one
// connection at a time, and idle connections are kept per scheme, host and port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/cancel.h"
#include "net/error.h"
#include "net/http.h"

namespace net::http {

struct Timeouts {
  std::chrono::milliseconds connect{10'000};        // name resolution, TCP connect and TLS handshake
  std::chrono::milliseconds first_byte{30'000};     // from sending the request to the response header
  std::chrono::milliseconds between_bytes{30'000};  // the longest pause while the body arrives
  // The longest the peer may leave a write of the request waiting (it does not read). Waiting
  // for the caller's body producer is not timed: the caller cancels when it gives up.
  std::chrono::milliseconds write{30'000};
};

// Pulls the next piece of a streamed request body: a piece (empty ones are skipped), std::nullopt
// at its end, or the producer's failure. Called on the connection's executor, one call at a time,
// and never again after the end or a failure. A request that ends early (cancelled, timed out,
// answered) asks a call still running to stop through Asio's cancellation; a producer that
// ignores it is left to finish on its own, and its piece is dropped.
using RequestBodySource = std::function<asio::awaitable<Result<std::optional<std::string>>>()>;

// Takes the next piece of a streamed response body. The client reads nothing more from the peer
// until the awaitable completes, and that wait is not timed (the between-bytes time-out is the
// peer's, not the taker's). Answering false stops the download: the request ends as answered,
// the connection is not reused (HTTP/2: the stream is reset). Called on the connection's strand,
// one call at a time; a sink must answer once its taker has gone.
using ResponseBodySink = std::function<asio::awaitable<bool>(std::string piece)>;

struct ClientResponse;

struct ClientOptions {
  Timeouts timeouts;
  std::string ca_file;       // extra trusted certificates (PEM), besides the system store
  bool verify_peer = true;   // off only for tests against self-signed peers without a CA file
  std::size_t max_idle_per_host = 16;
  std::uint64_t max_body_bytes = 1ull << 32;  // collected response bodies, and bodies given to a body_sink
  std::string user_agent;    // sent when the request has none; empty: no header
  bool http2 = true;         // offer HTTP/2 by ALPN on TLS connections; one connection per host then
  // Speak HTTP/2 on plain http:// connections from the first byte (h2c with prior knowledge; the
  // server must know HTTP/2 is coming). Off: HTTP/1.1 there.
  bool h2c = false;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Fields headers;
  std::string body;
  std::optional<Timeouts> timeouts;  // overrides the client's
  // The longest the whole request may take, from resolving the name to the last byte of the
  // answer; past it the request ends with Timeout. None: only the step time-outs apply.
  std::optional<std::chrono::milliseconds> deadline;
  // The response body limit of this request (collected bodies and bodies given to a body_sink);
  // none: the client's `max_body_bytes`.
  std::optional<std::uint64_t> max_body_bytes;
  // When set, the response body is handed over piece by piece as it arrives instead of being
  // collected; returning false stops the download (the connection is then not reused).
  std::function<bool(std::string_view)> on_body;
  // When set, the request body comes from here instead of `body`, each piece sent before the
  // next is asked for (back-pressure: a peer that does not read pauses the producer, and after
  // `Timeouts::write` fails the request with Timeout). A producer failure fails the request with
  // BodySource (its message kept) and the request is aborted: HTTP/1.1 closes the connection,
  // HTTP/2 resets the stream. The first-byte time-out runs from the end of the body.
  RequestBodySource body_source;
  // With `body_source`: the body's length, sent as Content-Length (a producer that gives more or
  // fewer bytes fails the request with BodySource). Unknown: HTTP/1.1 sends the body chunked,
  // HTTP/2 sends no content-length.
  std::optional<std::uint64_t> body_length;
  // With `body_source`: asked once the producer has said its end; the fields it gives are sent as
  // trailers (HTTP/2 always; HTTP/1.1 only when the body is chunked, i.e. `body_length` unset).
  // Fields that frame the message (content-length, transfer-encoding, host, ...) or hold line
  // breaks are not sent.
  std::function<Fields()> body_trailers;
  // When set, called once with the final response's status, version and headers (its body
  // empty) as soon as they are there, before any of the body is read.
  std::function<void(const ClientResponse& head)> on_head;
  // When set, the response body goes here piece by piece instead of being collected (see
  // ResponseBodySink); a body over `ClientOptions::max_body_bytes` fails the request with TooLarge.
  // Takes precedence over `on_body`.
  ResponseBodySink body_sink;
  // Cancelling the token ends the request at once with Cancelled, whatever stage it is in (its
  // connection is closed, or its HTTP/2 stream reset; other requests are not disturbed).
  std::optional<CancelToken> cancel;
};

struct ClientResponse {
  unsigned status = 0;
  unsigned version = 11;
  Fields headers;
  std::string body;  // empty when the request had on_body or body_sink
  Fields trailers;   // the response's trailers, when the peer sent any
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails when the CA file cannot be read.
  static Result<std::shared_ptr<Client>> create(asio::any_io_executor executor, ClientOptions options = {});
  ~Client();

  asio::awaitable<Result<ClientResponse>> send(ClientRequest request);

  std::size_t idle_connections() const;
  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Blocking form for tools: runs one request on a private event loop.
Result<ClientResponse> fetch(ClientRequest request, ClientOptions options = {});

}  // namespace net::http
