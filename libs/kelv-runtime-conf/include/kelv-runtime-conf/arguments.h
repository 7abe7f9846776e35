// The runtime's command line: parsing with environment fallbacks, value readers, --help and
// --version, all driven by the option table (options.h).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-runtime-conf/config.h"
#include "kelv-runtime-conf/environment.h"

namespace kelv::runtime_conf {

// How the command line ends the process instead of returning a record: help or version (status
// 0, text on stdout) or a usage error (status 2, text on stderr).
struct CommandLineExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The argument record with the identifiers of the options that the command line or the
// environment gave explicitly (an explicit value wins over the file even when it equals the
// default).
struct ParsedArguments {
  RuntimeConfig config;
  std::vector<std::string_view> given;
  bool is_given(std::string_view id) const;
};

// Parses `args` (without the program name). Each option's value comes from the command line,
// else its environment key, else its default text, and goes through the option's value reader.
std::expected<ParsedArguments, CommandLineExit> parse_runtime_arguments(std::span<const std::string> args,
                                                                        const Environment& env);

// The help output. Never shows an environment variable's current value; hidden options and
// secrets' values never appear.
std::string help_text(const Environment& env);
// "kelv-runtime-conf 1.3.2" and a line break.
std::string version_text();
// The parser's standard form of a usage error: "error: <message>", the usage line and a hint.
std::string usage_error(std::string_view message);

}  // namespace kelv::runtime_conf
