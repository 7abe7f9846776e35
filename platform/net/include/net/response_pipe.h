// A response body read from outside the event loop: the HTTP client pushes pieces in as they
// arrive, and a reader (another thread, or a guest that parks while nothing is there) takes them
// out. The counterpart of `net/body_pipe.h` for downloads.
//
//   auto pipe = net::http::ResponsePipe::create(executor);
//   req.on_head = [&](const net::http::ClientResponse& head) { /* status and headers */ };
//   req.body_sink = pipe->sink();
//   auto res = co_await client->send(std::move(req));
//   if (res) pipe->finish(res->trailers); else pipe->fail(res.error());
//   // elsewhere: pipe->read(max) while pipe->readable(), until it answers the end or the failure
//
// Back-pressure: once the pipe holds `capacity` bytes or more, the sink does not answer until the
// reader has taken enough, so the client stops reading from the peer; the pipe holds at most
// `capacity` plus one piece.
//
// The reader lets go with `close()` (also when the pipe is destroyed): held bytes are freed and
// the sink answers false from then on, which stops the download (the connection is not reused).
// `discard()` keeps the download going but drops its bytes, for a reader that wants only the end
// (the trailers).
//
// Thread-safe: the reader's members may be called from any thread, concurrently with the client.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "net/client.h"
#include "net/error.h"
#include "net/http.h"

namespace net::http {

class ResponsePipe {
 public:
  static constexpr std::size_t kDefaultCapacity = 256 * 1024;
  // `executor` is where the client's sink waits: any executor of the process will do (the wait
  // resumes on the request's own strand). Its execution context must outlive the pipe.
  static std::shared_ptr<ResponsePipe> create(asio::any_io_executor executor, std::size_t capacity = kDefaultCapacity);
  ~ResponsePipe();
  ResponsePipe(const ResponsePipe&) = delete;
  ResponsePipe& operator=(const ResponsePipe&) = delete;

  // The sink for `ClientRequest::body_sink`.
  ResponseBodySink sink();

  // The request's outcome, told by whoever awaited the request: the body is complete (with the
  // response's trailers) or failed. The bytes still held are read first. Later calls change
  // nothing.
  void finish(Fields trailers = {});
  void fail(Error error);

  enum class State : std::uint8_t { Open, Ended, Failed };
  struct Piece {
    std::string bytes;  // possibly empty while open: nothing there yet
    State state = State::Open;  // Ended / Failed: after the last byte (bytes then empty)
  };
  // Up to `max` bytes of what is held, never waiting; the end or the failure once all is read.
  Piece read(std::size_t max);
  // Whether a read would give bytes, the end or the failure.
  bool readable() const;
  // Whether the outcome is known (bytes may still be held).
  bool done() const;
  std::optional<Error> failure() const;
  // The trailers, once ended.
  Fields trailers() const;
  // Bytes arrived but not yet read.
  std::size_t buffered() const;

  // The reader lets go: see above.
  void close();
  // Bytes held and arriving from now on are dropped; the sink never waits again.
  void discard();

  struct Shared;

 private:
  explicit ResponsePipe(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace net::http
