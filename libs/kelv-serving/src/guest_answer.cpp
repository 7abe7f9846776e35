/*
 * Collects a guest's response through three hooks and decides whether it leaves whole or as a
 * stream. Head, body and trailers are held in members until the body outgrows the buffer or the
 * caller asks for streaming; start_streaming() then replays what is held into stream_, and later
 * hook calls go straight there. take_whole_body() is the other way out, for an answer that ended
 * while still held.
 */
#include "kelv-serving/guest_answer.h"

#include <utility>

namespace kelv::runtime {

namespace wc = wasm::component;

GuestAnswer::GuestAnswer(boost::asio::any_io_executor executor, std::shared_ptr<net::http::RequestBody> request_body,
                         std::size_t buffer)
    : executor_(std::move(executor)), request_body_(std::move(request_body)), buffer_(buffer) {
  // Each captures one pointer: they fit in their function objects, and no hook costs an allocation.
  hooks_.head = [this](wc::CallContext&, std::uint16_t status, const wc::HttpHeaders& headers) {
    head(status, headers);
  };
  hooks_.body = [this](wc::CallContext& cx, std::span<const std::uint8_t> bytes) { body(&cx, bytes); };
  hooks_.end = [this](wc::CallContext&, const wc::HttpHeaders& trailers) { end(trailers); };
}

std::shared_ptr<const wc::ResponseStream> GuestAnswer::hooks() const {
  // Points at hooks_ without owning it: the empty owner means no allocation and no count, so this
  // object must outlive every copy and stay at its address.
  return std::shared_ptr<const wc::ResponseStream>(std::shared_ptr<void>(), &hooks_);
}

void GuestAnswer::head(std::uint16_t status, const wc::HttpHeaders& headers) {
  if (stream_) {
    stream_->head(status, headers);
    return;
  }
  has_head_ = true;
  status_ = status;
  headers_ = headers;
}

void GuestAnswer::body(wc::CallContext* cx, std::span<const std::uint8_t> bytes) {
  if (!stream_) {
    // With a buffer of 10 and 8 bytes held, 2 more are kept; 3 more start the stream, which gets
    // the held 8 first.
    if (body_.size() + bytes.size() <= buffer_) {
      body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return;
    }
    start_streaming();
  }
  if (cx != nullptr) {
    stream_->guest_body(*cx, bytes);
  } else {
    stream_->body(bytes, nullptr);
  }
}

void GuestAnswer::end(const wc::HttpHeaders& trailers) {
  if (stream_) {
    stream_->end(trailers);
    return;
  }
  ended_ = true;
  trailers_ = trailers;
}

bool GuestAnswer::leaving() {
  if (!stream_ && has_head_) start_streaming();
  return streams();
}

std::optional<std::string> GuestAnswer::take_whole_body() {
  if (!stream_ && ended_ && trailers_.empty()) {
    const auto declared = declared_body_length(headers_);
    // A declared length that differs from the bytes held goes out as a stream instead, as do
    // trailers.
    if (!declared || *declared == body_.size()) return std::exchange(body_, std::string());
  }
  if (!stream_) start_streaming();
  return std::nullopt;
}

void GuestAnswer::start_streaming() {
  stream_.emplace(executor_, request_body_, buffer_);
  stream_->head(status_, headers_);
  if (!body_.empty()) {
    // Held already: nothing to wait for.
    stream_->body(std::span(reinterpret_cast<const std::uint8_t*>(body_.data()), body_.size()), nullptr);
    body_ = std::string();
  }
  if (ended_) stream_->end(trailers_);
}

}  // namespace kelv::runtime
