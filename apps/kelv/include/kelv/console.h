// Console output of `kelv`: the logger installed as the telemetry sink, and the error report of a
// failed command.
//
// `setup_logger` runs once, right after the command line is parsed: it fixes the styling switch
// (support::term; on only when standard output and error are terminals and CLICOLOR,
// CLICOLOR_FORCE and NO_COLOR allow colour), the verbose switch and the maximum level (from
// KELV_LOG: one of error, warn, info, debug, trace in any case; anything else means info).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelv/error.h"
#include "kelv/failure.h"
#include "telemetry/log.h"

namespace kelv::cli {

inline constexpr std::string_view kLogLevelVariable = "KELV_LOG";

// The maximum level a KELV_LOG value asks for (unset or anything unknown: Info).
telemetry::Level log_level_from(std::optional<std::string_view> value);

// Writes records to standard output in the plain ("INFO [ target ] message") or the verbose
// layout ("[ time ] INFO [ target ] [ file:line ] message", fields in a block before the message).
class ConsoleLogger final : public telemetry::Sink {
 public:
  using Writer = std::function<void(std::string_view)>;
  // Writes to standard output unless `writer` is given (tests).
  explicit ConsoleLogger(bool verbose, Writer writer = {});
  void write(const telemetry::Event& event) override;

  // The pieces of one record, in the order they are written (exposed for tests).
  static std::vector<std::string> format(const telemetry::Event& event, bool verbose, bool styled);

 private:
  bool verbose_;
  Writer writer_;
};

// Fails with LoggerAlreadyInstalled ("a logger is already installed") when called twice in one
// process.
std::expected<void, CliError> setup_logger(bool verbose);
// The switches setup_logger fixed.
bool verbose_output() noexcept;
bool interactive() noexcept;

// The report of a failed command; `verbose` and `styled` default to the process's switches.
std::string print_error_report(const CommandFailure& failure);
std::string print_error_report(const CommandFailure& failure, bool verbose, bool styled);

// Logs the report as the one ERROR record of a failed run ("Kelv::Command").
void log_command_failure(const CommandFailure& failure);

}  // namespace kelv::cli
