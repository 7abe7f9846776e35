// Protocol-neutral HTTP request and response types shared by the server and the client.
//
// Header fields are Beast's `fields` (case-insensitive lookup, insertion order kept) for both
// HTTP/1.1 and HTTP/2, so a handler never needs to know which protocol carried a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "net/error.h"

namespace net::http {

namespace asio = boost::asio;
using Fields = boost::beast::http::fields;
using Endpoint = asio::ip::tcp::endpoint;

enum class Protocol : std::uint8_t { Http1, Http2 };

// What the server knows about one accepted connection; shared by every request on it.
struct ConnectionContext {
  std::uint64_t id = 0;
  Endpoint peer;
  Endpoint local;
  Protocol protocol = Protocol::Http1;
  // Bytes written to the client so far (one relaxed addition per completed write).
  std::atomic<std::uint64_t> bytes_written{0};
  // Free for the handler: set in Handler::on_connection, dropped with the connection.
  std::shared_ptr<void> user_data;
};

// Pulls the next piece of a streamed body: a chunk, or std::nullopt at the end. An empty chunk
// is allowed and skipped. Throwing ends the stream (HTTP/1.1: connection closed; HTTP/2: reset).
using BodySource = std::function<asio::awaitable<std::optional<std::string>>()>;

// A request body read as it arrives, for handlers that asked for it (Handler::streams_body).
// The server reads from the client only when the handler asks for more, so a slow handler slows
// the upload instead of filling memory: over HTTP/1.1 the socket is simply not read, over
// HTTP/2 the stream's flow-control window is opened by what the handler has consumed.
// Read it from the handler or from its response body source, on any executor, one read at a
// time; once the response has been sent, reads fail with Closed (a read must not be left running
// past the response).
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The next piece of the body (at most `max` bytes), or std::nullopt at its end. Fails with
  // TooLarge past the server's body limit, Timeout when the client pauses longer than the idle
  // time-out, Closed when the client leaves or resets the stream, Protocol on a malformed body.
  // After a failure every further read fails the same way.
  virtual asio::awaitable<Result<std::optional<std::string>>> read(std::size_t max = 64 * 1024) = 0;
  // The rest of the body in one string (still within the body limit).
  asio::awaitable<Result<std::string>> read_all();
  // The declared Content-Length, when the client gave one.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // True when the request was known to have no body bytes at all (none declared, or a length of
  // zero) before the handler began: the first read gives the end. False says nothing.
  virtual bool known_empty() const { return false; }
  // Bytes received from the client but not yet handed to the handler (memory held for it).
  virtual std::size_t buffered() const = 0;
  // Ends a read in progress, and every later one, with Closed: for a reader that stops before
  // the body's end and must not leave a read running past the response. Safe from any thread.
  virtual void cancel() = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // origin form: path and query
  std::string host;    // the Host header (HTTP/1.1) or :authority (HTTP/2)
  std::string scheme;  // "http" (":scheme" of HTTP/2 when given)
  unsigned version = 11;  // 10, 11 or 20
  Fields headers;
  std::string body;  // the whole request body, at most the server's body limit
  // Set instead of `body` when the handler asked to stream it (Handler::streams_body).
  std::shared_ptr<RequestBody> body_stream;
  std::shared_ptr<ConnectionContext> connection;

  const Endpoint& peer() const { return connection->peer; }
  std::string_view path() const;   // target without the query
  std::string_view query() const;  // after '?', or empty
};

// Told how many bytes the server wrote to the connection for one answer: under HTTP/1.1 the
// status line, the header fields, the body with its chunk framing and the trailers; under HTTP/2
// every frame of the answer's stream (HEADERS, DATA, trailing HEADERS, RST_STREAM) with its
// 9-byte frame header. `sent` is called once, when the answer has ended (written, or cut short by
// the connection or the stream ending: then with what had been written), on the connection's
// executor; it must not block.
class SentBytes {
 public:
  virtual ~SentBytes() = default;
  virtual void sent(std::uint64_t bytes) noexcept = 0;
};

struct Response {
  unsigned status = 200;
  Fields headers;
  std::string body;
  // When set, the body comes from here instead of `body`: chunked transfer under HTTP/1.1 (or,
  // when the handler set a Content-Length, exactly that many bytes; a body of another length ends
  // the connection), DATA frames under HTTP/2, each chunk sent as it arrives.
  BodySource stream;
  // When set, asked once the body has ended; its fields follow the body as trailers: HTTP/2 as
  // a trailing HEADERS frame (when there is a body), HTTP/1.1 in the last chunk of a streamed
  // body (a body of known length carries none). Fields `trailer_allowed` refuses are not sent.
  std::function<Fields()> trailers;
  // The handler gives no answer: HTTP/1.1 closes the connection without one, HTTP/2 resets only
  // this stream (INTERNAL_ERROR). Everything else in the response is ignored.
  bool abort = false;
  // When set, told the bytes written for this answer (see SentBytes); not for an aborted answer.
  std::shared_ptr<SentBytes> on_sent;

  static Response text(unsigned status, std::string body, std::string_view content_type = "text/plain");
};

// The request service of a server. One instance serves every connection concurrently: handle()
// runs on the connection's strand, so requests of one HTTP/2 connection interleave at suspension
// points but never run in parallel; requests of different connections do.
// Whether a field may travel as a trailer: not one that frames or routes the message
// (content-length, transfer-encoding, host, connection, te, trailer, ...), no pseudo-header, no
// line breaks that could forge more of the message.
bool trailer_allowed(std::string_view name, std::string_view value);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted at most once per
// second per thread. Every response the server sends carries it as `Date` unless the handler set
// one.
std::string_view current_http_date();

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<Response> handle(Request& request) = 0;
  // Asked once the request header is complete (the body not yet read): true hands the body to
  // handle() as `Request::body_stream`, read as it arrives; false (the default) collects the
  // whole body into `Request::body` first.
  virtual bool streams_body(const Request& /*head*/) const { return false; }
  // Asked once the request header is complete, before any size refusal: the most body bytes
  // this request may carry, std::nullopt for the server's `max_body_bytes`. A handler that
  // bounds a streamed body itself, and answers its own refusal, returns UINT64_MAX.
  virtual std::optional<std::uint64_t> body_limit(const Request& /*head*/) const { return std::nullopt; }
  // Called once per accepted connection before its first request, and when it ends.
  virtual void on_connection(ConnectionContext&) {}
  virtual void on_connection_closed(ConnectionContext&) {}
};

}  // namespace net::http
