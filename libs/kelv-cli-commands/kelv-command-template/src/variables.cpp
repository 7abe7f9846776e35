/*
 * Turns the variables of a template definition into questions and the answers into a JSON object
 * keyed by variable. prompt_template_variables walks the definition and calls ask, which takes its
 * wording from variable_question and picks a prompt by type. Both decide whether a default is
 * offered by the same test, not optional and has_default, so the wording and the prompt must be
 * changed together. Defaults are shown as text through value_text, and list answers are split at
 * commas and read piece by piece.
 */
#include "kelv-command-template/variables.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "support/ascii.h"

namespace kelv::tpl {

namespace prompt = support::prompt;

// The names become part of the questions, as in "Input a int for value port", so changing one
// changes what the user reads.
std::string_view variable_type_name(VariableType type) noexcept {
  switch (type) {
    case VariableType::String: return "string";
    case VariableType::Int: return "int";
    case VariableType::Float: return "float";
    case VariableType::Bool: return "bool";
    case VariableType::ArrayString: return "string array";
    case VariableType::ArrayInt: return "int array";
    case VariableType::ArrayFloat: return "float array";
    case VariableType::ArrayBool: return "bool array";
    case VariableType::Unkown: return "unkown";
  }
  return "unkown";
}

namespace {

std::string float_text(double d) {
  // Large enough for the extremes: the largest double takes 309 digits in fixed notation.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

bool is_array(VariableType t) {
  return t == VariableType::ArrayString || t == VariableType::ArrayInt || t == VariableType::ArrayFloat ||
         t == VariableType::ArrayBool;
}

// The index of the VariableValue alternative that matches a (scalar or element) type.
std::size_t matching_index(VariableType t) {
  // The numbers must follow the order of the alternatives in VariableValue, because has_default
  // relies on them to make the std::get calls in ask valid.
  switch (t) {
    case VariableType::String:
    case VariableType::ArrayString: return 0;
    case VariableType::Int:
    case VariableType::ArrayInt: return 1;
    case VariableType::Float:
    case VariableType::ArrayFloat: return 2;
    // Bool, ArrayBool and Unkown end up here.
    default: return 3;
  }
}

// Joins the list default into the comma form that pieces can split again. Elements of another type
// are left out: an int array holding 1, "x" and 3 gives "1, 3". A list with no fitting element
// gives an empty text, not nullopt.
std::optional<std::string> array_default_text(const TemplateVariable& v) {
  if (!v.arr) return std::nullopt;
  std::string out;
  // A flag is used instead of testing out for emptiness, since a first element may itself be an
  // empty string and still needs its separator.
  bool first = true;
  for (const auto& e : *v.arr) {
    if (e.index() != matching_index(v.var_type)) continue;
    if (!first) out += ", ";
    out += value_text(e);
    first = false;
  }
  return out;
}

// A scalar default counts only if it holds the type of the variable; an int variable with a string
// default is treated as having none.
bool has_default(const TemplateVariable& v) {
  if (is_array(v.var_type)) return v.arr.has_value();
  return v.value && v.value->index() == matching_index(v.var_type);
}

// Being optional wins over a default.
std::string marker(const TemplateVariable& v, bool offers_default) {
  if (v.optional) return ", (optional)";
  if (offers_default) return ", Default";
  return ", (Required)";
}

// JSON has no form for NaN or infinity, so these become null.
nlohmann::json float_json(double d) { return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr); }

// Empty pieces are kept: "a, b,,c" gives "a", "b", "" and "c", and an empty answer gives one empty
// piece.
std::vector<std::string> pieces(std::string_view answer) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = answer.find(',', start);
    std::string_view piece = answer.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.emplace_back(support::ascii::trim(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Asks for one variable and converts the answer to the JSON type that fits it. Errors of the
// prompt are passed on unchanged; the caller wraps them.
prompt::Result<nlohmann::json> ask(const TemplateVariable& v, const prompt::Theme& theme, const prompt::Terminal& term) {
  const std::string question = variable_question(v);
  // An optional variable never offers its default.
  const bool offers = !v.optional && has_default(v);
  switch (v.var_type) {
    case VariableType::String: {
      // A string variable with a list is a choice among its items, so prefix, suffix and default
      // play no part.
      if (v.arr) {
        std::vector<std::string> items;
        for (const auto& e : *v.arr) items.push_back(value_text(e));
        auto chosen = prompt::choose(question, items, 0, theme, term);
        if (!chosen) return std::unexpected(chosen.error());
        return nlohmann::json(items[*chosen]);
      }
      prompt::TextQuestion q{.question = question, .allow_empty = v.optional};
      // std::get cannot throw here, because offers implies that has_default has checked the
      // alternative.
      if (offers) q.default_value = std::get<std::string>(*v.value);
      const auto& pre = v.required_prefix;
      const auto& suf = v.required_suffix;
      if (pre || suf) {
        // Returning nullopt accepts the answer. With both rules set, the message names both even
        // if only one is broken; with just the prefix "/", the answer "api" gets "The value needs
        // to start with `/`".
        q.validate = [pre, suf](std::string_view a) -> std::optional<std::string> {
          bool ok_pre = !pre || a.starts_with(*pre);
          bool ok_suf = !suf || a.ends_with(*suf);
          if (ok_pre && ok_suf) return std::nullopt;
          if (pre && suf) return fmt::format("The value needs to start with `{}` and end with `{}`", *pre, *suf);
          if (pre) return fmt::format("The value needs to start with `{}`", *pre);
          return fmt::format("The value needs to end with `{}`", *suf);
        };
      }
      auto text = prompt::ask_text(q, theme, term);
      if (!text) return std::unexpected(text.error());
      return nlohmann::json(*text);
    }
    case VariableType::Int: {
      std::optional<std::int64_t> def;
      if (offers) def = std::get<std::int64_t>(*v.value);
      auto x = prompt::ask_typed<std::int64_t>(question, def, def ? std::to_string(*def) : "", v.optional,
                                               prompt::read_i64, theme, term);
      if (!x) return std::unexpected(x.error());
      return nlohmann::json(*x);
    }
    case VariableType::Float: {
      std::optional<double> def;
      if (offers) def = std::get<double>(*v.value);
      auto x = prompt::ask_typed<double>(question, def, def ? float_text(*def) : "", v.optional, prompt::read_f64,
                                         theme, term);
      if (!x) return std::unexpected(x.error());
      return float_json(*x);
    }
    case VariableType::Bool: {
      std::optional<bool> def;
      if (offers) def = std::get<bool>(*v.value);
      auto x = prompt::ask_typed<bool>(question, def, def ? (*def ? "true" : "false") : "", v.optional,
                                       prompt::read_bool, theme, term);
      if (!x) return std::unexpected(x.error());
      return nlohmann::json(*x);
    }
    case VariableType::ArrayString:
    case VariableType::ArrayInt:
    case VariableType::ArrayFloat:
    case VariableType::ArrayBool: {
      prompt::TextQuestion q{.question = question, .allow_empty = v.optional};
      if (offers) q.default_value = array_default_text(v);
      auto text = prompt::ask_text(q, theme, term);
      if (!text) return std::unexpected(text.error());
      nlohmann::json list = nlohmann::json::array();
      // For the typed lists a piece that cannot be read is dropped, so "1, x, 3" gives [1,3] for
      // an int array; a string array keeps each piece.
      for (const auto& p : pieces(*text)) {
        if (v.var_type == VariableType::ArrayString) {
          list.push_back(p);
        } else if (v.var_type == VariableType::ArrayInt) {
          if (auto x = prompt::read_i64(p)) list.push_back(*x);
        } else if (v.var_type == VariableType::ArrayFloat) {
          if (auto x = prompt::read_f64(p)) list.push_back(float_json(*x));
        } else if (auto x = prompt::read_bool(p)) {
          list.push_back(*x);
        }
      }
      return list;
    }
    case VariableType::Unkown: break;
  }
  return nlohmann::json();
}

}  // namespace

std::string value_text(const VariableValue& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Bool is the remaining alternative and falls to the last branch.
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return float_text(x);
        else return x ? "true" : "false";
      },
      value);
}

std::string variable_question(const TemplateVariable& v) {
  const bool offers = !v.optional && has_default(v);
  switch (v.var_type) {
    case VariableType::String:
      // The choice list does not use the default, so the marker must not announce one.
      if (v.arr) return v.desc.value_or(fmt::format("Input a string for value {}", v.key)) + marker(v, false);
      // A string without a list is worded like the numbers.
      [[fallthrough]];
    case VariableType::Int:
    case VariableType::Float:
      return v.desc.value_or(fmt::format("Input a {} for value {}", variable_type_name(v.var_type), v.key)) +
             marker(v, offers);
    case VariableType::Bool:
      if (v.desc) return *v.desc + marker(v, offers);
      return (v.toggle ? fmt::format("Input a Bool value\nToggle {}", v.key)
                       : fmt::format("Input a Bool value for {}", v.key)) +
             marker(v, offers);
    case VariableType::ArrayString:
    case VariableType::ArrayInt:
    case VariableType::ArrayFloat:
    case VariableType::ArrayBool:
      return fmt::format("Input comma seperated {} for value:\n{}", variable_type_name(v.var_type),
                         v.desc.value_or(v.key)) +
             marker(v, offers);
    case VariableType::Unkown: break;
  }
  return v.key;
}

// Asks in the order of the definition and stops at the first failed prompt, returning none of the
// earlier answers. If two variables share a key, the later answer replaces the earlier one.
Result<TemplateContext> prompt_template_variables(const TemplateDefinition& definition,
                                                  const support::prompt::Terminal& term) {
  TemplateContext context = nlohmann::json::object();
  for (const auto& v : definition.variable) {
    // Skipped variables get no key at all, rather than the null that ask would return.
    if (v.var_type == VariableType::Unkown) continue;
    auto value = ask(v, definition.theme, term);
    if (!value) return std::unexpected(TemplateError::prompt(value.error().display()));
    context[v.key] = std::move(*value);
  }
  return context;
}

}  // namespace kelv::tpl
