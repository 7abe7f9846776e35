// The WIT generator's error. The first two variants keep their historic texts; the later ones
// report what has no WIT form (a missing result side, several results, futures and streams) and
// names that would make the written WIT invalid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kelv::wit {

enum class WitGeneratorErrorCode : std::uint8_t {
  InvalidVersion,         // "Invalid version provided: <version>"
  UnableToWriteFile,      // "Failed to write the wit-file to the path: <path>" (produced by nothing)
  UnsupportedResultSet,   // a `Result` with an absent side
  TooManyResults,         // an operation with two or more results
  UnsupportedType,        // a future or a stream
  InvalidName,            // a name of which no WIT identifier is left
  DuplicateName,          // two names that become one identifier in one scope
  ReservedInterfaceName,  // an API interface that would be called "types"
};
std::string_view debug_name(WitGeneratorErrorCode code) noexcept;

// The error plus its payload, so that the debug form can show it: `InvalidVersion("1.0")`.
class WitGeneratorError : public support::Error<WitGeneratorErrorCode> {
 public:
  WitGeneratorError(WitGeneratorErrorCode code, std::string display, std::string payload)
      : support::Error<WitGeneratorErrorCode>(code, std::move(display)), payload_(std::move(payload)) {}

  static WitGeneratorError invalid_version(std::string_view version);
  static WitGeneratorError unable_to_write_file(std::string_view path);

  // The source text the error is about (a version, a path, a name).
  const std::string& payload() const noexcept { return payload_; }
  // The variant name with the payload quoted: `InvalidVersion("1.0")`.
  std::string debug_text() const;

 private:
  std::string payload_;
};

}  // namespace kelv::wit
