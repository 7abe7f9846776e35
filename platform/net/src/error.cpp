/*
 * Sorts the many error codes of Asio, Beast and TLS into a few kinds a caller can branch on, and
 * gives each kind a printable name. The two functions share no state and don't call each other.
 */
#include "net/error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

namespace net {

// The views point at string literals, so they stay valid for the whole run.
std::string_view debug_name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::Io: return "Io";
    case ErrorCode::Timeout: return "Timeout";
    case ErrorCode::Cancelled: return "Cancelled";
    case ErrorCode::Resolve: return "Resolve";
    case ErrorCode::Connect: return "Connect";
    case ErrorCode::Tls: return "Tls";
    case ErrorCode::Protocol: return "Protocol";
    case ErrorCode::TooLarge: return "TooLarge";
    case ErrorCode::InvalidUrl: return "InvalidUrl";
    case ErrorCode::Closed: return "Closed";
    case ErrorCode::Thread: return "Thread";
    case ErrorCode::Bind: return "Bind";
    case ErrorCode::BodySource: return "BodySource";
    case ErrorCode::RoutePatternMalformed: return "RoutePatternMalformed";
    case ErrorCode::RoutePatternConflict: return "RoutePatternConflict";
  }
  // Reached by a value no case lists, such as an integer cast to the enum.
  return "Unknown";
}

Error from_system(const boost::system::error_code& ec, std::string_view context) {
  namespace beast = boost::beast;
  // Stays Io when no test below matches, as for a refused connection.
  ErrorCode code = ErrorCode::Io;
  // Single codes must be tested before whole categories: body_limit shares its category with
  // bad_target, so it would otherwise become Protocol instead of TooLarge, and stream_truncated
  // would become Tls instead of Closed.
  if (ec == beast::error::timeout || ec == boost::asio::error::timed_out) code = ErrorCode::Timeout;
  else if (ec == boost::asio::error::operation_aborted) code = ErrorCode::Cancelled;
  else if (ec == boost::asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe ||
           ec == boost::asio::ssl::error::stream_truncated || ec == beast::http::error::partial_message)
    code = ErrorCode::Closed;
  else if (ec == beast::http::error::header_limit || ec == beast::http::error::body_limit ||
           ec == beast::http::error::buffer_overflow)
    code = ErrorCode::TooLarge;
  else if (ec.category() == make_error_code(beast::http::error::bad_target).category()) code = ErrorCode::Protocol;
  else if (ec.category() == boost::asio::error::get_ssl_category() ||
           ec.category() == boost::asio::ssl::error::get_stream_category())
    code = ErrorCode::Tls;
  // Context "read" with eof gives Closed and "read: End of file".
  return Error(code, fmt::format("{}: {}", context, ec.message()));
}

}  // namespace net
