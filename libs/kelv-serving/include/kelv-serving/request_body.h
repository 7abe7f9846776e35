// The body of a request to a component, read by the guest as it arrives.
//
// A pump task reads the client's body from the connection into a bounded buffer (at most
// `kGuestBodyWindow` bytes ahead of the guest, so a slow guest slows the upload instead of filling
// memory); the guest's input stream takes bytes from the buffer and its pollables ask whether
// bytes, the end or a failure are there. When the guest lets the body go (or the execution ends)
// the pump stops: `GuestBodyPump::finish` ends a read still waiting for the client and waits for
// the task, so no read of the connection outlives the handler.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http.h"
#include "wasm/component/http.h"

namespace kelv::runtime {

inline constexpr std::size_t kGuestBodyWindow = 1u << 20;

// The wasi:http error code of a failed read of the client's body.
wasm::component::HttpErrorCode guest_body_error(const net::Error& error);

class GuestBodyPump {
 public:
  struct Shared;
  // Starts the pump on `executor`; `source()` is what the guest reads.
  GuestBodyPump(std::shared_ptr<net::http::RequestBody> body, boost::asio::any_io_executor executor);
  GuestBodyPump(const GuestBodyPump&) = delete;
  GuestBodyPump& operator=(const GuestBodyPump&) = delete;
  ~GuestBodyPump();

  // The guest's view of the body (hand it to the request; the guest may hold it past `finish`).
  std::shared_ptr<wasm::component::IncomingBodySource> source() const { return source_; }
  // Stops reading from the client and waits until the pump task has ended.
  boost::asio::awaitable<void> finish();

 private:
  std::shared_ptr<net::http::RequestBody> body_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<wasm::component::IncomingBodySource> source_;
};

}  // namespace kelv::runtime
