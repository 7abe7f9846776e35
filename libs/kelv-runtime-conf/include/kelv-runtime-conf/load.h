// Loading the effective configuration at start-up: command line and environment, the chosen
// configuration file, the merge of the three sources with the origin of every value, and the
// refusal of values the runtime cannot run with.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelv-runtime-conf/arguments.h"
#include "kelv-runtime-conf/config.h"
#include "kelv-runtime-conf/environment.h"

namespace kelv::runtime_conf {

// Merges defaults, the file's record (absent when no file was read) and the argument record.
// Per value: an option given explicitly on the command line or in the environment wins, even
// when it equals the default (source Args); else the file's value when it differs from the
// default (Toml); else the default (Default). Optional values: the argument's, else the file's,
// else none. S3 and Azure values: an empty text counts as not given.
TrackedRuntimeConfig merge_runtime_config(const std::optional<RuntimeConfig>& file, const ParsedArguments& args,
                                          const Environment& env);

// Values that would make the runtime misbehave: a request time-out, a periodic interval or the
// metrics reader duration of 0. Returns a sentence naming the first such value and its origin.
std::optional<std::string> refuse_unusable_values(const TrackedRuntimeConfig& config);

// The whole start-up step. On a usage problem, help or version, or a bad configuration file the
// result says how the process ends: status 0 (help, version), 2 (command line, unusable value
// from the command line) or 101 (configuration file unreadable, unparsable or holding an
// unusable value), with the text for stdout or stderr.
std::expected<TrackedRuntimeConfig, CommandLineExit> load_runtime_config(std::span<const std::string> args,
                                                                         const Environment& env);

// `RuntimeConfig::load`: the same on the process's arguments and environment; prints and ends the
// process instead of returning a failure.
TrackedRuntimeConfig load_runtime_config_or_exit(int argc, char** argv);

// Warnings the start-up should log about the effective configuration (an in-memory database,
// whose state is lost at exit).
std::vector<std::string> startup_warnings(const TrackedRuntimeConfig& config);

}  // namespace kelv::runtime_conf
