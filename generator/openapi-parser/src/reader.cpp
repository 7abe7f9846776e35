/*
 * Refuses a specification whose text is empty or exactly `{}`, with an error that carries the
 * given name.
 */
#include "openapi-parser/reader.h"

namespace kelv::openapi {

std::expected<void, OpenApiParserError> check_specification_not_empty(std::string_view text, std::string_view name) {
  if (text.empty() || text == "{}") {
    return std::unexpected(OpenApiParserError::specification_is_empty_with_path(std::string(name)));
  }
  return {};
}

}  // namespace kelv::openapi
