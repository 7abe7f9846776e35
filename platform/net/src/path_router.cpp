/*
 * Splits a route pattern into an ordered list of literal, parameter and catch-all tokens, so
 * `/users/{id}` becomes the literal `/users/` and the parameter `id`. A single left-to-right scan
 * both splits and validates. The first broken rule ends it with an error quoting the whole
 * pattern, and no partial list is returned.
 */
#include "net/path_router.h"

namespace net {

namespace {

Error malformed(std::string_view pattern, std::string_view why) {
  return Error(ErrorCode::RoutePatternMalformed,
               "Invalid route pattern `" + std::string(pattern) + "`: " + std::string(why));
}

}  // namespace

Result<std::vector<PathToken>> parse_path_pattern(std::string_view pattern) {
  if (pattern.empty()) return std::unexpected(malformed(pattern, "empty pattern"));
  if (pattern[0] != '/' && !pattern.starts_with("{*")) {
    return std::unexpected(malformed(pattern, "a pattern starts with \"/\" or a catch-all"));
  }
  std::vector<PathToken> tokens;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    // A literal run stops at either brace, so a stray `}` after text is caught here on the next
    // pass.
    if (c == '}') return std::unexpected(malformed(pattern, "unmatched \"}\""));
    if (c != '{') {
      const std::size_t end = pattern.find_first_of("{}", i);
      const std::size_t stop = end == std::string_view::npos ? pattern.size() : end;
      tokens.push_back({PathToken::Kind::Literal, std::string(pattern.substr(i, stop - i))});
      i = stop;
      continue;
    }
    const std::size_t close = pattern.find('}', i);
    if (close == std::string_view::npos) return std::unexpected(malformed(pattern, "unclosed \"{\""));
    std::string_view inner = pattern.substr(i + 1, close - i - 1);
    const bool catch_all = inner.starts_with('*');
    if (catch_all) inner.remove_prefix(1);
    // Tested after the star is removed, so `{*}` is refused as well as `{}`.
    if (inner.empty()) return std::unexpected(malformed(pattern, "a parameter needs a name"));
    if (inner.find_first_of("{*/") != std::string_view::npos) {
      return std::unexpected(malformed(pattern, "invalid parameter name"));
    }
    const bool at_end = close + 1 == pattern.size();
    if (catch_all) {
      if (!at_end) return std::unexpected(malformed(pattern, "a catch-all must end the pattern"));
      tokens.push_back({PathToken::Kind::CatchAll, std::string(inner)});
    } else {
      // The bounds tests come first so neither neighbour is read outside the pattern. `/a{id}` and
      // `/{id}b` fail here, while `/a{*rest}` is accepted above.
      if (i == 0 || pattern[i - 1] != '/' || (!at_end && pattern[close + 1] != '/')) {
        return std::unexpected(malformed(pattern, "a parameter must be a whole path segment"));
      }
      tokens.push_back({PathToken::Kind::Param, std::string(inner)});
    }
    i = close + 1;
  }
  return tokens;
}

}  // namespace net
