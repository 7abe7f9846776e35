// The error enumeration of the program's own functions: the debug commands, the logger's set-up,
// reading the parsed arguments into their records, the runtime records `kelv stop` reads. The
// other commands fail with their libraries' errors (failure.h reports them).
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"

namespace kelv::cli {

enum class CliErrorCode : std::uint8_t {
  // The debug commands.
  FileDoesNotExistError,       // "File does not exist at path: <path>"
  ReadError,                   // "Failed to read file: <io text>", the I/O error as cause
  ModuleHostError,             // the module helpers' error, shown as its own
  InvalidFileExtentsionError,  // "File extension <ext> is invalid, valid extensions are: ..."
  NoFileExtentsionError,
  KelvConfigCacheError,  // shown as its own
  KelvFileError,         // shown as its own
  // The program's set-up.
  LoggerAlreadyInstalled,  // "a logger is already installed"
  InvalidKeyValue,         // "invalid KEY=value: no `=` found in `{word}`"
  InvalidArguments,        // the extraction's text, shown as a usage error
  RuntimeRecordIo,         // the system's text of the failure
};
std::string_view debug_name(CliErrorCode code) noexcept;
using CliError = support::Error<CliErrorCode>;

}  // namespace kelv::cli
