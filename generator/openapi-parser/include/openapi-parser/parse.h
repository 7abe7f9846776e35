// The reader's entry points: a specification as JSON or YAML, text or file, in; the filled and
// checked syntax model out. Synchronous; prints nothing; keeps nothing between calls.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ast-core/ast.h"
#include "openapi-parser/error.h"
#include "openapi-parser/reader.h"

namespace kelv::openapi {

// Each entry point fills the lent `ast` (application information, interfaces, registered types)
// and returns a copy of it. After a failure the lent model may hold partial results; callers
// discard it. `base_directory` is where references to separate files are looked for: without
// one (a specification given as text) a reference to a file is refused. `name` names the
// specification in errors.
std::expected<ast::Ast, OpenApiParserError> parse_from_json(ast::Ast& ast, std::string_view text,
                                                            const std::optional<std::filesystem::path>& base_directory,
                                                            std::string_view name);
std::expected<ast::Ast, OpenApiParserError> parse_from_yaml(ast::Ast& ast, std::string_view text,
                                                            const std::optional<std::filesystem::path>& base_directory,
                                                            std::string_view name);
// The file's folder is the base directory; its path names it in errors.
std::expected<ast::Ast, OpenApiParserError> parse_from_json_file(ast::Ast& ast, const std::filesystem::path& path);
std::expected<ast::Ast, OpenApiParserError> parse_from_yaml_file(ast::Ast& ast, const std::filesystem::path& path);

}  // namespace kelv::openapi
