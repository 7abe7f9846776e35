/*
 * Turns configuration and deploy results into text for the log. The format functions build one
 * table per region and join them under a heading; the print functions pass the finished text to
 * telemetry at Info level. Keys, values and region names go through one helper that masks and
 * escapes them, so a new column with outside text must use it too.
 */
#include "kelv-command-deploy/report.h"

#include <fmt/format.h>

#include <cctype>

#include "kelv-command-deploy/text_table.h"
#include "support/debug_text.h"
#include "support/term.h"
#include "telemetry/log.h"

namespace kelv::deploy {

namespace term = support::term;

namespace {

// A value as a cell shows it: credentials masked, control characters escaped so that a value
// from a `.env` file cannot drive the terminal; line breaks stay and give the cell more lines.
std::string shown(std::string_view text) {
  // Masking comes first so that it sees the original text and not one with escapes mixed in.
  std::string masked = support::mask_credentials(text);
  std::string out;
  out.reserve(masked.size());
  for (char c : masked) {
    // Without the cast a signed char from 0x80 up would compare as below 0x20, and UTF-8 letters
    // would be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string block(std::string_view region, const TextTable& table) {
  return fmt::format("{}:\n{}", shown(region), table.render(kReportWidth));
}

std::string report(std::string_view heading, const std::vector<std::string>& blocks) {
  std::string out = fmt::format("{}:\n", heading);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The separator goes between blocks only; without any regions the report is just the heading
    // line.
    if (i > 0) out += '\n';
    out += blocks[i];
  }
  return out;
}

}  // namespace

std::string format_merged_config(const MergedConfig& merged) {
  std::vector<std::string> blocks;
  for (const auto& [region, values] : merged) {
    TextTable table({"Key", "Value", "Source"});
    for (const auto& [key, resolved] : values) {
      // A key without a value still gets its row, so the table shows that the key is known and
      // where it came from.
      table.add_row({shown(key), resolved.value ? shown(*resolved.value) : std::string("None"),
                     shown(resolved.source.display())});
    }
    blocks.push_back(block(region, table));
  }
  return report("Resolved environment variable configuration", blocks);
}

std::string format_resolved_config(const ResolvedConfig& resolved) {
  // Regions in byte order: the same report on every run.
  std::map<std::string_view, const RegionEnvValues*> regions;
  // Holds views and pointers into resolved instead of copies, which works because resolved
  // outlives this local map.
  for (const auto& [region, values] : resolved) regions.emplace(region, &values);
  std::vector<std::string> blocks;
  for (const auto& [region, values] : regions) {
    TextTable table({"Key", "Type", "Value", "Optional"});
    for (const auto& [key, env] : *values) {
      table.add_row({shown(key), std::string(config::type_name(env.value.type())), shown(env.value.display()),
                     env.optional ? "true" : "false"});
    }
    blocks.push_back(block(region, table));
  }
  return report("Environment variables per region", blocks);
}

void print_merged_config(const MergedConfig& merged) {
  // Checked before formatting, so no tables are built when the level is off.
  if (!telemetry::enabled(telemetry::Level::Info)) return;
  telemetry::info("ResolvedConfig", format_merged_config(merged));
}

void print_resolved_config(const ResolvedConfig& resolved) {
  if (!telemetry::enabled(telemetry::Level::Info)) return;
  telemetry::info("ResolvedConfig", format_resolved_config(resolved));
}

// Tries the trigger kinds in turn and takes whatever is left as a job. A new kind needs its own
// branch before that last step, where std::get throws for anything but a Job.
std::string deploy_result_line(const config::Trigger& trigger, std::string_view base_address) {
  if (const auto* http = trigger.get_if<config::Http>()) {
    std::string method = http->method;
    // std::toupper is undefined for negative values, hence the cast to unsigned char. It works on
    // a copy, as the trigger is const: get becomes GET.
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fmt::format("{} [{}] {}{}", term::paint("HTTP", term::bold(term::Color::Blue)), method, base_address,
                       http->path);
  }
  if (const auto* graphql = trigger.get_if<config::GraphQl>()) {
    return fmt::format("{} {}{}", term::paint("GraphQL", term::bold(term::Color::Green)), base_address,
                       graphql->path);
  }
  if (const auto* long_running = trigger.get_if<config::LongRunning>()) {
    return fmt::format("{} Assign to domain: {}", term::paint("Long-running", term::bold(term::Color::Cyan)),
                       long_running->domain.value_or(""));
  }
  if (const auto* cron = trigger.get_if<config::CronJob>()) {
    return fmt::format("{} Schedule: [{}] Timeout: [{}]", term::paint("Cronjob", term::bold(term::Color::Yellow)),
                       cron->schedule, cron->timeout);
  }
  const auto& job = std::get<config::Job>(trigger.value);
  // An unset timeout is printed as 0, the same as an explicit 0.
  return fmt::format("{} Timeout: [{}] Allow-parallel: [{}]", term::paint("Job", term::bold(term::Color::Magenta)),
                     job.timeout.value_or(0), job.allow_parallel ? "true" : "false");
}

// Logs one heading and then a line per trigger; with no triggers the heading stands alone.
void print_deploy_result(std::span<const config::Trigger> triggers, std::string_view base_address) {
  if (!telemetry::enabled(telemetry::Level::Info)) return;
  telemetry::info("Kelv::Deploy", "Application is deployed as: ");
  for (const config::Trigger& trigger : triggers) {
    telemetry::info("Kelv::Deploy", deploy_result_line(trigger, base_address));
  }
}

void print_target_folder_result(std::string_view application_name, std::string_view target_folder) {
  if (!telemetry::enabled(telemetry::Level::Info)) return;
  telemetry::info("Kelv::Deploy", fmt::format("Application `{}` is deploy to: {}", application_name, target_folder));
}

}  // namespace kelv::deploy
