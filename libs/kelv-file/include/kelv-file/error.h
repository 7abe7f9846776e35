// The one error enumeration of the package library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "support/error.h"

namespace kelv::file {

struct ApplicationEnvValue;

enum class KelvFileErrorCode : std::uint8_t {
  StdIoError,
  RecordEncodeError,
  RecordDecodeError,
  UnknownFileVersion,
  UnableToReadAddressTable,
  FailedToDecodeField,
  TableSizeExceedsPlatformLimit,
  UnableToMapEnvFromKelvJsonWamEnv,
  UnMappedWasiVersion,
  InvalidTargetTriple,
  // Why a deploy body or a stored trigger form was refused (`JsonReadError`, below); a target
  // triple there is InvalidTargetTriple.
  MissingField,
  DuplicateField,
  UnknownVariant,
  InvalidType,
  InvalidValue,
  InvalidLength,
  TrailingCharacters,
  Malformed,
  EndOfInput,
  RecursionLimit,
};
std::string_view debug_name(KelvFileErrorCode code) noexcept;

using KelvFileError = support::Error<KelvFileErrorCode>;

// A JSON text that one of this library's readers refused (the deploy endpoints' bodies, the
// stored trigger form): one of the variants MissingField .. RecursionLimit or InvalidTargetTriple,
// the reader's sentence, and the 1-based line and column where the reader stopped. The display
// form is "<message> at line L column C"; `message()` is the sentence alone.
class JsonReadError : public KelvFileError {
 public:
  JsonReadError(KelvFileErrorCode code, std::string message, std::size_t line, std::size_t column);

  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

// The text of a source that ended before an announced length or a fixed-size read.
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of input";

// Variants 0-2 wrap an I/O, encoder or decoder error transparently: the display is that error's
// own text and nothing else.
KelvFileError std_io_error(std::error_code error);
KelvFileError std_io_error(std::string_view text);
KelvFileError record_encode_error(std::string_view text);
KelvFileError record_decode_error(std::string_view text);
// "Kelv application files with version '{version}' is not supported. Error: {error}"
KelvFileError unknown_file_version(std::string_view version, std::string_view error);
// "Failed to read the address table with error '{text}'"
KelvFileError unable_to_read_address_table(std::string_view text);
// "Failed to decode field '{text}'"
KelvFileError failed_to_decode_field(std::string_view text);
// "Table size exceeds platform limit"
KelvFileError table_size_exceeds_platform_limit();
// "Type mismatch: Can't map from kelv.json value: `{json}` to kelv application value: `{app}`"
// (both in their debug form).
KelvFileError unable_to_map_env(const ApplicationEnvValue& kelv_json_value, const ApplicationEnvValue& app_value);
// "Kelv application exports version `{export_name}` witch its not supported."
KelvFileError unmapped_wasi_version(std::string_view export_name);
// A target triple's text names a part the parser does not know; the sentence names it.
KelvFileError invalid_target_triple(std::string text);

}  // namespace kelv::file
