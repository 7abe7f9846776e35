/*
 * Converts the parts of an operation that carry schemas, namely parameters, request bodies,
 * response headers and responses, into AST fields. A schema given as `$ref` is resolved and
 * becomes a type id; an inline one is decoded and converted in place, or registered as a named
 * type when it is a body object. The responses are gathered into an ok and an error variant, both
 * registered, and a result field that names them closes the field list. resolver.operation_place
 * must be set beforehand, because inline bodies and the variants claim their type names with it.
 */
#include <cctype>
#include <map>

#include "ast-core/sanitize.h"
#include "conversion.h"

namespace kelv::openapi {

namespace {

using document::Value;

// The phrase supplies the variant case name and, through its letters and digits, part of the name
// of an inline body type, so changing an entry renames generated types. For a status without an
// entry parse_responses still converts the content but adds no case.
std::optional<std::string_view> reason_phrase(int status) {
  static const std::map<int, std::string_view> kPhrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  if (it == kPhrases.end()) return std::nullopt;
  return it->second;
}

// The status number of a response key: three digits, or a digit followed by "XX" (a range, which
// counts as its digit). Other keys ("default", extensions) are not responses of a status.
std::optional<int> status_number(std::string_view key) {
  // A plain range test does not depend on the locale and, unlike std::isdigit, is defined for
  // negative char values.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // "404" gives 4 * 100 + 0 * 10 + 4 = 404, while "4XX" gives just 4 on the line below.
  if (key.size() == 3 && digit(key[0]) && digit(key[1]) && digit(key[2]))
    return (key[0] - '0') * 100 + (key[1] - '0') * 10 + (key[2] - '0');
  if (key.size() == 3 && digit(key[0]) && key[1] == 'X' && key[2] == 'X') return key[0] - '0';
  return std::nullopt;
}

// The holder must have a `schema` member, since the lookup result is dereferenced unchecked; the
// callers in this namespace test for it first.
Result<document::Schema> schema_of(const Value& holder) {
  auto decoded = document::decode_schema(*document::member(&holder, "schema"), "");
  if (!decoded) return std::unexpected(OpenApiParserError::could_not_deserialize_input(decoded.error().message));
  return std::move(*decoded);
}

// Resolving comes first so that a referenced component schema gets registered. The result is only
// its id, and a reference that resolve_reference passes over still yields one.
Result<ast::Type> referenced(Resolver& resolver, const std::string& reference) {
  if (auto resolved = resolve_reference(resolver, reference); !resolved) return std::unexpected(resolved.error());
  auto id = extract_type_id(reference);
  if (!id) return std::unexpected(id.error());
  return ast::Type::type_id(std::move(*id));
}

// An empty payload makes a case that carries no value, used for responses without content.
ast::VariantCase make_case(std::string_view phrase, std::optional<ast::Type> payload, std::optional<std::string> docs) {
  ast::VariantCase c;
  c.name = ast::sanitize(phrase);
  c.ty = std::move(payload);
  c.docs = std::move(docs);
  return c;
}

}  // namespace

// A parameter must have a `schema`; one that describes its value by other means, such as
// `content`, is refused. The type is either the id of a referenced schema or an inline scalar or
// array, as parse_schema_type refuses inline objects.
Result<ast::Field> parse_parameter(Resolver& resolver, const Value& parameter, ast::FieldLocation location) {
  const std::string name = document::string_member(&parameter, "name").value_or("");
  const Value* schema = document::member(&parameter, "schema");
  if (schema == nullptr) return std::unexpected(placed(resolver, OpenApiParserError::unsupported_parameter_content(name)));
  // The step stays on the pointer until the function returns, so errors from the conversion below
  // are placed at the schema rather than at the parameter.
  const PointerGuard schema_step(resolver, "schema");
  ast::Field field{};
  field.name = name;
  if (const auto ref = document::string_member(schema, "$ref")) {
    auto t = referenced(resolver, *ref);
    if (!t) return std::unexpected(t.error());
    field.ty = std::move(*t);
    field.docs.contents = document::string_member(&parameter, "description");
  } else {
    auto s = schema_of(parameter);
    if (!s) return std::unexpected(s.error());
    auto converted = parse_schema_type(resolver, *s);
    if (!converted) return std::unexpected(converted.error());
    field.ty = std::move(converted->ty);
    field.validation_rule = std::move(converted->rule);
  }
  // Only a literal `true` makes the parameter required; a missing or non-boolean `required` wraps
  // the type in an option.
  const Value* required = document::member(&parameter, "required");
  if (!(required && required->is_boolean() && required->get<bool>())) field.ty = ast::Type::option(std::move(field.ty));
  field.metadata = ast::FieldMetadata{std::nullopt, location};
  return field;
}

// An empty optional means that the media type has no schema and so yields no field, which the
// caller can tell apart from an error.
Result<std::optional<ast::Field>> parse_request_body_content(Resolver& resolver, ast::FieldLocation location,
                                                             const Value& media_type, std::string_view name,
                                                             bool required) {
  const Value* schema = document::member(&media_type, "schema");
  if (schema == nullptr) return std::optional<ast::Field>();
  ast::Field field{};
  field.name = std::string(name);
  if (const auto ref = document::string_member(schema, "$ref")) {
    auto t = referenced(resolver, *ref);
    if (!t) return std::unexpected(t.error());
    field.ty = std::move(*t);
  } else {
    auto s = schema_of(media_type);
    if (!s) return std::unexpected(s.error());
    // The kind is checked here because parse_body_schema answers other kinds with an empty
    // optional instead of an error.
    if (s->kind != document::SchemaKind::Type)
      return std::unexpected(placed(
          resolver, OpenApiParserError::unsupported_schema_kind_to_resolve(std::string(document::kind_text(s->kind)))));
    // An inline object needs a registered type of its own, named after the field, since
    // parse_schema_type refuses objects. Scalars and arrays are converted in place and keep their
    // rule on the field.
    if (s->type == document::JsonType::Object) {
      auto t = parse_body_schema(resolver, *s, name, resolver.operation_place + ", its request body");
      if (!t) return std::unexpected(t.error());
      field.ty = t->value_or(ast::Type::type_id(std::string(name)));
    } else {
      auto converted = parse_schema_type(resolver, *s);
      if (!converted) return std::unexpected(converted.error());
      field.ty = std::move(converted->ty);
      field.validation_rule = std::move(converted->rule);
    }
    field.docs.contents = s->description;
  }
  if (!required) field.ty = ast::Type::option(std::move(field.ty));
  field.metadata = ast::FieldMetadata{std::nullopt, location};
  return std::optional<ast::Field>(std::move(field));
}

// Gives one field per header, in the order the members are held; a value that is not an object
// gives none. Headers that are themselves a `$ref` are skipped, while a header without a schema is
// an error.
Result<std::vector<ast::Field>> parse_response_headers(Resolver& resolver, const Value& headers) {
  std::vector<ast::Field> fields;
  if (!headers.is_object()) return fields;
  for (const auto& [name, header] : headers.items()) {
    if (document::member(&header, "$ref") != nullptr) continue;
    // The guards live inside the loop so that each header's steps are dropped before the next
    // header adds its own.
    const PointerGuard headers_step(resolver, "headers");
    const PointerGuard name_step(resolver, name);
    const Value* schema = document::member(&header, "schema");
    if (schema == nullptr) return std::unexpected(placed(resolver, OpenApiParserError::unsupported_parameter_content(name)));
    const PointerGuard schema_step(resolver, "schema");
    ast::Field field{};
    field.name = name;
    if (const auto ref = document::string_member(schema, "$ref")) {
      auto t = referenced(resolver, *ref);
      if (!t) return std::unexpected(t.error());
      field.ty = std::move(*t);
    } else {
      auto s = schema_of(header);
      if (!s) return std::unexpected(s.error());
      auto converted = parse_schema_type(resolver, *s);
      if (!converted) return std::unexpected(converted.error());
      field.ty = std::move(converted->ty);
      field.validation_rule = std::move(converted->rule);
    }
    // As with parameters, anything but a literal `true` leaves the header optional.
    const Value* required = document::member(&header, "required");
    if (!(required && required->is_boolean() && required->get<bool>())) field.ty = ast::Type::option(std::move(field.ty));
    fields.push_back(std::move(field));
  }
  return fields;
}

// Returns the header fields of the responses, followed by one result field. Along the way each
// status adds at most one case to the ok or error list, and both lists become registered variants
// at the end.
Result<std::vector<ast::Field>> parse_responses(Resolver& resolver, const Value& responses,
                                                std::string_view operation_id) {
  std::vector<ast::Field> fields;
  std::vector<ast::VariantCase> ok_cases;
  std::vector<ast::VariantCase> error_cases;
  if (responses.is_object()) {
    for (const auto& [key, response] : responses.items()) {
      const auto number = status_number(key);
      if (!number) continue;  // "default" and extensions
      const PointerGuard key_step(resolver, key);
      // Range keys end here: "4XX" arrives as 4 and is refused, as is "099", which arrives as 99.
      if (*number < 100 || *number > 999)
        return std::unexpected(placed(resolver, OpenApiParserError::invalid_status_code()));
      // Whatever lies outside 200 to 299 counts as an error, so 101 and 304 land beside 404.
      auto& target = (*number >= 200 && *number <= 299) ? ok_cases : error_cases;
      const auto phrase = reason_phrase(*number);
      // Each status's inline body gets a name of its own: one name for the operation would make a
      // 401 body {error} read as the 200 body {token}.
      std::string body_name = std::string(operation_id);
      // Only letters and digits are kept: operation `getPet` with status 404 gives
      // `getPetNotFoundResponseBody`. Without a phrase the key itself is used, so 299 gives
      // `getPet299ResponseBody`.
      for (const char c : phrase ? std::string(*phrase) : key) {
        if (std::isalnum(static_cast<unsigned char>(c))) body_name += c;
      }
      body_name += "ResponseBody";
      // The media types of one status share this place, so claiming body_name again for a second
      // media type is no clash, whereas the same name arising from another status is one.
      const std::string place = resolver.operation_place + ", its response " + key;
      // When the whole response is a reference, the last segment of that reference becomes the
      // payload's type id, and the steps for content and headers below are skipped.
      if (const auto ref = document::string_member(&response, "$ref")) {
        auto t = referenced(resolver, *ref);
        if (!t) return std::unexpected(placed(resolver, std::move(t.error())));
        if (phrase) target.push_back(make_case(*phrase, std::move(*t), std::nullopt));
        continue;
      }
      const auto description = document::string_member(&response, "description");
      const Value* content = document::member(&response, "content");
      // Without content the status still gets its case, only with no payload.
      if (content == nullptr || !content->is_object() || content->empty()) {
        if (phrase) target.push_back(make_case(*phrase, std::nullopt, description));
      } else {
        // Each media type is converted (and registers what it registers), but a status gives one
        // case, the first: two cases of one name would make the variant invalid.
        bool first = true;
        for (const auto& [media, entry] : content->items()) {
          // The steps are added before the schema is looked up, so the error for a missing schema
          // already points at the media type concerned.
          const PointerGuard content_step(resolver, "content");
          const PointerGuard media_step(resolver, media);
          const PointerGuard schema_step(resolver, "schema");
          const Value* schema = document::member(&entry, "schema");
          if (schema == nullptr) {
            return std::unexpected(placed(
                resolver, OpenApiParserError::response_media_type_without_schema(std::string(operation_id), key, media)));
          }
          std::optional<ast::Type> payload;
          if (const auto ref = document::string_member(schema, "$ref")) {
            auto t = referenced(resolver, *ref);
            if (!t) return std::unexpected(placed(resolver, std::move(t.error())));
            payload = std::move(*t);
          } else {
            auto s = schema_of(entry);
            if (!s) return std::unexpected(s.error());
            auto t = parse_body_schema(resolver, *s, body_name, place);
            if (!t) return std::unexpected(placed(resolver, std::move(t.error())));
            payload = t->value_or(ast::Type::type_id(body_name));
          }
          if (phrase && first) {
            target.push_back(make_case(*phrase, std::move(payload), description));
            target.back().media_type = media;
          }
          first = false;
        }
      }
      // Headers are read whether or not the response has content, and those of all statuses go
      // into the same field list.
      if (const Value* headers = document::member(&response, "headers")) {
        auto header_fields = parse_response_headers(resolver, *headers);
        if (!header_fields) return std::unexpected(header_fields.error());
        for (auto& f : *header_fields) fields.push_back(std::move(f));
      }
    }
  }
  // With a sanitized name of `login`, the variants are `login-ok` and `login-error`, and the
  // closing field is `login-result`.
  const std::string n = ast::sanitize(operation_id);
  const std::string ok_name = n + "-ok";
  const std::string error_name = n + "-error";
  // Both variants need at least one case, because the result type names both. An operation that
  // lists only a 404 gets an `Ok` case without payload, and one that lists only a 200 gets an
  // internal server error case.
  if (ok_cases.empty() && error_cases.empty()) {
    ok_cases.push_back(make_case("Ok", std::nullopt, "200 Ok"));
    error_cases.push_back(make_case("Internal Server Error", std::nullopt, "500 Internal Server Error"));
  } else if (ok_cases.empty()) {
    ok_cases.push_back(make_case("Ok", std::nullopt, "200 Ok"));
  } else if (error_cases.empty()) {
    error_cases.push_back(make_case("Internal Server Error", std::nullopt, "500 Internal server error"));
  }
  // The field holds just the two type ids, so it can be built before the variants are registered
  // below.
  ast::Field result{};
  result.name = n + "-result";
  result.ty = ast::Type::result(ast::Type::type_id(ok_name), ast::Type::type_id(error_name));
  fields.push_back(std::move(result));
  ast::TypeDefinition::Variant error_variant;
  error_variant.name = error_name;
  error_variant.cases = std::move(error_cases);
  const std::string responses_place = resolver.operation_place + ", its responses";
  // If another operation's id sanitizes to the same name, the claim fails here as a type name
  // clash, provided its operation_place differs.
  if (auto registered = register_type(resolver, error_name, ast::TypeDefinition{std::move(error_variant)}, responses_place);
      !registered)
    return std::unexpected(registered.error());
  ast::TypeDefinition::Variant ok_variant;
  ok_variant.name = ok_name;
  ok_variant.cases = std::move(ok_cases);
  if (auto registered = register_type(resolver, ok_name, ast::TypeDefinition{std::move(ok_variant)}, responses_place);
      !registered)
    return std::unexpected(registered.error());
  return fields;
}

}  // namespace kelv::openapi
