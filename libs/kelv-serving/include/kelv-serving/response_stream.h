// The response of a component while its guest writes it.
//
// The head goes to the client as soon as the guest sets its response, the body as the guest
// writes it, the trailers when it finishes. Between the guest and the connection sits a window of
// `kGuestResponseWindow` bytes: a guest that writes faster than the client reads parks once the
// window is full and is woken when the connection has taken the bytes, so a slow client slows the
// guest and the host never holds more than the window plus one write.
//
// The body is reported complete only once the guest finished it and the execution (with its
// request body pump) has ended; a body the guest left unfinished, a trap or the time-out after
// the head make the body source throw, which ends the connection (HTTP/1.1) or resets the stream
// (HTTP/2), so the client never takes a truncated body for a whole one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http.h"
#include "wasm/component/http.h"

namespace kelv::runtime {

inline constexpr std::size_t kGuestResponseWindow = 256 * 1024;

// The length a response declares, when every Content-Length field it gives is the same number.
std::optional<std::uint64_t> declared_body_length(const wasm::component::HttpHeaders& headers);

class GuestResponse {
 public:
  struct Shared;
  // Parks the guest until `start`'s wake-up runs (the guest's CallContext::suspend_until).
  using Park = std::function<void(std::function<void(std::function<void()>)>)>;

  // `request_body` (may be null) is let go when the connection stops taking the response, so no
  // read of the client's body outlives the answer.
  GuestResponse(boost::asio::any_io_executor executor, std::shared_ptr<net::http::RequestBody> request_body,
                std::size_t window = kGuestResponseWindow);

  // The engine's hooks for this response.
  std::shared_ptr<const wasm::component::ResponseStream> hooks() const;

  // The guest's side, as the hooks call it (public for tests).
  void head(std::uint16_t status, const wasm::component::HttpHeaders& headers);
  void body(std::span<const std::uint8_t> bytes, const Park& park);
  // `body` as the hooks call it: parked through `cx` while the window is full, when something can
  // park the guest (a call without a host holds the bytes until the connection takes them).
  void guest_body(wasm::component::CallContext& cx, std::span<const std::uint8_t> bytes);
  void end(const wasm::component::HttpHeaders& trailers);

  // The execution's side. `abort`: the body can no longer be completed (the time-out fired): a
  // parked guest is woken, its later writes are dropped. `call_over`: the execution has ended
  // (`ok`: the guest returned normally); a body not finished by now fails.
  void abort(std::string why);
  void call_over(bool ok);

  // The handler's side. Waits until the head is there (true) or the call ended without one.
  boost::asio::awaitable<bool> wait_head();
  // Once the head is there: the whole body when the guest has already finished it (without
  // trailers, matching any length it declared); it then waits for the call to end, as the body's
  // end waits anyway, and the answer goes out at once with its length instead of as a head and
  // chunks. Nothing when the body is still being written: it streams.
  boost::asio::awaitable<std::optional<std::string>> take_whole_body();
  bool has_head() const;
  std::uint16_t status() const;
  wasm::component::HttpHeaders headers() const;
  // The body for net::http::Response::stream and its trailers; the source throws on a failure.
  net::http::BodySource body_source();
  std::function<net::http::Fields()> trailer_source();
  // Bytes written by the guest and not yet taken by the connection.
  std::size_t buffered() const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelv::runtime
