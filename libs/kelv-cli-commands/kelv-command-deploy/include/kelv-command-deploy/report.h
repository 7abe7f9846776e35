// What the deploy command tells the user about a component's values and a finished deploy.
//
// Two reports of environment values, one table per region (header row, 120 columns, cells
// wrapped), each written as one INFO record with the target "ResolvedConfig":
//  - the merged configuration ("Resolved environment variable configuration:"): every value of
//    every source after merging, with its source, before conversion (verbose only);
//  - the resolved values ("Environment variables per region:"): the declared variables with
//    their types, values and optional flags.
// Values are shown with the password of any "user:password@" masked and control characters
// escaped (a line break stays a line break inside the cell).
//
// And the result lines of a deploy (target "Kelv::Deploy"): one line per trigger with its
// address, or the target folder.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kelv-command-deploy/resolve_config.h"
#include "kelv-config/trigger.h"

namespace kelv::deploy {

// The width the report tables are laid out for.
inline constexpr std::size_t kReportWidth = 120;

// The report texts (heading, line break, region blocks joined by line breaks).
std::string format_merged_config(const MergedConfig& merged);
std::string format_resolved_config(const ResolvedConfig& resolved);

// Write the reports when INFO is enabled.
void print_merged_config(const MergedConfig& merged);
void print_resolved_config(const ResolvedConfig& resolved);

// The message for one trigger ("HTTP [GET] http://host:port/path", ...); the label styled when
// terminal styling is on. `base_address` is the server's scheme, host and port.
std::string deploy_result_line(const config::Trigger& trigger, std::string_view base_address);

// "Application is deployed as: ", then one line per trigger in order.
void print_deploy_result(std::span<const config::Trigger> triggers, std::string_view base_address);
// "Application `{name}` is deploy to: {folder}"
void print_target_folder_result(std::string_view application_name, std::string_view target_folder);

}  // namespace kelv::deploy
