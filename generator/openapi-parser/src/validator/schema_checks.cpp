#include "validator/schema_checks.h"

#include <memory>
#include <set>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace kelv::openapi::validator {

namespace {

using json = nlohmann::json;

// The keyword that stands in for `"additionalProperties": false`. valijson names only the first
// unexpected member and, after a member fails its own schema, flags the members after it too; the
// stand-in names exactly the members that no `properties` or `patternProperties` entry admits.
constexpr std::string_view kClosedKeyword = "kelvClosedObject";

// ----- format assertions ---------------------------------------------------------------------

bool is_email(const std::string& s) {
  static const RE2 kEmail(R"([^@\s]+@[^@\s]+)");
  return RE2::FullMatch(s, kEmail);
}

bool is_ecma_regex(const std::string& s) {
  // ICU's compiler keeps its own stack, so a long or deeply nested pattern cannot exhaust ours.
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(s), 0, parse_error, status));
  return U_SUCCESS(status) && pattern != nullptr;
}

bool format_holds(const std::string& format, const std::string& value) {
  if (format == "email") return is_email(value);
  if (format == "uri") return boost::urls::parse_uri(value).has_value();
  if (format == "uri-reference") return boost::urls::parse_uri_reference(value).has_value();
  if (format == "regex") return is_ecma_regex(value);
  return true;  // other formats are not asserted (valijson checks the date and time ones itself)
}

class FormatCheck final : public valijson::constraints::PolyConstraint {
 public:
  explicit FormatCheck(std::string format) : format_(std::move(format)) {}

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;
    const std::string value = target.getString();
    if (format_holds(format_, value)) return true;
    if (results) results->pushError(context, fmt::format("{} is not a '{}'", json(value).dump(), format_));
    return false;
  }

 private:
  valijson::constraints::Constraint* cloneInto(void* where) const override { return new (where) FormatCheck(*this); }
  size_t sizeOf() const override { return sizeof(FormatCheck); }

  std::string format_;
};

class FormatBuilder final : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    std::string format;
    if (!value.asString(format)) throw std::runtime_error("Expected a string value for 'format' constraint.");
    return new FormatCheck(format);
  }
};

class ClosedObjectCheck final : public valijson::constraints::PolyConstraint {
 public:
  ClosedObjectCheck(std::set<std::string> names, std::vector<std::shared_ptr<const RE2>> patterns)
      : names_(std::move(names)), patterns_(std::move(patterns)) {}

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isObject()) return true;
    std::vector<std::string> unexpected;
    target.applyToObject([&](const std::string& name, const valijson::adapters::Adapter&) {
      if (names_.contains(name)) return true;
      for (const auto& pattern : patterns_) {
        if (RE2::PartialMatch(name, *pattern)) return true;
      }
      unexpected.push_back(name);
      return true;
    });
    if (unexpected.empty()) return true;
    if (results) results->pushError(context, additional_properties_message(unexpected));
    return false;
  }

 private:
  valijson::constraints::Constraint* cloneInto(void* where) const override {
    return new (where) ClosedObjectCheck(*this);
  }
  size_t sizeOf() const override { return sizeof(ClosedObjectCheck); }

  std::set<std::string> names_;
  std::vector<std::shared_ptr<const RE2>> patterns_;
};

class ClosedObjectBuilder final : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    const json descriptor = json::parse(value.asString());
    std::set<std::string> names;
    for (const auto& name : descriptor.at("properties")) names.insert(name.get<std::string>());
    std::vector<std::shared_ptr<const RE2>> patterns;
    for (const auto& text : descriptor.at("patterns")) {
      auto pattern = std::make_shared<const RE2>(text.get<std::string>(), RE2::Quiet);
      if (!pattern->ok()) throw std::runtime_error("Invalid pattern property: " + text.get<std::string>());
      patterns.push_back(std::move(pattern));
    }
    return new ClosedObjectCheck(std::move(names), std::move(patterns));
  }
};

// Replaces every `"additionalProperties": false` by the stand-in keyword, which carries the names
// and patterns that the object admits.
void close_objects(json& schema) {
  if (schema.is_array()) {
    for (auto& item : schema) close_objects(item);
    return;
  }
  if (!schema.is_object()) return;
  for (auto& [key, value] : schema.items()) close_objects(value);
  auto it = schema.find("additionalProperties");
  if (it == schema.end() || !it->is_boolean() || it->get<bool>()) return;
  json descriptor = {{"properties", json::array()}, {"patterns", json::array()}};
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    for (const auto& [name, _] : props->items()) descriptor["properties"].push_back(name);
  }
  if (auto patterns = schema.find("patternProperties"); patterns != schema.end() && patterns->is_object()) {
    for (const auto& [pattern, _] : patterns->items()) descriptor["patterns"].push_back(pattern);
  }
  schema.erase("additionalProperties");
  schema[std::string(kClosedKeyword)] = descriptor.dump();
}

// ----- one listing entry per faulty member -------------------------------------------------------

// The keywords whose value is one schema, a list of schemas, or a map from names to schemas. Values
// of other keywords (`enum`, `default`, `example`, ...) are data, never specialised.
constexpr std::string_view kSchemaKeywords[] = {"additionalProperties", "additionalItems", "items", "not"};
constexpr std::string_view kSchemaListKeywords[] = {"allOf", "anyOf", "oneOf"};
constexpr std::string_view kSchemaMapKeywords[] = {"properties", "patternProperties", "definitions", "dependencies"};

void collect_member_names(const json& value, std::set<std::string>& names) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      names.insert(name);
      collect_member_names(member, names);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_member_names(item, names);
  }
}

// valijson stops at the first member that fails a pattern property's schema, so a document with
// many faulty paths would list one. The schema is specialised to the document instead: each
// member name of the document that a pattern matches becomes a named property with that pattern's
// schema. Named properties are all checked, and in name order, which is the document's order.
// The closed-object stand-ins already carry the original patterns, so what a closed object admits
// stays the same.
void spell_out_patterns(json& schema, const std::set<std::string>& names) {
  if (!schema.is_object()) return;
  for (auto keyword : kSchemaKeywords) {
    if (auto it = schema.find(keyword); it != schema.end()) {
      if (it->is_array()) {
        for (auto& item : *it) spell_out_patterns(item, names);
      } else {
        spell_out_patterns(*it, names);
      }
    }
  }
  for (auto keyword : kSchemaListKeywords) {
    if (auto it = schema.find(keyword); it != schema.end() && it->is_array()) {
      for (auto& item : *it) spell_out_patterns(item, names);
    }
  }
  for (auto keyword : kSchemaMapKeywords) {
    if (auto it = schema.find(keyword); it != schema.end() && it->is_object()) {
      for (auto& [_, item] : it->items()) spell_out_patterns(item, names);
    }
  }
  auto patterns = schema.find("patternProperties");
  if (patterns == schema.end() || !patterns->is_object()) return;
  json properties = schema.value("properties", json::object());
  for (const auto& [text, subschema] : patterns->items()) {
    const RE2 pattern(text, RE2::Quiet);
    if (!pattern.ok()) return;  // left to the validator as it is
    for (const auto& name : names) {
      if (!RE2::PartialMatch(name, pattern)) continue;
      auto existing = properties.find(name);
      if (existing == properties.end())
        properties[name] = subschema;
      else
        *existing = json{{"allOf", json::array({*existing, subschema})}};
    }
  }
  schema["properties"] = std::move(properties);
  schema.erase("patternProperties");
}

// ----- folding the validator's results -----------------------------------------------------------

std::string pointer_of(const std::vector<std::string>& context) {
  std::string pointer;
  for (std::size_t i = 1; i < context.size(); ++i) {
    std::string_view step = context[i];
    if (step.size() >= 2 && step.front() == '[' && step.back() == ']') step = step.substr(1, step.size() - 2);
    pointer += '/';
    for (char c : step) {
      if (c == '~')
        pointer += "~0";
      else if (c == '/')
        pointer += "~1";
      else
        pointer += c;
    }
  }
  return pointer;
}

bool is_at_or_under(std::string_view location, std::string_view base) {
  if (!location.starts_with(base)) return false;
  return location.size() == base.size() || location[base.size()] == '/';
}

// valijson reports, besides the failures themselves, one summary per enclosing keyword; the
// listing keeps the failures only.
bool is_summary(std::string_view message) {
  static constexpr std::string_view kSummaries[] = {
      "Failed to validate against any schemas allowed by anyOf constraint.",
      "Failed to validate item #",
      "Failed to validate against schema associated with property name",
      "Failed to validate against schema associated with pattern",
      "Failed to validate against additional properties schema",
      "Failed to validate against dependent schema.",
      "Failed to validate against a conditional schema",
      "Failed to validate against child schema #",
  };
  for (auto summary : kSummaries) {
    if (message.starts_with(summary)) return true;
  }
  return false;
}

constexpr std::string_view kOneOfFailed = "Failed to validate against any child schemas allowed by oneOf constraint.";

}  // namespace

std::string additional_properties_message(const std::vector<std::string>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += "'" + names[i] + "'";
  }
  return fmt::format("Additional properties are not allowed ({} {} unexpected)", list,
                     names.size() == 1 ? "was" : "were");
}

std::string one_of_message(const nlohmann::json& value) {
  return fmt::format("{} {}", value.dump(-1, ' ', false, json::error_handler_t::replace), kOneOfText);
}

struct CompiledSchema::State {
  json closed;  // the schema with its stand-ins, kept to be specialised for listings
  valijson::Schema schema;
};

namespace {

void populate(const json& closed, valijson::Schema& schema) {
  // Draft 4 is chosen here, not read from the schema: valijson's default draft refuses the
  // OpenAPI schema's draft-4 forms (boolean exclusiveMaximum, `id`).
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
  parser.addConstraintBuilder("format", new FormatBuilder());
  parser.addConstraintBuilder(std::string(kClosedKeyword), new ClosedObjectBuilder());
  valijson::adapters::NlohmannJsonAdapter adapter(closed);
  parser.populateSchema(adapter, schema);
}

}  // namespace

CompiledSchema::CompiledSchema(std::unique_ptr<State> state) : state_(std::move(state)) {}
CompiledSchema::~CompiledSchema() = default;
CompiledSchema::CompiledSchema(CompiledSchema&&) noexcept = default;
CompiledSchema& CompiledSchema::operator=(CompiledSchema&&) noexcept = default;

std::expected<CompiledSchema, OpenApiParserError> CompiledSchema::compile(const nlohmann::json& schema) {
  try {
    auto state = std::make_unique<State>();
    state->closed = schema;
    close_objects(state->closed);
    populate(state->closed, state->schema);
    return CompiledSchema(std::move(state));
  } catch (const std::exception& e) {
    return std::unexpected(OpenApiParserError::invalid_validator_schema(FacilityError{e.what()}));
  }
}

bool CompiledSchema::is_valid(const nlohmann::json& document) const {
  valijson::Validator validator;
  valijson::adapters::NlohmannJsonAdapter adapter(document);
  return validator.validate(state_->schema, adapter, nullptr);
}

std::vector<Violation> CompiledSchema::violations(const nlohmann::json& document) const {
  std::set<std::string> names;
  collect_member_names(document, names);
  json specialised = state_->closed;
  spell_out_patterns(specialised, names);
  valijson::Schema specialised_schema;
  const valijson::Schema* schema = &specialised_schema;
  try {
    populate(specialised, specialised_schema);
  } catch (const std::exception&) {
    // The same schema compiled once already, so this does not happen; should it, the schema as
    // compiled still lists the faults, only the first of a pattern's members.
    schema = &state_->schema;
  }
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter adapter(document);
  validator.validate(*schema, adapter, &results);

  std::vector<Violation> kept;
  for (const auto& error : results) {
    if (is_summary(error.description)) continue;
    std::string location = pointer_of(error.context);
    if (error.description == kOneOfFailed) {
      // The alternatives' own failures stand right before the summary, at or under its value:
      // one entry for the value replaces them.
      while (!kept.empty() && is_at_or_under(kept.back().location, location)) kept.pop_back();
      const json* value = &document;
      try {
        value = &document.at(json::json_pointer(location));
      } catch (const std::exception&) {
      }
      kept.push_back({one_of_message(*value), std::move(location)});
      continue;
    }
    kept.push_back({error.description, std::move(location)});
  }
  return kept;
}

}  // namespace kelv::openapi::validator
