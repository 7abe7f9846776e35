// The debug command's listing of a package's deployable settings: triggers, environment values,
// scaling and capabilities (identity fields and code are not shown).
#pragma once

#include <string>

#include "kelv-file/records.h"

namespace kelv::file {

// The listing as text, one line per setting, each ending in "\n". Section headings are painted
// bold through support::term (plain when styling is off).
std::string format_application_metadata(const KelvApplication& application);
// Writes the listing to standard output; output failures are ignored.
void print_application_metadata(const KelvApplication& application);

}  // namespace kelv::file
