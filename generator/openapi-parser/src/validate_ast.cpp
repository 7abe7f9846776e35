/*
 * Checks a parsed API tree before it is used further and gathers its findings into one text, so a
 * single run can report many problems. The entry point goes through the registered types first,
 * then the interfaces with their operations, parameters and results. Both passes hand each type to
 * one recursive walker, along with a small record of where the type stands, and the line builders
 * turn that record into a sentence. Nothing in the tree is changed. An empty text at the end means
 * success, and anything else becomes one error.
 */
#include "openapi-parser/validate_ast.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>

#include "document/document.h"
#include "support/ascii.h"

namespace kelv::openapi {

namespace {

using ast::Type;

// Selects the wording of a finding. Parameter and ReturnValue messages are anchored to an
// operation, Member messages to a registered type.
enum class Role { Parameter, ReturnValue, Member };

// Must match the whole path: zero or more segments, each a slash followed by any number of the
// listed characters. `/pets/:id` passes, `/pets/{id}` fails because braces are not in the set, and
// `pets` fails for lack of a leading slash. The text is also quoted to the user in the
// invalid-path message, so a change here shows there too.
constexpr std::string_view kPathPattern = "^(/[a-zA-Z0-9._~!$&'()*+,;=:@%-]*)*$";

// Holds views only and owns no text, so the strings it points to must outlive it. It is built as a
// temporary for one walk and is not kept afterwards.
struct Holder {
  Role role;
  std::string_view name;       // the parameter, return value, field or case holding the type
  std::string_view parent;     // the registered type holding a member; empty otherwise
  std::string_view operation;  // the operation of a parameter or return value; empty otherwise
};

// Returns a fragment that starts with its own full stop and ends without one, because the
// templates put a full stop right after it. Parent `Pet` gives `. Placed in the parent Pet`, while
// an empty parent adds nothing and the sentence still closes properly.
std::string suffix(const Holder& h) {
  return h.parent.empty() ? std::string() : fmt::format(". Placed in the parent {}", h.parent);
}

std::string unresolved_line(const Holder& h, std::string_view type_id) {
  switch (h.role) {
    case Role::Parameter:
      return fmt::format(
          "OperationId `{}` is expecting the parameter `{}`, but we have failed to resolve the data-type `{}`{}. We "
          "don't support referencing all parameters yet, try to structure this parameter as inline instead.\n",
          h.operation, h.name, type_id, suffix(h));
    case Role::ReturnValue:
      return fmt::format(
          "OperationId `{}` is expecting the return-value `{}`, but we have failed to resolve the data-type `{}`{}. "
          "We don't support referencing all return-values yet, try to structure this return-value as inline "
          "instead.\n",
          h.operation, h.name, type_id, suffix(h));
    // The member form gives the type id and the parent but not the field, so two fields of one
    // parent with the same unresolved type produce two identical lines.
    case Role::Member:
      return fmt::format(
          "We have failed to resolve the data-type `{}`{}. We don't support referencing all return-types yet, try to "
          "structure this return type as inline instead.\n",
          type_id, suffix(h));
  }
  // Reached only if the role holds a value outside the enumerators, since each case returns. A new
  // role needs its own case in each of these builders, or its findings add no text.
  return {};
}

// Used when a result type has neither a success nor an error type. There is no type id to quote
// then, so the member form names the holder instead.
std::string empty_result_line(const Holder& h) {
  switch (h.role) {
    case Role::Parameter:
      return fmt::format(
          "OperationId `{}` is expecting the parameter `{}`, but we have failed to resolve the data-types for both "
          "success and error result{}. We don't support referencing all parameters yet, try to structure this "
          "parameter as inline instead.\n",
          h.operation, h.name, suffix(h));
    case Role::ReturnValue:
      return fmt::format(
          "OperationId `{}` is expecting the return-value `{}`, but we have failed to resolve the data-types for "
          "both success and error result{}. We don't support referencing all return-values yet, try to structure "
          "this return-value as inline instead.\n",
          h.operation, h.name, suffix(h));
    case Role::Member:
      return fmt::format(
          "We have registered the return-value `{}`, but we have failed to resolve the data-types for both success "
          "and error result{}. We don't support referencing all return-values yet, try to structure this "
          "return-value as inline instead.\n",
          h.name, suffix(h));
  }
  return {};
}

std::string future_line(const Holder& h) {
  switch (h.role) {
    case Role::Parameter:
      return fmt::format(
          "OperationId `{}` is expecting the parameter `{}`. But we don't support Future data-type `{}` placed in "
          "the parent {}.\n",
          h.operation, h.name, h.name, h.parent);
    case Role::ReturnValue:
      return fmt::format(
          "OperationId `{}` is expecting the return-value `{}`. But we don't support Future data-type `{}` placed in "
          "the parent {}.\n",
          h.operation, h.name, h.name, h.parent);
    case Role::Member:
      return fmt::format("We don't support Future data-type `{}` in placed in the parent {}.\n", h.name, h.parent);
  }
  return {};
}

std::string stream_line(const Holder& h) {
  switch (h.role) {
    case Role::Parameter:
      return fmt::format(
          "OperationId `{}` is expecting the parameter `{}`. But we don't support Stream data-type `{}` placed in "
          "the object {}.\n",
          h.operation, h.name, h.name, h.parent);
    case Role::ReturnValue:
      return fmt::format(
          "OperationId `{}` is expecting the return-value `{}`. But we don't support Stream data-type `{}` placed in "
          "the object {}.\n",
          h.operation, h.name, h.name, h.parent);
    case Role::Member:
      return fmt::format("We don't support Stream data-type `{}` placed in the object {}.\n", h.name, h.parent);
  }
  return {};
}

// Walks one type; nesting is bounded by the model the reader builds (lists of lists follow the
// document's own nesting, which the input limits bound).
void validate_operation_types(const ast::Ast& tree, const Type& type, const Holder& holder, std::string& message) {
  // Findings are appended to the message and the walk goes on, so one type can yield several
  // lines. Alternatives not listed below match no branch and are accepted silently.
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        // Only the presence of the id is tested; its definition is not entered. That keeps types
        // that refer to themselves from recursing forever, and the definitions get their own turn
        // in the loop over registered types.
        if constexpr (std::is_same_v<T, Type::TypeId>) {
          if (!tree.find_type(t.name)) message += unresolved_line(holder, t.name);
        } else if constexpr (std::is_same_v<T, ast::List>) {
          // The holder is passed down unchanged, so a fault deep inside nested lists, options or
          // tuples is reported against the outermost parameter, return value or member.
          validate_operation_types(tree, *t.ty, holder, message);
        } else if constexpr (std::is_same_v<T, Type::Option>) {
          validate_operation_types(tree, *t.ty, holder, message);
        } else if constexpr (std::is_same_v<T, ast::Tuple>) {
          for (const auto& inner : t.types) validate_operation_types(tree, inner, holder, message);
        } else if constexpr (std::is_same_v<T, Type::Result>) {
          // Each side is optional. A result with just one of them is accepted once that side
          // passes; only when both are absent is the result itself reported.
          if (t.ok) validate_operation_types(tree, **t.ok, holder, message);
          if (t.err) validate_operation_types(tree, **t.err, holder, message);
          if (!t.ok && !t.err) message += empty_result_line(holder);
        } else if constexpr (std::is_same_v<T, Type::Future>) {
          // Futures and streams are rejected wherever they occur, so their inner types are not
          // examined.
          message += future_line(holder);
        } else if constexpr (std::is_same_v<T, Type::Stream>) {
          message += stream_line(holder);
        }
      },
      type.value);
}

// Header and query values are single texts on the wire: a record, a list or any other structured
// type cannot travel there. An optional value is tested by what it holds.
bool structured_at_top(const Type& type) {
  // Options are peeled by moving a pointer, without copying types. An option of an option of a
  // list ends at the list and counts as structured, whereas an optional plain value ends at the
  // plain kind and does not.
  const Type* t = &type;
  while (const auto* option = t->as<Type::Option>()) t = &*option->ty;
  switch (t->kind()) {
    // A type id counts as structured whatever it refers to, as there is no tree here to look it up
    // in.
    case ast::TypeKind::TypeId:
    case ast::TypeKind::List:
    case ast::TypeKind::Tuple:
    case ast::TypeKind::Result:
    case ast::TypeKind::Future:
    case ast::TypeKind::Stream:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<void, OpenApiParserError> validate_ast(const ast::Ast& tree) {
  std::string message;
  for (const auto& [type_id, definition] : tree.types) {
    if (const auto* object = definition.as<ast::TypeDefinition::Object>()) {
      if (object->fields.empty()) {
        message += fmt::format(
            "Registered data-type `{}` is an object but with empty properties which is not supported.\n", type_id);
      }
      for (const auto& field : object->fields) {
        validate_operation_types(tree, field.ty, Holder{Role::Member, field.name, type_id, {}}, message);
      }
    } else if (const auto* enumeration = definition.as<ast::TypeDefinition::Enum>()) {
      if (enumeration->name.empty())
        message += fmt::format("Registered data-type `{}` is an enum but the enum is missing a name\n", type_id);
      // The cases can be absent as well as empty. Both must leave this iteration here, because the
      // loop below dereferences them.
      if (!enumeration->cases || enumeration->cases->empty()) {
        message += fmt::format("Registered data-type `{}` is an enum but with empty cases this is not supported.\n",
                               type_id);
        continue;
      }
      for (const auto& c : *enumeration->cases) {
        if (c.name.empty())
          message += fmt::format("Registered data-type `{}` is an enum but it contains an empty enum-case\n", type_id);
      }
    } else if (const auto* variant = definition.as<ast::TypeDefinition::Variant>()) {
      if (variant->name.empty())
        message +=
            fmt::format("Registered data-type `{}` is an variant but the variant is missing a name\n", type_id);
      if (variant->cases.empty()) {
        message += fmt::format(
            "Registered data-type `{}` is a variant but with empty variant this is not supported.\n", type_id);
        continue;
      }
      for (const auto& c : variant->cases) {
        if (c.name.empty())
          message += fmt::format("Registered data-type variant `{}` has one case with an empty name\n", type_id);
        // A variant case may carry no type, and then there is nothing to walk.
        if (c.ty) validate_operation_types(tree, *c.ty, Holder{Role::Member, c.name, type_id, {}}, message);
      }
    }
  }

  const RE2 path_pattern(kPathPattern, RE2::Quiet);
  // This return carries the pattern error alone; findings gathered from the types so far are
  // dropped.
  if (!path_pattern.ok()) return std::unexpected(OpenApiParserError::invalid_regex_for_validation({path_pattern.error()}));

  if (tree.interfaces.empty()) {
    message +=
        "No interfaces has been generated from the OpanAPI-specification. Check on your Paths declarations.\n";
  }
  // Counts from one and goes up before any check, so the number in a message is the position in
  // the list.
  std::size_t nr = 0;
  for (const auto& interface : tree.interfaces) {
    ++nr;
    if (interface.name.empty()) {
      // Named by the paths its operations come from: a path such as "/" without a tag leaves no
      // name, and the number alone does not tell which.
      std::string places;
      for (const auto& operation : interface.operations) {
        // An operation without a route, path or method cannot be located and is left out here; the
        // checks further down report it. If none can be located, the message has no location hint.
        if (!operation.route || !operation.route->path || !operation.route->method) continue;
        // OpenAPI spells the method keys under a path in lower case, so the pointer has to as
        // well.
        const std::string method = support::ascii::lower(operation.route->method->text());
        places += (places.empty() ? "" : ", ") + std::string("#") +
                  document::pointer_append(document::pointer_append("/paths", *operation.route->path), method);
      }
      message += fmt::format("Interface (derived from tags) nr `{}` has an empty name, which is invalid.{}\n", nr,
                             places.empty() ? std::string() : " (at " + places + ": give the operation a tag)");
    }
    std::size_t n = 0;
    for (const auto& operation : interface.operations) {
      ++n;
      const std::string& op = operation.name;
      // An empty id does not end the checks for this operation; later messages simply quote an
      // empty name.
      if (op.empty()) {
        message += fmt::format(
            "Operation number `{}` in the interface `{}` (derived from the tag), has an empty OperationId\n", n,
            interface.name);
      }
      if (!operation.route) {
        message += fmt::format("OperationId `{}` is missing its path and http-method.\n", op);
      } else {
        // Method and path are tested separately, so a route lacking both gives two lines. The
        // syntax is checked only when a path is present.
        if (!operation.route->method) message += fmt::format("OperationId `{}` is missing its http-method.\n", op);
        if (!operation.route->path) {
          message += fmt::format("OperationId `{}` is missing its http-path.\n", op);
        } else if (!RE2::FullMatch(*operation.route->path, path_pattern)) {
          message += fmt::format(
              "OperationId `{}` has an invalid path registrered: `{}`, we only support the following syntax for now: "
              "{} \n",
              op, *operation.route->path, kPathPattern);
        }
      }
      if (operation.parameters) {
        for (const auto& parameter : *operation.parameters) {
          validate_operation_types(tree, parameter.ty, Holder{Role::Parameter, parameter.name, {}, op}, message);
          const bool header_or_query = parameter.metadata && parameter.metadata->location &&
                                       (*parameter.metadata->location == ast::FieldLocation::HEADER ||
                                        *parameter.metadata->location == ast::FieldLocation::QUERY);
          // Comes on top of the walk above, so one parameter can be reported twice: a query
          // parameter that is a list of an unregistered type gets an unresolved line and this one.
          // Parameters with another location, or with none recorded, skip this test.
          if (header_or_query && structured_at_top(parameter.ty)) {
            message += fmt::format(
                "OperationId `{}` is expecting the parameter `{}` in header or query, with a unsupported type. We do "
                "not support arrays or complex types in the header and query location. Please consider to place this "
                "parameter in the requestbody instead.\n",
                op, parameter.name);
          }
        }
      }
      if (operation.results) {
        for (const auto& result : *operation.results) {
          validate_operation_types(tree, result.ty, Holder{Role::ReturnValue, result.name, {}, op}, message);
        }
      }
    }
  }
  // The text doubles as the failure flag, so a new check must append something to it to make
  // validation fail.
  if (message.empty()) return {};
  return std::unexpected(OpenApiParserError::ast_validation_failed(std::move(message)));
}

}  // namespace kelv::openapi
