#include "kelv-wasi-http/sender.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace kelv::wasi_http {

namespace {

using wasm::component::HttpErrorCase;
using wasm::component::HttpErrorCode;

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Headers the client writes itself from the URL and the body; a guest's copy could contradict
// the framing the client sends.
bool client_owned(std::string_view name) {
  for (std::string_view own : {"host", "content-length", "transfer-encoding", "connection", "keep-alive", "upgrade"})
    if (iequals(name, own)) return true;
  return false;
}

// Nanoseconds rounded up to whole milliseconds, so a tiny time-out never becomes "none".
std::chrono::milliseconds to_ms(std::uint64_t ns) {
  constexpr std::uint64_t kMaxMs = 24ull * 3600 * 1000 * 365;
  std::uint64_t ms = ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0);
  return std::chrono::milliseconds(std::min(ms, kMaxMs));
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

net::http::ClientRequest client_request(const wasm::component::OutgoingRequest& request,
                                        const net::http::Timeouts& defaults) {
  net::http::ClientRequest out;
  out.method = request.request.method;
  out.url = request.url;
  for (const auto& [name, value] : request.request.headers)
    if (!client_owned(name)) out.headers.insert(name, value);
  out.body.assign(request.request.body.begin(), request.request.body.end());
  net::http::Timeouts to = defaults;
  if (request.connect_timeout_ns) to.connect = to_ms(*request.connect_timeout_ns);
  if (request.first_byte_timeout_ns) to.first_byte = to_ms(*request.first_byte_timeout_ns);
  if (request.between_bytes_timeout_ns) to.between_bytes = to_ms(*request.between_bytes_timeout_ns);
  out.timeouts = to;
  return out;
}

HttpErrorCode error_code(const net::Error& error) {
  const std::string& text = error.display();
  switch (error.code()) {
    case net::ErrorCode::Resolve: return {HttpErrorCase::DestinationNotFound, {}};
    case net::ErrorCode::Connect:
      if (text.find("refused") != std::string::npos) return {HttpErrorCase::ConnectionRefused, {}};
      return {kDestinationUnavailable, {}};
    case net::ErrorCode::Timeout:
      // The client names the step that ran out of time at the start of its message.
      if (starts_with(text, "resolving ")) return {kDnsTimeout, {}};
      if (starts_with(text, "cannot connect") || starts_with(text, "TLS handshake"))
        return {HttpErrorCase::ConnectionTimeout, {}};
      return {kHttpResponseTimeout, {}};
    case net::ErrorCode::Tls: return {kTlsProtocolError, {}};
    case net::ErrorCode::Protocol: return {HttpErrorCase::HttpProtocolError, {}};
    case net::ErrorCode::Closed: return {kHttpResponseIncomplete, {}};
    case net::ErrorCode::InvalidUrl: return {HttpErrorCase::HttpRequestUriInvalid, {}};
    case net::ErrorCode::Io: return {kConnectionTerminated, {}};
    case net::ErrorCode::TooLarge:
    case net::ErrorCode::Cancelled:
    case net::ErrorCode::Thread:
    case net::ErrorCode::Bind: break;
  }
  return {HttpErrorCase::InternalError, std::string(error.display())};
}

Sender default_sender(net::http::ClientOptions options) {
  return [options = std::move(options)](const wasm::component::OutgoingRequest& request) -> SendResult {
    auto res = net::http::fetch(client_request(request, options.timeouts), options);
    if (!res) return std::unexpected(error_code(res.error()));
    wasm::component::HttpResponse out;
    out.status = static_cast<std::uint16_t>(res->status);
    for (const auto& field : res->headers)
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body.assign(res->body.begin(), res->body.end());
    return out;
  };
}

Sender outgoing_hook(std::shared_ptr<const OutgoingHttpGuard> guard, Sender send) {
  return [guard = std::move(guard), send = std::move(send)](const wasm::component::OutgoingRequest& request) {
    return send_request_hook<SendResult>(
        *guard, request.request.method, request.url,
        [&]() -> SendResult {
          if (!send)
            return std::unexpected(HttpErrorCode{HttpErrorCase::InternalError, "no outgoing HTTP transport is configured"});
          return send(request);
        },
        []() -> SendResult { return std::unexpected(HttpErrorCode{HttpErrorCase::HttpRequestDenied, {}}); });
  };
}

}  // namespace kelv::wasi_http
