/*
 * Turns an OpenAPI specification, given as JSON or YAML and as text or file, into an AST. The file
 * entry points read the text first, the YAML ones convert it to JSON, and all of them end in
 * parse_from_json. That function validates the text, parses it again into an order-keeping
 * document and reads the operations path by path. A Resolver carries the document, the tree and
 * the current place through these steps, while an InterfaceMap groups the operations. The caller's
 * tree is filled in place and a clone of it is returned.
 */
#include "openapi-parser/parse.h"

#include <fstream>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "ast-core/sanitize.h"
#include "conversion.h"
#include "input/json_input.h"
#include "input/yaml_text.h"
#include "openapi-parser/validate_ast.h"
#include "support/unicode.h"
#include "validator/validation.h"

namespace kelv::openapi {

namespace {

using document::Value;

// A file as UTF-8 text. A file over the size limit is refused as such, before it is read; any other
// failure (missing, unreadable, not a regular file, not UTF-8) is reported with the path alone.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::error_code ec;
  // A missing path, a directory and a failed lookup all give false here, so one test covers the
  // three.
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(OpenApiParserError::could_not_read_file(name));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(OpenApiParserError::could_not_read_file(name));
  if (size > input::kMaxTextBytes) {
    return std::unexpected(OpenApiParserError::input_over_limit(
        name, "", fmt::format("it is {} bytes long, over the limit of {} bytes", size, input::kMaxTextBytes)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(OpenApiParserError::could_not_read_file(name));
  std::ostringstream buffer;
  // An empty file sets the fail bit on `buffer`, not on `in`. Testing only `in.bad()` lets the
  // empty text through to the callers, which check for emptiness themselves.
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(OpenApiParserError::could_not_read_file(name));
  std::string text = std::move(buffer).str();
  // Reading the text as JSON rejects invalid UTF-8 anyway; here it decides the error variant.
  try {
    (void)nlohmann::json(text).dump();
  } catch (const std::exception&) {
    return std::unexpected(OpenApiParserError::could_not_read_file(name));
  }
  return text;
}

// `specs/api.json` gives `specs`, and a bare `api.json` gives an empty path, which is still a
// value. Only an empty path or one ending in a separator gives nullopt.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  if (path.empty() || !path.has_filename()) return std::nullopt;
  return path.parent_path();
}

// Keeps interfaces in the order they were first met, with `index` mapping a name to its position
// in the vector. Both must change together, and entries must not be removed or reordered while the
// map is in use.
struct InterfaceMap {
  std::vector<ast::Interface> interfaces;
  std::unordered_map<std::string, std::size_t> index;

  // The docs count only when the name is new; later calls with other docs leave the first ones in
  // place. The returned reference is good only until the next insertion, which may move the
  // vector's storage.
  ast::Interface& get_or_insert(const std::string& name, const std::optional<std::string>& docs) {
    auto [it, inserted] = index.try_emplace(name, interfaces.size());
    if (inserted) {
      ast::Interface interface;
      interface.name = name;
      interface.docs = docs;
      interfaces.push_back(std::move(interface));
    }
    return interfaces[it->second];
  }
};

// Matches the exact lower-case spelling; anything else gives nullopt, and the caller decides what
// that means.
std::optional<ast::FieldLocation> location_of(std::string_view in) {
  if (in == "query") return ast::FieldLocation::QUERY;
  if (in == "header") return ast::FieldLocation::HEADER;
  if (in == "path") return ast::FieldLocation::PATH;
  if (in == "cookie") return ast::FieldLocation::COOKIE;
  return std::nullopt;
}

Result<ast::Field> referenced_field(Resolver& resolver, const std::string& reference) {
  // The resolved value is not used here. The call makes a reference that cannot be resolved fail
  // before a field is built that would point to it by type id.
  if (auto resolved = resolve_reference(resolver, reference); !resolved) return std::unexpected(resolved.error());
  auto id = extract_type_id(reference);
  if (!id) return std::unexpected(id.error());
  ast::Field field{};
  field.name = support::unicode::unicode_lower(*id);
  field.ty = ast::Type::type_id(*id);
  return field;
}

// Reads parameters, request body, docs and responses in that order and adds the operation to its
// interface as the very last step. A failure on the way therefore returns without touching the
// interface map.
Result<void> read_operation(Resolver& resolver, InterfaceMap& interfaces, std::string_view method_name,
                            const Value& operation, const std::string& path,
                            const std::optional<std::string>& path_docs) {
  std::string upper(method_name);
  // The cast matters because std::toupper is undefined for negative values, which a plain char may
  // hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto method = ast::HttpMethod::from_str(upper);
  if (!method) return std::unexpected(OpenApiParserError::unsupported_http_method(std::string(method_name)));
  // Required because the names of the operation and of its request body are built from it, and
  // parse_responses receives it too.
  const auto operation_id = document::string_member(&operation, "operationId");
  if (!operation_id) return std::unexpected(OpenApiParserError::require_operation_id());
  // For example, "GET /pets (operationId `listPets`)".
  resolver.operation_place = fmt::format("{} {} (operationId `{}`)", upper, path, *operation_id);
  // Refusals name the place they were met at, at the latest this operation.
  const PointerGuard place(resolver,
                           PointerGuard::Whole{"#" + document::pointer_append(document::pointer_append("/paths", path),
                                                                              method_name)});

  std::vector<ast::Field> parameters;
  if (const Value* list = document::member(&operation, "parameters"); list && list->is_array()) {
    std::size_t index = 0;
    for (const auto& parameter : *list) {
      const PointerGuard parameters_step(resolver, "parameters");
      // The index counts referenced and inline entries alike, so it matches the position in the
      // document: the third entry is `2`.
      const PointerGuard index_step(resolver, std::to_string(index++));
      // A reference becomes a field typed by its id. The entry's other members, `in` included, are
      // not read.
      if (const auto ref = document::string_member(&parameter, "$ref")) {
        auto field = referenced_field(resolver, *ref);
        if (!field) return std::unexpected(placed(resolver, std::move(field.error())));
        parameters.push_back(std::move(*field));
        continue;
      }
      // A missing or unknown `in` falls back to the query location instead of failing.
      const auto location = location_of(document::string_member(&parameter, "in").value_or(""));
      auto field = parse_parameter(resolver, parameter, location.value_or(ast::FieldLocation::QUERY));
      if (!field) return std::unexpected(placed(resolver, std::move(field.error())));
      parameters.push_back(std::move(*field));
    }
  }
  if (const Value* body = document::member(&operation, "requestBody")) {
    const PointerGuard body_step(resolver, "requestBody");
    if (const auto ref = document::string_member(body, "$ref")) {
      auto field = referenced_field(resolver, *ref);
      if (!field) return std::unexpected(placed(resolver, std::move(field.error())));
      // referenced_field sets no metadata, so the body location has to be added here.
      field->metadata = ast::FieldMetadata{std::nullopt, ast::FieldLocation::BODY};
      parameters.push_back(std::move(*field));
    } else if (const Value* content = document::member(body, "content"); content && content->is_object()) {
      const Value* required = document::member(body, "required");
      // Only a literal `true` makes the body required; a missing member or another type, such as
      // the string "true", counts as optional.
      const bool is_required = required && required->is_boolean() && required->get<bool>();
      for (const auto& [media, entry] : content->items()) {
        const PointerGuard content_step(resolver, "content");
        const PointerGuard media_step(resolver, media);
        const PointerGuard schema_step(resolver, "schema");
        // Called once for each media type, always with the same name: `createPet` gives
        // `createPetRequestBody`.
        auto field = parse_request_body_content(resolver, ast::FieldLocation::BODY, entry,
                                                *operation_id + "RequestBody", is_required);
        if (!field) return std::unexpected(placed(resolver, std::move(field.error())));
        // Success may still carry no field, in which case this media type adds no parameter.
        if (*field) parameters.push_back(std::move(**field));
      }
    }
  }

  ast::Operation result;
  if (!parameters.empty()) result.parameters = std::move(parameters);
  const auto summary = document::string_member(&operation, "summary");
  const auto description = document::string_member(&operation, "description");
  // With both present they are joined by a comma: `List pets` and `Paged` become `List pets,
  // Paged`. With neither, the docs stay unset.
  if (summary && description)
    result.docs = *summary + ", " + *description;
  else if (summary)
    result.docs = summary;
  else if (description)
    result.docs = description;

  // Stands in for a missing `responses` member, so parse_responses receives an object in that case
  // too.
  static const Value kNoResponses = Value::object();
  const Value* responses = document::member(&operation, "responses");
  std::expected<std::vector<ast::Field>, OpenApiParserError> results;
  {
    const PointerGuard responses_step(resolver, "responses");
    results = parse_responses(resolver, responses ? *responses : kNoResponses, *operation_id);
    // Placed inside the block, while the `responses` guard is still in scope, so that the error
    // can name that step.
    if (!results) results = std::unexpected(placed(resolver, std::move(results.error())));
  }
  if (!results) return std::unexpected(placed(resolver, std::move(results.error())));
  result.results = std::move(*results);

  // The first tag names the interface and further tags are ignored. Without a usable tag the path
  // does, so untagged operations of one path share an interface.
  std::string interface_name = ast::sanitize(path);
  if (const Value* tags = document::member(&operation, "tags"); tags && tags->is_array() && !tags->empty() &&
                                                                 (*tags)[0].is_string()) {
    interface_name = ast::sanitize((*tags)[0].get<std::string>());
  }
  // Nothing may be inserted between this call and the push_back below, or the reference could
  // dangle.
  ast::Interface& interface = interfaces.get_or_insert(interface_name, path_docs);
  result.name = ast::sanitize(*operation_id);
  result.route = ast::HttpRoute::make(*method, path);
  interface.operations.push_back(std::move(result));
  return {};
}

}  // namespace

// Stops at the first failure. `tree` receives its application information before the operations
// are read, so after a late error it may already be changed and should not be taken as untouched.
std::expected<ast::Ast, OpenApiParserError> parse_from_json(ast::Ast& tree, std::string_view text,
                                                            const std::optional<std::filesystem::path>& base_directory,
                                                            std::string_view name) {
  if (auto empty = check_specification_not_empty(text, name); !empty) return std::unexpected(empty.error());
  // Only success or failure counts here; the validated value is dropped and the text is parsed
  // again below.
  if (auto valid = validator::validate_to_json(name, text); !valid) return std::unexpected(valid.error());

  // The document model keeps the text's member order (the validated value is sorted by name).
  Value doc;
  try {
    doc = Value::parse(text);
  } catch (const std::exception& e) {
    const JsonError error = input::json_error_from_exception(e);
    return std::unexpected(OpenApiParserError::could_not_deserialize_input(error.debug()));
  }
  if (auto failure = document::check_document(doc)) {
    // The failure carries a pointer, which is looked up in `text` to get a line and column. For
    // YAML input `text` is the converted compact JSON, so the position counts there and not in the
    // YAML.
    const auto [line, column] = document::locate(text, failure->pointer);
    return std::unexpected(
        OpenApiParserError::could_not_deserialize_input(JsonError{failure->message, line, column}.debug()));
  }

  Resolver resolver;
  // The resolver holds plain pointers to `doc` and `tree`, so both must outlive it and `doc` must
  // not be replaced while operations are read.
  resolver.document = &doc;
  resolver.ast = &tree;
  resolver.base_directory = base_directory;
  resolver.name = std::string(name);

  const Value* info = document::member(&doc, "info");
  // A missing title or version becomes an empty string, while a missing description stays absent.
  tree.application_information = ast::ApplicationInformation{document::string_member(info, "title").value_or(""),
                                                              document::string_member(info, "version").value_or(""),
                                                              document::string_member(info, "description")};

  InterfaceMap interfaces;
  if (const Value* paths = document::member(&doc, "paths"); paths && paths->is_object()) {
    for (const auto& [path, item] : paths->items()) {
      // Skips `x-` extension members, which may hold any kind of value, and entries that are not
      // objects.
      if (!item.is_object() || path.starts_with("x-")) continue;
      if (document::member(&item, "$ref") != nullptr)
        return std::unexpected(OpenApiParserError::unable_to_read_path_from_specification(path));
      const auto path_docs = document::string_member(&item, "description");
      // This fixed order, not the order in the text, decides how the operations of one path follow
      // each other: `get` comes before `post` even if written after it.
      for (std::string_view method : {"get", "put", "post", "delete", "options", "head", "patch", "trace"}) {
        const Value* operation = document::member(&item, method);
        if (operation == nullptr) continue;
        if (auto read = read_operation(resolver, interfaces, method, *operation, path, path_docs); !read)
          return std::unexpected(read.error());
      }
    }
  }
  // Handed over only after every operation was read, and before validate_ast, which needs the
  // complete tree.
  tree.interfaces = std::move(interfaces.interfaces);
  if (auto valid = validate_ast(tree); !valid) return std::unexpected(valid.error());
  return tree.clone();
}

std::expected<ast::Ast, OpenApiParserError> parse_from_yaml(ast::Ast& tree, std::string_view text,
                                                            const std::optional<std::filesystem::path>& base_directory,
                                                            std::string_view name) {
  if (auto empty = check_specification_not_empty(text, name); !empty) return std::unexpected(empty.error());
  auto json = input::yaml_to_json_text(name, text, input::YamlSource::Text);
  if (!json) return std::unexpected(json.error());
  // Checked a second time because a YAML text made only of comments is not blank, yet converts to
  // the JSON text `null`.
  if (auto empty = check_specification_not_empty(*json, name); !empty) return std::unexpected(empty.error());
  return parse_from_json(tree, *json, base_directory, name);
}

std::expected<ast::Ast, OpenApiParserError> parse_from_json_file(ast::Ast& tree, const std::filesystem::path& path) {
  const std::string name = path.string();
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  if (auto empty = check_specification_not_empty(*text, name); !empty) return std::unexpected(empty.error());
  // The file's directory becomes the base directory and its path the name used in errors.
  return parse_from_json(tree, *text, parent_of(path), name);
}

std::expected<ast::Ast, OpenApiParserError> parse_from_yaml_file(ast::Ast& tree, const std::filesystem::path& path) {
  const std::string name = path.string();
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  if (auto empty = check_specification_not_empty(*text, name); !empty) return std::unexpected(empty.error());
  // `File` selects the error that carries the file name if the JSON text cannot be written; apart
  // from that, the conversion matches the text entry point.
  auto json = input::yaml_to_json_text(name, *text, input::YamlSource::File);
  if (!json) return std::unexpected(json.error());
  if (auto empty = check_specification_not_empty(*json, name); !empty) return std::unexpected(empty.error());
  return parse_from_json(tree, *json, parent_of(path), name);
}

}  // namespace kelv::openapi
