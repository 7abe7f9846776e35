// The answer of a component whose guest runs in its connection's task.
//
// Most guests set their response, write a small body, finish it and return without leaving the
// worker: their answer is complete when the call ends, and it goes out whole from what the guest
// wrote. Nothing of the streaming machinery (GuestResponse: its window, lock and wake-ups, a task
// of its own for the guest) is made for them. The answer turns into a GuestResponse, with the head
// and the bytes written so far, only once the guest streams: its body outgrows `buffer` bytes, or
// it leaves the worker (parks or yields) after setting its head and before returning, so a head
// set early reaches the client while the guest goes on.
//
// The hooks and the drive loop run on the thread resuming the guest, one at a time; once it
// streams, the GuestResponse takes what the connection's side needs to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kelv-serving/response_stream.h"
#include "net/http.h"
#include "wasm/component/http.h"

namespace kelv::runtime {

class GuestAnswer {
 public:
  // `request_body` goes to the GuestResponse the answer may become (see GuestResponse).
  GuestAnswer(boost::asio::any_io_executor executor, std::shared_ptr<net::http::RequestBody> request_body,
              std::size_t buffer = kGuestResponseWindow);
  GuestAnswer(const GuestAnswer&) = delete;
  GuestAnswer& operator=(const GuestAnswer&) = delete;

  // The engine's hooks for this answer. They refer to this object without owning it: it must
  // outlive the instance they are given to.
  std::shared_ptr<const wasm::component::ResponseStream> hooks() const;

  // The guest's side, as the hooks call it (public for tests; `cx` may be null: nothing parks).
  void head(std::uint16_t status, const wasm::component::HttpHeaders& headers);
  void body(wasm::component::CallContext* cx, std::span<const std::uint8_t> bytes);
  void end(const wasm::component::HttpHeaders& trailers);

  bool has_head() const { return has_head_; }
  std::uint16_t status() const { return status_; }
  const wasm::component::HttpHeaders& headers() const { return headers_; }

  // Whether the answer streams (it is a GuestResponse from now on).
  bool streams() const { return stream_.has_value(); }
  // The guest leaves the worker before it returned: with its head set, the answer streams from
  // here on. Answers `streams()`.
  bool leaving();
  // Once the call has ended with a head: the whole body, when the guest finished it without
  // trailers and with the length it declared (if any). Otherwise the answer streams (trailers
  // travel only after a streamed body; a wrong length or an unfinished body fails the stream, so
  // the client never takes it for a whole one) and this gives nothing.
  std::optional<std::string> take_whole_body();
  // The answer as it streams (`streams()`).
  GuestResponse& stream() { return *stream_; }

 private:
  void start_streaming();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<net::http::RequestBody> request_body_;
  const std::size_t buffer_;
  wasm::component::ResponseStream hooks_;
  bool has_head_ = false;
  std::uint16_t status_ = 0;
  wasm::component::HttpHeaders headers_;
  std::string body_;
  bool ended_ = false;
  wasm::component::HttpHeaders trailers_;
  std::optional<GuestResponse> stream_;
};

}  // namespace kelv::runtime
