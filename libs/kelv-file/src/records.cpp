/*
 * Builds the error values of the package code, gives kinds and environment values their text
 * forms, merges environment values and writes a package to disk. The error builders pair a code
 * with a finished message, so callers pass only the varying parts. Environment values have a plain
 * form, which holds the bare value, and a debug form built on it, which adds the kind and is used
 * in the mismatch message of the merge.
 */
#include "kelv-file/records.h"

#include <fmt/format.h>

#include "support/atomic_file.h"
#include "text_forms.h"

namespace kelv::file {

std::string_view debug_name(KelvFileErrorCode code) noexcept {
  // Without a default label the compiler can warn when a new code has no case. The return after
  // the switch serves only values outside the enumeration.
  switch (code) {
    case KelvFileErrorCode::StdIoError:
      return "StdIoError";
    case KelvFileErrorCode::RecordEncodeError:
      return "RecordEncodeError";
    case KelvFileErrorCode::RecordDecodeError:
      return "RecordDecodeError";
    case KelvFileErrorCode::UnknownFileVersion:
      return "UnknownFileVersion";
    case KelvFileErrorCode::UnableToReadAddressTable:
      return "UnableToReadAddressTable";
    case KelvFileErrorCode::FailedToDecodeField:
      return "FailedToDecodeField";
    case KelvFileErrorCode::TableSizeExceedsPlatformLimit:
      return "TableSizeExceedsPlatformLimit";
    case KelvFileErrorCode::UnableToMapEnvFromKelvJsonWamEnv:
      return "UnableToMapEnvFromKelvJsonWamEnv";
    case KelvFileErrorCode::UnMappedWasiVersion:
      return "UnMappedWasiVersion";
    case KelvFileErrorCode::InvalidTargetTriple:
      return "InvalidTargetTriple";
    case KelvFileErrorCode::MissingField:
      return "MissingField";
    case KelvFileErrorCode::DuplicateField:
      return "DuplicateField";
    case KelvFileErrorCode::UnknownVariant:
      return "UnknownVariant";
    case KelvFileErrorCode::InvalidType:
      return "InvalidType";
    case KelvFileErrorCode::InvalidValue:
      return "InvalidValue";
    case KelvFileErrorCode::InvalidLength:
      return "InvalidLength";
    case KelvFileErrorCode::TrailingCharacters:
      return "TrailingCharacters";
    case KelvFileErrorCode::Malformed:
      return "Malformed";
    case KelvFileErrorCode::EndOfInput:
      return "EndOfInput";
    case KelvFileErrorCode::RecursionLimit:
      return "RecursionLimit";
  }
  return "Unknown";
}

KelvFileError invalid_target_triple(std::string text) {
  return KelvFileError(KelvFileErrorCode::InvalidTargetTriple, std::move(text));
}

JsonReadError::JsonReadError(KelvFileErrorCode code, std::string message, std::size_t line, std::size_t column)
    : KelvFileError(code, fmt::format("{} at line {} column {}", message, line, column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

// Only the message text of the system error is passed on; the numeric code is not.
KelvFileError std_io_error(std::error_code error) {
  return std_io_error(error.message());
}
KelvFileError std_io_error(std::string_view text) {
  return KelvFileError(KelvFileErrorCode::StdIoError, std::string(text));
}
KelvFileError record_encode_error(std::string_view text) {
  return KelvFileError(KelvFileErrorCode::RecordEncodeError, std::string(text));
}
KelvFileError record_decode_error(std::string_view text) {
  return KelvFileError(KelvFileErrorCode::RecordDecodeError, std::string(text));
}
KelvFileError unknown_file_version(std::string_view version, std::string_view error) {
  return KelvFileError(
      KelvFileErrorCode::UnknownFileVersion,
      fmt::format("Kelv application files with version '{}' is not supported. Error: {}", version, error));
}
KelvFileError unable_to_read_address_table(std::string_view text) {
  return KelvFileError(KelvFileErrorCode::UnableToReadAddressTable,
                       fmt::format("Failed to read the address table with error '{}'", text));
}
KelvFileError failed_to_decode_field(std::string_view text) {
  return KelvFileError(KelvFileErrorCode::FailedToDecodeField, fmt::format("Failed to decode field '{}'", text));
}
KelvFileError table_size_exceeds_platform_limit() {
  return KelvFileError(KelvFileErrorCode::TableSizeExceedsPlatformLimit, "Table size exceeds platform limit");
}
// The kelv.json value comes first here, while merge_env_value takes it second. Both have the same
// type, so the compiler does not catch a swap.
KelvFileError unable_to_map_env(const ApplicationEnvValue& kelv_json_value, const ApplicationEnvValue& app_value) {
  return KelvFileError(
      KelvFileErrorCode::UnableToMapEnvFromKelvJsonWamEnv,
      fmt::format("Type mismatch: Can't map from kelv.json value: `{}` to kelv application value: `{}`",
                  kelv_json_value.debug(), app_value.debug()));
}
KelvFileError unmapped_wasi_version(std::string_view export_name) {
  return KelvFileError(KelvFileErrorCode::UnMappedWasiVersion,
                       fmt::format("Kelv application exports version `{}` witch its not supported.", export_name));
}

std::string_view kind_name(EnvKind kind) noexcept {
  // The enumerator's number is the index, so kEnvKindNames must keep the order of EnvKind. A
  // number outside the table gives "Unknown" instead of reading past its end.
  const auto i = static_cast<std::size_t>(kind);
  return i < kEnvKindNames.size() ? kEnvKindNames[i] : "Unknown";
}

std::string_view kind_name(TriggerKind kind) noexcept {
  // Must follow the order of TriggerKind, whose numeric values index this array; inserting an
  // enumerator in the middle shifts the names after it.
  static constexpr std::string_view names[] = {"GraphQl", "Http", "LongRunning", "Cronjob", "Job"};
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(names) ? names[i] : "Unknown";
}

namespace {

struct PlainVisitor {
  // to_string has no one-byte overload, so the value is promoted to int and printed as a number:
  // 65 gives "65", not "A".
  std::string operator()(std::int8_t v) const { return std::to_string(v); }
  std::string operator()(std::uint8_t v) const { return std::to_string(v); }
  // bool and char32_t are integral types too. The constraint leaves them to their own overloads,
  // so that true prints as "true" and a character as itself, not as a number.
  template <class I>
  requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)&&(!std::is_same_v<I, char32_t>)std::string operator()(
      I v) const {
    return std::to_string(v);
  }
  std::string operator()(float v) const { return detail::float_plain(v); }
  std::string operator()(double v) const { return detail::float_plain(v); }
  std::string operator()(char32_t c) const {
    // The code point is written as UTF-8, so the result may be several bytes long.
    std::string out;
    detail::append_utf8(out, c);
    return out;
  }
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
};

}  // namespace

std::string ApplicationEnvValue::plain() const {
  return std::visit(PlainVisitor{}, value);
}

// Wraps the value in its kind's name, with quotes around characters and texts: the text hi ends in
// ("hi"), the integer 5 in (5). Floats take a debug form of their own, and the remaining kinds
// share the plain one.
std::string ApplicationEnvValue::debug() const {
  std::string inner;
  switch (kind()) {
    case EnvKind::F32:
      // std::get throws if the variant holds another type, so each case must name the type that
      // belongs to its kind.
      inner = detail::float_debug(std::get<float>(value));
      break;
    case EnvKind::F64:
      inner = detail::float_debug(std::get<double>(value));
      break;
    case EnvKind::Char:
      // The quote handed to escape_debug is the one placed around the result, so the two must be
      // changed together.
      inner = "'" + detail::escape_debug(plain(), '\'') + "'";
      break;
    case EnvKind::String:
      inner = "\"" + detail::escape_debug(std::get<std::string>(value), '"') + "\"";
      break;
    default:
      inner = plain();
  }
  return fmt::format("{}({})", kind_name(kind()), inner);
}

// The kelv.json value replaces the application's, but only if both are of the same kind. Nothing
// is converted: an F32 of 2 replaces an F32 of 1, while an F64 of 2 is refused even though the
// number would fit.
std::expected<ApplicationEnvValue, KelvFileError> merge_env_value(const ApplicationEnvValue& app_value,
                                                                  const ApplicationEnvValue& kelv_json_value) {
  if (app_value.kind() != kelv_json_value.kind()) return std::unexpected(unable_to_map_env(kelv_json_value, app_value));
  return kelv_json_value;
}

std::expected<void, KelvFileError> KelvApplication::write_file(const std::filesystem::path& path) const {
  // Encoding comes first, so a package that cannot be encoded fails before the path is touched.
  auto bytes = to_bytes();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Viewing the bytes as std::byte is allowed by the aliasing rules and copies nothing; `bytes`
  // has to stay alive until the write returns.
  const auto* data = reinterpret_cast<const std::byte*>(bytes->data());
  // An error_code converts to true when it holds an error, so this branch is the failure.
  if (auto ec = support::write_file_atomic(path, std::span<const std::byte>(data, bytes->size())))
    return std::unexpected(std_io_error(ec));
  return {};
}

}  // namespace kelv::file
