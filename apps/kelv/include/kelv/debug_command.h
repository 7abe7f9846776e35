// `kelv debug`: the text form of a binary, its imports and exports, and the metadata of a binary
// or an application package. Reads one file; needs no project, login or runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kelv/cli.h"
#include "kelv/error.h"
#include "kelv/failure.h"
#include "support/error.h"

namespace kelv::cli {

// Failures are CliError (kelv/error.h), of its debug commands' variants.
using DebugResult = std::expected<void, CliError>;

DebugResult print_wat(const debug_cmd::WatCommand& command);
DebugResult print_module_imports(const std::string& module_path);
DebugResult print_module_exports(const std::string& module_path);
DebugResult show_file_metadata(const std::string& module_path);

enum class FileKind { Wasm, Package };
// By the final path component's extension, exactly and case-sensitively.
std::expected<FileKind, CliError> file_kind(const std::string& module_path);

}  // namespace kelv::cli
