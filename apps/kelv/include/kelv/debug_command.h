// `kelv debug`: the text form of a binary, its imports and exports, and the metadata of a binary
// or an application package. Reads one file; needs no project, login or runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kelv/cli.h"
#include "kelv/failure.h"
#include "support/error.h"

namespace kelv::cli {

enum class DebugCommandErrorCode : std::uint8_t {
  FileDoesNotExistError,       // "File does not exist at path: <path>"
  ReadError,                   // "Failed to read file: <io text>", the I/O error as cause
  ModuleHostError,             // the module helpers' error, shown as its own
  InvalidFileExtentsionError,  // "File extension <ext> is invalid, valid extensions are: ..."
  NoFileExtentsionError,
  KelvConfigCacheError,  // shown as its own
  KelvFileError,         // shown as its own
};
std::string_view debug_name(DebugCommandErrorCode code) noexcept;
using DebugCommandError = support::Error<DebugCommandErrorCode>;
using DebugResult = std::expected<void, DebugCommandError>;

DebugResult print_wat(const debug_cmd::WatCommand& command);
DebugResult print_module_imports(const std::string& module_path);
DebugResult print_module_exports(const std::string& module_path);
DebugResult show_file_metadata(const std::string& module_path);

enum class FileKind { Wasm, Package };
// By the final path component's extension, exactly and case-sensitively.
std::expected<FileKind, DebugCommandError> file_kind(const std::string& module_path);

}  // namespace kelv::cli
