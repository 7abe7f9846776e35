// The callable side of an API: operations grouped into interfaces, each with its HTTP route, and
// the application information that names and versions the whole API.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ast-core/error.h"
#include "ast-core/type.h"

namespace kelv::ast {

// The method of a route. A class around a plain enumeration so that the values read
// `HttpMethod::GET` and the parser sits beside them.
class HttpMethod {
 public:
  enum Value : std::uint8_t { GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH };

  constexpr HttpMethod(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const noexcept { return value_; }   // NOLINT: switch on it

  // The text of the method ("GET", ... "PATCH").
  std::string_view text() const noexcept;

  // The input upper-cased by the full Unicode rules ("ß" becomes "SS"), nothing trimmed, then
  // compared exactly with the nine texts.
  static std::expected<HttpMethod, EnumParseError> from_str(std::string_view text);

 private:
  Value value_;
};

struct HttpRoute {
  std::optional<HttpMethod> method;
  std::optional<std::string> path;  // the path template as written, e.g. "/pets/{petId}"

  static HttpRoute make(HttpMethod method, std::string_view path) {
    return HttpRoute{method, std::string(path)};
  }
};

struct ApplicationInformation {
  std::string title;    // unsanitised; generators sanitise it where they use it
  std::string version;  // the WIT generator requires a semantic version
  std::optional<std::string> description;
};

struct Operation {
  std::string name;  // already sanitised by the reader
  std::optional<std::string> docs;
  std::optional<std::vector<Field>> parameters;  // absent, never empty, when there are none
  std::optional<std::vector<Field>> results;
  std::optional<HttpRoute> route;
};

struct Interface {
  std::string name;  // already sanitised by the reader
  std::vector<Operation> operations;
  std::optional<std::string> docs;
};

}  // namespace kelv::ast

template <>
struct fmt::formatter<kelv::ast::HttpMethod> {
  // Width, fill and alignment are accepted and not applied: the text is written plain.
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(kelv::ast::HttpMethod method, Ctx& ctx) const {
    auto text = method.text();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
