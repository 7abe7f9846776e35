// wasi:http 0.2.x for components: fields (validated), requests, responses, bodies as wasi:io
// streams, trailers and error codes; the host drives `incoming-handler` with a request and
// collects the response, and sends the guest's outgoing requests through a hook that may refuse
// them (the guest then gets the error code HTTP-request-denied).
//
//   add_wasi(linker); add_wasi_http(linker);
//   auto data = wasi_host_data(cfg);
//   data.merge(http_host_data(HttpConfig{.outgoing = my_hook}));
//   auto inst = (*pre)->instantiate(store, data);
//   auto resp = handle_http(**inst, std::move(request));   // or start_http for a parkable call
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wasm/component/runtime.h"

namespace wasm::component {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class IncomingBodySource;

struct HttpRequest {
  std::string method = "GET";
  std::string scheme = "http";  // "http", "https" or another scheme
  std::string authority;        // host[:port]
  std::string path_with_query = "/";
  HttpHeaders headers;
  std::vector<std::uint8_t> body;
  HttpHeaders trailers;  // delivered to the guest through incoming-body.finish
  // Set by a transport that hands the request over at its head: the body (and then the
  // trailers) arrive from here instead of `body` and `trailers`, as the guest reads.
  std::shared_ptr<IncomingBodySource> body_stream;
};

struct HttpResponse {
  std::uint16_t status = 200;
  HttpHeaders headers;
  std::vector<std::uint8_t> body;
  HttpHeaders trailers;
  // Set by a transport that answers at the response head: the body (and then the trailers)
  // arrive from here instead of `body` and `trailers`.
  std::shared_ptr<IncomingBodySource> body_stream;
};

// The cases of wasi:http's error-code, in the order of the variant (the value is the case index).
enum class HttpErrorCase : std::uint32_t {
  DnsTimeout, DnsError, DestinationNotFound, DestinationUnavailable, DestinationIpProhibited,
  DestinationIpUnroutable, ConnectionRefused, ConnectionTerminated, ConnectionTimeout, ConnectionReadTimeout,
  ConnectionWriteTimeout, ConnectionLimitReached, TlsProtocolError, TlsCertificateError, TlsAlertReceived,
  HttpRequestDenied, HttpRequestLengthRequired, HttpRequestBodySize, HttpRequestMethodInvalid,
  HttpRequestUriInvalid, HttpRequestUriTooLong, HttpRequestHeaderSectionSize, HttpRequestHeaderSize,
  HttpRequestTrailerSectionSize, HttpRequestTrailerSize, HttpResponseIncomplete, HttpResponseHeaderSectionSize,
  HttpResponseHeaderSize, HttpResponseBodySize, HttpResponseTrailerSectionSize, HttpResponseTrailerSize,
  HttpResponseTransferCoding, HttpResponseContentCoding, HttpResponseTimeout, HttpUpgradeFailed,
  HttpProtocolError, LoopDetected, ConfigurationError, InternalError,
};
// An error-code with its payload. Which fields a case uses (an empty text or an absent number is
// the payload's `none`):
//   DNS-error: `text` the rcode, `number` the info-code (u16)
//   TLS-alert-received: `number` the alert id (u8), `text` the alert message
//   the size cases: `number` the size; those with a field-size payload: `text` the field name
//   transfer-/content-coding: `text`; internal-error: `text` the message
struct HttpErrorCode {
  HttpErrorCase code = HttpErrorCase::InternalError;
  std::string text;
  std::optional<std::uint64_t> number;
};

// The body of an outgoing request's response while it arrives (filled on another thread). The
// guest's input stream reads from it and its pollables ask `ready`; a guest that parks waits
// by polling, so the source never calls into the guest. Destroying the source before its end
// cancels the download.
class IncomingBodySource {
 public:
  virtual ~IncomingBodySource() = default;
  struct Read {
    enum class State : std::uint8_t { Open, Ended, Failed } state = State::Open;
    std::vector<std::uint8_t> bytes;  // possibly empty while open: nothing there yet
    HttpErrorCode error;              // Failed: why the body broke off
  };
  // Up to `max` bytes of what arrived, never waiting; the end or the failure after the last byte.
  virtual Read read(std::size_t max) = 0;
  // Whether a read gives bytes, the end or the failure now.
  virtual bool ready() const = 0;
  // Whether the body's outcome is known, and the trailers once it ended (a failure: the error).
  virtual bool done() const = 0;
  virtual std::expected<HttpHeaders, HttpErrorCode> trailers() const = 0;
  // The guest wants only the end (it finished the body unread): the rest is dropped as it comes.
  virtual void discard() = 0;
};

struct OutgoingRequest {
  HttpRequest request;
  std::string url;  // scheme "://" authority path-with-query
  std::optional<std::uint64_t> connect_timeout_ns, first_byte_timeout_ns, between_bytes_timeout_ns;
  // For the streaming hook: the body (request.body, request.trailers) was whole at `handle`, and
  // nothing comes through the sink (which may be null).
  bool body_finished = false;
};

// Decides and performs an outgoing request, called on the guest's execution when the request is
// ready to go (its body finished). It may park the guest while the request runs, so that no
// thread waits for the network: `cx.suspend_until(start)` returns once the asynchronous work
// that `start` begins has called its wake-up (from any thread). Without a hook every request is
// refused with HTTP-request-denied.
using OutgoingHook = std::function<std::expected<HttpResponse, HttpErrorCode>(CallContext& cx, const OutgoingRequest&)>;

// Where the guest's response goes while the guest runs, instead of being collected: the head as
// soon as the guest sets it (response-outparam.set), the body as the guest writes it (bytes
// written before the head are held until then), the end with the trailers when the guest
// finishes the body. All three run on the guest's execution and may park the guest through `cx`
// (back-pressure). A body the guest drops unfinished never gets `end`.
struct ResponseStream {
  std::function<void(CallContext& cx, std::uint16_t status, const HttpHeaders& headers)> head;
  std::function<void(CallContext& cx, std::span<const std::uint8_t> bytes)> body;
  std::function<void(CallContext& cx, const HttpHeaders& trailers)> end;
};

// A request sent while the guest still writes its body. The body goes into a bounded sink: the
// guest's writes wait (parked) while it is full, and its pollables become ready once space frees
// up or the request ended. All members may be called from the guest's thread while the request
// runs elsewhere.
class OutgoingBodySink {
 public:
  virtual ~OutgoingBodySink() = default;
  // How many more bytes fit now; 0 when full or when the request ended.
  virtual std::size_t writable() const = 0;
  // The request ended (answered, failed, timed out): nothing written is sent any more.
  virtual bool closed() const = 0;
  // Takes all of `bytes` (the bound holds for writers that wait for `writable`); a
  // `StreamClosed` error, saying why, when the body can take no more.
  virtual std::expected<void, ComponentError> write(std::span<const std::uint8_t> bytes) = 0;
  // The body is complete; trailers the transport cannot send are dropped.
  virtual void finish(const HttpHeaders& trailers) = 0;
  // The body ends unfinished: the request fails, so the peer never sees a truncated body as whole.
  virtual void fail(std::string why) = 0;
};
// The answer of a streamed request, which arrives on another thread.
class PendingResponse {
 public:
  virtual ~PendingResponse() = default;
  virtual bool ready() const = 0;
  // Once `ready`: the response or the failure (asked once).
  virtual std::expected<HttpResponse, HttpErrorCode> take() = 0;
};
struct StreamedRequest {
  std::shared_ptr<OutgoingBodySink> body;
  std::shared_ptr<PendingResponse> response;
};
// Starts a request when the guest hands it to `handle`: one whose body the guest still writes
// (the bytes written so far follow at once through the sink), or one whose body is whole
// (`OutgoingRequest::body_finished`). Returns at once; HTTP-request-denied is the refusal of
// `handle`.
using OutgoingStreamHook =
    std::function<std::expected<StreamedRequest, HttpErrorCode>(CallContext& cx, const OutgoingRequest&)>;

inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{64} << 20;

struct HttpConfig {
  OutgoingHook outgoing;
  // Set: the response is streamed there (HttpOutcome then holds the status and headers only).
  std::shared_ptr<const ResponseStream> response;
  // Set: every request goes out through it at `handle` (a body the guest still writes streams
  // through the sink; a finished one is written and finished at once), and the future resolves
  // when the transport answers, which may be at the response head (HttpResponse::body_stream).
  // Unset: a request waits for its body and then goes to `outgoing`.
  OutgoingStreamHook outgoing_stream;
  // The most the host keeps of a body the guest writes before it can be passed on: a response
  // collected into HttpOutcome (no `response`), the part of a streamed response written before
  // its head, an outgoing request body that waits for `finish`. A write past it ends the guest
  // with a trap naming the limit.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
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
  std::optional<HttpErrorCode> error_code;  // ErrorCode: the case with its payload
  wasm::Trap trap;
};

// Calls `handle` of the instance's wasi:http/incoming-handler@0.2.x export with `request`,
// synchronously (parks of host functions are waited for on this thread).
HttpOutcome handle_http(ComponentInstance& instance, HttpRequest request);

// The same call as a `PendingCall` that host functions may park without holding a thread:
// resume it until it answers true, then take the outcome.
class PendingHttp {
 public:
  bool resume();
  void set_waker(std::function<void()> waker);
  void wait();
  HttpOutcome take_outcome();

  ComponentInstance* instance = nullptr;
  std::unique_ptr<PendingCall> call;  // null when the call could not start
  HttpOutcome early;                  // the outcome then
};
std::unique_ptr<PendingHttp> start_http(ComponentInstance& instance, HttpRequest request);

}  // namespace wasm::component
