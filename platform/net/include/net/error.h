// The failures of the networking layer, as values.
#pragma once

#include <expected>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "support/error.h"

namespace net {

enum class ErrorCode {
  Io,            // a socket operation failed
  Timeout,       // a connect, first-byte, between-bytes or header time-out expired
  Cancelled,     // the operation was cancelled (shutdown)
  Resolve,       // the host name could not be resolved
  Connect,       // no connection could be made
  Tls,           // TLS handshake or certificate verification failed
  Protocol,      // the peer broke the HTTP/1.1 or HTTP/2 protocol
  TooLarge,      // a header or body exceeded its limit
  InvalidUrl,    // the URL cannot be parsed or has an unsupported scheme
  Closed,        // the peer closed the connection early
  Thread,        // a worker thread could not be created
  Bind,          // the listener could not be bound
  BodySource,    // the producer of a streamed request body failed or broke its declared length
  RoutePatternMalformed,  // a path router's pattern does not parse (path_router.h)
  RoutePatternConflict,   // a path router already holds a pattern of the same shape
};

std::string_view debug_name(ErrorCode code) noexcept;

using Error = support::Error<ErrorCode>;

template <class T>
using Result = std::expected<T, Error>;

// Maps an Asio/Beast error code to an Error (timeouts, cancellation and EOF get their own codes).
Error from_system(const boost::system::error_code& ec, std::string_view context);

}  // namespace net
