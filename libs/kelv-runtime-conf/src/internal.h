// Shared between the parser, the file reader and the merge; not part of the library's API.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kelv-runtime-conf/options.h"

namespace kelv::runtime_conf {

// Reads one command-line (or environment, or default) text for an option; the error is the
// reader's reason, without the option's name.
std::expected<Value, std::string> read_cli_value(const OptionSpec& option, std::string_view text);

// The records of defaults, each default text read by its option's own reader.
RuntimeConfig defaults_from_table(const Environment& env);

// Equality of two values of one option.
inline bool same_value(const Value& a, const Value& b) {
  return a == b;
}

}  // namespace kelv::runtime_conf
