// Asking a template's variables: one question per variable, typed by its `var_type`, with the
// defaults, choice lists and checks its manifest gives. The answers form the TemplateContext.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kelv-command-template/manifest.h"
#include "support/prompt.h"

namespace kelv::tpl {

// The answers by key, sorted by key: texts, 64-bit integers, floats (not finite: null), booleans
// and lists. The engine's context and the pre-commands' placeholder source.
using TemplateContext = nlohmann::json;

// "string", "int", ..., "unkown".
std::string_view variable_type_name(VariableType type) noexcept;

// A value as text: decimal integers, floats in the shortest form that reads back (never an
// exponent; whole numbers without a fraction), "true"/"false".
std::string value_text(const VariableValue& value);

// The question shown for a variable (base text and marker).
std::string variable_question(const TemplateVariable& variable);

// Asks every variable in order; PromptError at the first failing question.
Result<TemplateContext> prompt_template_variables(const TemplateDefinition& definition,
                                                  const support::prompt::Terminal& term = {});

}  // namespace kelv::tpl
