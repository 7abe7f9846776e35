/*
 * Checks an OpenAPI text in stages and stops at the first one that fails: size, nesting limits,
 * version, JSON syntax, then the published 3.0.3 schema and last the narrower subset schema.
 * Failures travel as `std::expected` errors, while the parsed document passes from
 * `read_checked_json` through `validate_to_json` to the caller. Both schema stages go through
 * `check`, which runs the matching on a thread with an enlarged stack. Violations become listing
 * entries, and those of the subset stage are first reworded by `subset_text`, which looks back
 * into the document.
 */
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>

#include <fmt/format.h>

#include "input/json_input.h"
#include "openapi-parser/validate.h"
#include "support/ascii.h"
#include "validator/schema_checks.h"
#include "validator/validation.h"

namespace kelv::openapi {

namespace {

using json = nlohmann::json;

enum class Version { V3_0, V3_1 };

// The version marker is searched in the raw text: a quoted `openapi` key, any blanks JSON or YAML
// allow around its colon, and a quoted value that starts with "3.0." or "3.1."; a 3.0 marker
// anywhere decides before a 3.1 one.
std::optional<Version> detect_version(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // Remembered instead of returned, because the scan has to finish first: a text with `"openapi":
  // "3.1.0"` followed by `'openapi': '3.0.3'` yields V3_0.
  bool v31 = false;
  for (char quote : {'"', '\''}) {
    const std::string key = std::string(1, quote) + "openapi" + quote;
    // Resuming one character after the last hit lets a quoted `openapi` that is no key, or has an
    // unquoted value, be passed over without hiding a later match.
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      std::size_t i = at + key.size();
      while (i < text.size() && blank(text[i])) ++i;
      if (i >= text.size() || text[i] != ':') continue;
      ++i;
      while (i < text.size() && blank(text[i])) ++i;
      // The value's quote may differ from the key's, so `"openapi": '3.0.3'` is accepted.
      if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) continue;
      const std::string_view value = text.substr(i + 1);
      // The trailing dot is part of the marker: a bare "3.0" counts as no version.
      if (value.starts_with("3.0.")) return Version::V3_0;
      if (value.starts_with("3.1.")) v31 = true;
    }
  }
  if (v31) return Version::V3_1;
  return std::nullopt;
}

std::string entry(std::string_view text, std::string_view location) {
  return fmt::format("- Error: `{}`.\n  At path `{}`\n", text, location);
}

using support::ascii::lower;

// Gives at least one part, even for empty text, so callers may read the first element unchecked.
// Adjacent separators produce empty parts.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty needle matches everywhere and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Accepts null and non-objects and answers null, so lookups can be chained and tested once at the
// end. The pointer refers into the document and is valid only while that is left unchanged.
const json* member(const json* object, const std::string& name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

const json* member_object(const json* object, const std::string& name) {
  const json* found = member(object, name);
  return found != nullptr && found->is_object() ? found : nullptr;
}

// Rule 1: any non-empty `headers` of a response written in place under `paths`.
bool has_response_headers(const json& document) {
  const json* paths = member_object(&document, "paths");
  if (paths == nullptr) return false;
  for (const auto& [_, item] : paths->items()) {
    if (!item.is_object()) continue;
    for (const auto& [__, operation] : item.items()) {
      // Path item members that are no operations, such as a `parameters` list, give null here and
      // are skipped.
      const json* responses = member_object(&operation, "responses");
      if (responses == nullptr || responses->empty()) continue;
      for (const auto& [___, response] : responses->items()) {
        const json* headers = member_object(&response, "headers");
        if (headers != nullptr && !headers->empty()) return true;
      }
    }
  }
  return false;
}

// Rule 2: the `in` of the parameter at `location`, when it can be found the way the rule walks.
std::optional<std::string> parameter_in(const json& document, std::string_view location) {
  // The empty location must go first, since `substr(1)` throws on an empty view. After it the
  // leading slash is dropped, so `/components/parameters/Limit` gives the three steps
  // `components`, `parameters` and `Limit`.
  if (location.empty()) return std::nullopt;
  const auto steps = split(location.substr(1), '/');
  const json* parameter = nullptr;
  if (steps[0].starts_with("components")) {
    if (steps.size() < 3) return std::nullopt;
    parameter = member_object(member_object(member_object(&document, steps[0]), steps[1]), steps[2]);
  } else if (steps[0].starts_with("paths")) {
    // `/paths/~1pets/get/parameters/0` gives five steps; deeper ones are ignored. Unescaping
    // `~1pets` to `/pets` has to wait until after the split, or its slash would act as a
    // separator.
    if (steps.size() < 5) return std::nullopt;
    const json* item = member_object(member_object(&document, steps[0]), replace_all(steps[1], "~1", "/"));
    const json* list = member(member_object(item, steps[2]), steps[3]);
    if (list == nullptr || !list->is_array()) return std::nullopt;
    const std::string& index_text = steps[4];
    // Only digits, and at most 18 of them, reach `std::stoull`: the largest such number is below
    // 10^18 and fits 64 bits, so the conversion can't throw.
    if (index_text.empty() || !std::all_of(index_text.begin(), index_text.end(), ::isdigit) || index_text.size() > 18)
      return std::nullopt;
    const std::size_t index = std::stoull(index_text);
    if (index >= list->size() || !(*list)[index].is_object()) return std::nullopt;
    parameter = &(*list)[index];
  }
  // `parameter` is still null when the first step was neither kind or a lookup failed; `member`
  // turns that into null as well.
  const json* in = member(parameter, "in");
  if (in == nullptr || !in->is_string()) return std::nullopt;
  return in->get<std::string>();
}

// The rewrites are tried in order and the first that fits wins; otherwise the validator's message
// is returned as it is. The message text only raises a suspicion for the two oneOf rules, which
// then consult the document before they reword anything.
std::string subset_text(const json& document, const validator::Violation& violation) {
  const std::string& message = violation.message;
  const std::string& location = violation.location;
  const bool one_of = message.find(validator::kOneOfText) != std::string::npos;
  if (one_of && message.find(R"("headers":)") != std::string::npos && has_response_headers(document)) {
    return "We don't support headers in response objects, please remove it or leave it as empty.";
  }
  if (one_of && location.find("/parameters/") != std::string::npos &&
      lower(message).find(R"("in":"path")") != std::string::npos) {
    if (auto in = parameter_in(document, location)) {
      const std::string value = lower(*in);
      // The message may hold `"in":"path"` somewhere deeper while the parameter's own `in` is
      // `query`. The failure then has another cause, so control falls through to the later rules.
      // The reply quotes the value in its original spelling.
      if (value != "query" && value != "header") {
        return "We only support the following values [`query`, `header`] for `in` in the parameter section. Invalid "
               "used value is `" +
               *in + "`";
      }
    }
  }
  if (message.starts_with("Additional properties are not allowed ('") && location.starts_with("/paths") &&
      message.find("/{") != std::string::npos) {
    // Only the opening phrase is swapped; the parenthesised list of unexpected names, such as
    // '/pets/{id}', stays behind it.
    return replace_all(message, "Additional properties are not allowed",
                       "We are not allowing path parameters yet replace {param} in url to query or request body for "
                       "now");
  }
  return message;
}

// The validator matches `pattern` and `patternProperties` with std::regex, whose matcher recurses
// once or more per character: a member name at the 4 KiB limit needs several MiB of stack in a
// sanitizer build. The matching therefore runs on a thread of its own with a stack sized for the
// limits; the caller waits for it, so the call stays synchronous.
constexpr std::size_t kValidatorStackBytes = std::size_t{64} << 20;

// The job lives in this stack frame and the thread holds a pointer to it, so joining before the
// return is what keeps that pointer valid.
void run_with_validator_stack(const std::function<void()>& body) {
  struct Job {
    const std::function<void()>* body;
    std::exception_ptr failure;
  } job{&body, nullptr};
  // Without captures the lambda converts to the plain function pointer that `pthread_create`
  // expects. An exception leaving a thread's start function would end the process, so it is stored
  // and rethrown on the caller's side.
  auto trampoline = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      (*j->body)();
    } catch (...) {
      j->failure = std::current_exception();
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kValidatorStackBytes) == 0 &&
              pthread_create(&thread, &attr, trampoline, &job) == 0;
    // Destroyed only after a successful init; a thread already created is not affected by it.
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    // No thread to be had: the limits still bound the recursion to what a main-thread stack holds
    // in an optimised build.
    trampoline(&job);
  } else {
    pthread_join(thread, nullptr);
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

// Validity first; the violations are enumerated only for a document that fails.
std::optional<std::vector<validator::Violation>> check(const validator::CompiledSchema& schema, const json& document) {
  // Stays empty for a valid document, so callers can test the optional itself. The other thread
  // writes it, and it is read only after the join.
  std::optional<std::vector<validator::Violation>> out;
  run_with_validator_stack([&] {
    if (!schema.is_valid(document)) out = schema.violations(document);
  });
  return out;
}

// Syntax errors and exceeded limits are both reported as a deserialization failure under the
// schema's own file name, which tells them apart from faults in the user's document.
std::expected<validator::CompiledSchema, OpenApiParserError> load_schema(std::string_view text,
                                                                          std::string_view name) {
  auto parsed = input::read_json(text);
  if (auto* error = std::get_if<JsonError>(&parsed))
    return std::unexpected(OpenApiParserError::unable_to_deserialize_json(std::string(name), *error));
  if (auto* over = std::get_if<input::LimitViolation>(&parsed))
    return std::unexpected(OpenApiParserError::unable_to_deserialize_json(std::string(name), JsonError{over->what}));
  return validator::CompiledSchema::compile(std::get<json>(parsed));
}

}  // namespace

namespace validator {

std::expected<nlohmann::json, OpenApiParserError> read_checked_json(std::string_view name, std::string_view text) {
  // Comes before the parser, so an oversized text is never parsed.
  if (text.size() > input::kMaxTextBytes) {
    return std::unexpected(OpenApiParserError::input_over_limit(
        std::string(name), "",
        fmt::format("it is {} bytes long, over the limit of {} bytes", text.size(), input::kMaxTextBytes)));
  }
  auto parsed = input::read_json(text);
  if (auto* over = std::get_if<input::LimitViolation>(&parsed)) {
    return std::unexpected(OpenApiParserError::input_over_limit(
        std::string(name), over->location.empty() ? std::string() : "`" + over->location + "`", over->what));
  }
  // Works on the raw text and therefore comes before the syntax error is reported: broken JSON
  // without a marker is an unknown specification, while broken JSON marked 3.1 is still reported
  // as a syntax error.
  const auto version = detect_version(text);
  if (!version) return std::unexpected(OpenApiParserError::unknown_open_api_specification(std::string(name)));
  if (auto* error = std::get_if<JsonError>(&parsed))
    return std::unexpected(OpenApiParserError::unable_to_deserialize_json(std::string(name), *error));
  if (*version == Version::V3_1)
    return std::unexpected(OpenApiParserError::unsupported_open_api_version(std::string(name), "3.1"));
  return std::move(std::get<json>(parsed));
}

std::expected<nlohmann::json, OpenApiParserError> validate_to_json(std::string_view name, std::string_view text) {
  auto document = read_checked_json(name, text);
  if (!document) return std::unexpected(std::move(document).error());

  auto published = load_schema(published_schema_text(), "openapi_v3_0_3.json");
  if (!published) return std::unexpected(std::move(published).error());
  // A failure returns here, so the subset stage sees only documents that satisfy the published
  // schema.
  if (auto violations = check(*published, *document)) {
    std::string listing = "\n";
    for (const auto& violation : *violations) listing += entry(violation.message, violation.location);
    return std::unexpected(OpenApiParserError::open_api_specification_not_fulfilled(std::string(name), listing));
  }

  auto subset = load_schema(subset_schema_text(), "kelv_openapi_v3_0_3.json");
  if (!subset) return std::unexpected(std::move(subset).error());
  if (auto violations = check(*subset, *document)) {
    // Unlike the listing above, this one puts a newline before each entry, which leaves a blank
    // line between entries.
    std::string listing;
    for (const auto& violation : *violations) {
      listing += "\n";
      listing += entry(subset_text(*document, violation), violation.location);
    }
    return std::unexpected(OpenApiParserError::kelv_open_api_specification_not_fulfilled(std::string(name), listing));
  }
  return document;
}

}  // namespace validator

std::expected<void, OpenApiParserError> validate_specification(std::string_view name, std::string_view text) {
  auto document = validator::validate_to_json(name, text);
  if (!document) return std::unexpected(std::move(document).error());
  return {};
}

}  // namespace kelv::openapi
