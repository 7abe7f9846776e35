/*
 * Maps CliErrorCode values to fixed names that match their enumerators, spelling included, as
 * views of string literals that stay valid for the whole run.
 */
#include "kelv/error.h"

namespace kelv::cli {

std::string_view debug_name(CliErrorCode code) noexcept {
  switch (code) {
    case CliErrorCode::FileDoesNotExistError: return "FileDoesNotExistError";
    case CliErrorCode::ReadError: return "ReadError";
    case CliErrorCode::ModuleHostError: return "ModuleHostError";
    case CliErrorCode::InvalidFileExtentsionError: return "InvalidFileExtentsionError";
    case CliErrorCode::NoFileExtentsionError: return "NoFileExtentsionError";
    case CliErrorCode::KelvConfigCacheError: return "KelvConfigCacheError";
    case CliErrorCode::KelvFileError: return "KelvFileError";
    case CliErrorCode::LoggerAlreadyInstalled: return "LoggerAlreadyInstalled";
    case CliErrorCode::InvalidKeyValue: return "InvalidKeyValue";
    case CliErrorCode::InvalidArguments: return "InvalidArguments";
    case CliErrorCode::RuntimeRecordIo: return "RuntimeRecordIo";
  }
  // Reached when the value matches no case, such as an integer cast to the enum, so the caller
  // still gets a printable name.
  return "CliError";
}

}  // namespace kelv::cli
