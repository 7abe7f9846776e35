/*
 * Turns telemetry events into lines on the console and command failures into readable reports.
 * setup_logger comes first: it settles styling, verbosity and level for the process and installs a
 * ConsoleLogger as the sink. An event then passes through write, which has format build the pieces
 * and hands them to the writer. Failure reports are built as plain strings, and
 * log_command_failure sends them through telemetry, so they leave by the same path as other
 * events.
 */
#include "kelv/console.h"

#include "kelv-command-lib/error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kelv/cli.h"
#include "support/ascii.h"
#include "support/term.h"

namespace kelv::cli {

namespace {

std::atomic<bool> g_verbose{false};
// Set by the first setup_logger call and not cleared again, so the logger can be installed once
// per process.
std::atomic<bool> g_installed{false};

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBracket = "38;2;105;105;105";

// One styled piece: its sequence, the text and the reset; the bare text when styling is off.
std::string paint(std::string_view text, std::string_view params, bool styled) {
  if (!styled) return std::string(text);
  return fmt::format("\x1b[{}m{}{}", params, text, kReset);
}
// A piece with no colour of its own that still ends in a reset.
std::string reset_after(std::string_view text, bool styled) {
  return styled ? fmt::format("{}{}", text, kReset) : std::string(text);
}

// Gives only the parameters of the escape sequence; paint adds the rest. Errors are bold red, and
// Trace shares the cyan default.
std::string_view level_style(telemetry::Level level) {
  switch (level) {
    case telemetry::Level::Error: return "1;31";
    case telemetry::Level::Warn: return "33";
    case telemetry::Level::Info: return "32";
    case telemetry::Level::Debug: return "34";
    default: return "36";
  }
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Case is ignored but the word has to match in full: "WARN" gives Warn, while "warning", like an
// unset variable, gives Info.
telemetry::Level log_level_from(std::optional<std::string_view> value) {
  if (!value) return telemetry::Level::Info;
  const std::string lower = support::ascii::lower(*value);
  if (lower == "error") return telemetry::Level::Error;
  if (lower == "warn") return telemetry::Level::Warn;
  if (lower == "info") return telemetry::Level::Info;
  if (lower == "debug") return telemetry::Level::Debug;
  if (lower == "trace") return telemetry::Level::Trace;
  return telemetry::Level::Info;
}

ConsoleLogger::ConsoleLogger(bool verbose, Writer writer) : verbose_(verbose), writer_(std::move(writer)) {
  // Tests the member, not the parameter, which has already been moved from.
  if (!writer_) writer_ = write_stdout;
}

// Unstyled, the short form reads "level [ target ] message" and the verbose one "[ time ] level [
// target ] [ file:line ] message", with a block of fields before the message if there are any. The
// level and target pieces end in a blank, and only the message piece closes the line.
std::vector<std::string> ConsoleLogger::format(const telemetry::Event& e, bool verbose, bool styled) {
  std::string level = paint(telemetry::level_name(e.level), level_style(e.level), styled);
  auto open = [&](std::string_view b) { return paint(b, kBracket, styled); };
  std::vector<std::string> pieces;
  if (!verbose) {
    pieces.push_back(level + " " + open("[") + " " + reset_after(e.target, styled) + " " + open("]") + " ");
    pieces.push_back(reset_after(e.message, styled) + "\n");
    return pieces;
  }
  // Cut to whole seconds so that %S has no fraction to print.
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(e.time);
  std::string time = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", secs);
  // A std::string can't be built from a null pointer, so an event without a file gets an empty
  // name.
  std::string file = e.file != nullptr ? e.file : "";
  pieces.push_back(fmt::format("{} {} {} {} {} {} {} {} {}:{} {} ", open("["), reset_after(time, styled), open("]"),
                               level, open("["), reset_after(e.target, styled), open("]"), open("["),
                               reset_after(file, styled), e.line, open("]")));
  if (!e.fields.empty()) {
    std::map<std::string, std::string> fields;  // byte order; a repeated key keeps its last value
    for (const auto& f : e.fields) fields.insert_or_assign(std::string(f.name), telemetry::field_text(f.value));
    std::string block = "\n\t" + open("{") + " ";
    for (const auto& [k, v] : fields) block += paint(k, "3", styled) + " = " + paint(v, "3", styled);
    block += open("}") + "\n";
    pieces.push_back(std::move(block));
  }
  pieces.push_back(reset_after(e.message, styled) + "\n");
  return pieces;
}

void ConsoleLogger::write(const telemetry::Event& event) {
  auto pieces = format(event, verbose_, support::term::styling());
  // A progress line on the terminal stays under the records: cleared, record written, redrawn.
  support::term::StatusLine::global().write_above([&] {
    // All pieces go out inside one write_above call, so the progress line isn't redrawn in the
    // middle of a record.
    for (const auto& piece : pieces) writer_(piece);
  });
}

std::expected<void, CliError> setup_logger(bool verbose) {
  // exchange tests and sets in one step, so of two simultaneous calls only one goes on. The other
  // fails before touching styling, sinks or level.
  if (g_installed.exchange(true))
    return std::unexpected(CliError(CliErrorCode::LoggerAlreadyInstalled, "a logger is already installed"));
  support::term::set_styling(support::term::detect_styling());
  if (verbose) {
    g_verbose.store(true);
    kelv::command::set_verbose_reports(true);
  }
  telemetry::clear_sinks();
  telemetry::add_sink(std::make_shared<ConsoleLogger>(verbose));
  // The level comes from the environment alone; `verbose` changes the layout and the reports, not
  // which events pass.
  const char* level = std::getenv(std::string(kLogLevelVariable).c_str());
  telemetry::set_max_level(log_level_from(level ? std::optional<std::string_view>(level) : std::nullopt));
  return {};
}

bool verbose_output() noexcept { return g_verbose.load(); }
// Follows the styling switch, so turning styling off also makes new_project_options report a
// non-interactive run.
bool interactive() noexcept { return support::term::styling(); }

std::string print_error_report(const CommandFailure& failure) {
  return print_error_report(failure, verbose_output(), support::term::styling());
}

// The short form leaves the causes out and points to --verbose. The verbose form numbers them from
// 0, as in "0: first cause". Both begin with a line break, so in the log the report starts below
// the record's prefix.
std::string print_error_report(const CommandFailure& f, bool verbose, bool styled) {
  std::string out = "\n";
  if (verbose) {
    out += "\t" + paint(f.message, "31", styled) + "\n";
    if (!f.causes.empty()) {
      out += "\t" + paint("Caused by:", "1;96", styled) + "\n";
      for (std::size_t i = 0; i < f.causes.size(); ++i)
        out += "\t\t" + paint(std::to_string(i), "1", styled) + paint(":", "1", styled) + " " +
               reset_after(f.causes[i], styled) + "\n";
    }
    return out;
  }
  out += "\t" + f.message + "\n";
  out += "\n" + paint("For more details, run the command again with the", "95", styled) + " " +
         paint("--verbose", "1;3", styled) + " " + paint("flag.", "95", styled) + "\n";
  return out;
}

void log_command_failure(const CommandFailure& failure) {
  telemetry::error("Kelv::Command", "Failure execution of command: " + print_error_report(failure));
}

NewProjectOptions new_project_options(const NewCommand& c) {
  // The values are passed by position, so their order has to follow that of NewProjectOptions.
  return NewProjectOptions{c.template_, c.specification, c.path, c.name, c.language, c.version, c.base_path,
                           c.force,     c.use_workspace, interactive()};
}

}  // namespace kelv::cli
