// A request body written from outside the event loop: a writer (another thread, or a guest that
// parks while the pipe is full) pushes pieces in, and the HTTP client pulls them out as the peer
// takes them.
//
//   auto pipe = net::http::BodyPipe::create(executor);
//   auto reply = client->send({.method = "PUT", .url = url, .body_source = pipe->source(),
//                              .body_trailers = pipe->trailer_source()});
//   // elsewhere: pipe->write(...) while pipe->writable() > 0, then pipe->finish()
//
// Back-pressure: the pipe holds at most about `capacity` bytes. `writable()` says how many more
// fit; a writer that finds the pipe full registers `on_writable` and is called once the client
// has taken bytes out, or the request has ended. The pipe never drops bytes: a write larger than
// `writable()` is kept whole; the bound holds for writers that stay within it.
//
// When the request ends (answered, failed, cancelled) the client lets go of the source: the pipe
// is then closed, writes fail with Closed, and the held bytes are freed. `fail()` ends the body
// with an error: the request fails with BodySource and the peer sees the upload aborted.
//
// Thread-safe: the writer's members may be called from any thread, concurrently with the client.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "net/client.h"
#include "net/error.h"

namespace net::http {

class BodyPipe {
 public:
  static constexpr std::size_t kDefaultCapacity = 256 * 1024;
  // `executor` is where the client's reads wait: any executor of the process will do, whatever
  // threads it runs on and whichever executor the client runs on (the client's read resumes on
  // the request's own strand). Its execution context must outlive the pipe.
  static std::shared_ptr<BodyPipe> create(asio::any_io_executor executor, std::size_t capacity = kDefaultCapacity);
  ~BodyPipe();
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // The producer for `ClientRequest::body_source`. Take it once: the pipe counts as closed when
  // every copy of it is gone.
  RequestBodySource source();

  // Appends bytes. Fails with Closed after finish()/fail() or once the request let go of the body.
  Result<void> write(std::string_view bytes);
  // How many bytes fit before the pipe is full; 0 when full or closed.
  std::size_t writable() const;
  // The body is complete (with trailers, for `ClientRequest::body_trailers`) / failed. Later
  // calls change nothing.
  void finish(Fields trailers = {});
  void fail(Error error);
  // For `ClientRequest::body_trailers`: the trailers given to finish(); it works after the pipe
  // itself is gone.
  std::function<Fields()> trailer_source();
  // True once the request has let go of the body (nothing written is read any more).
  bool closed() const;
  // Calls `callback` once, when bytes fit again or the pipe closed; at once (on this thread) when
  // that is already so. A later registration replaces an earlier one that has not run.
  void on_writable(std::function<void()> callback);
  // Bytes written but not yet taken by the client.
  std::size_t buffered() const;

  struct State;

 private:
  explicit BodyPipe(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace net::http
