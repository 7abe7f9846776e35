// Reading the configuration file (TOML): the six section tables, their keys, the positional
// (array) form of a section and the strict value readers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelv-runtime-conf/config.h"
#include "kelv-runtime-conf/environment.h"
#include "kelv-runtime-conf/error.h"

namespace kelv::runtime_conf {

// A refused file (InvalidConfigFile): the message (the display text), the keys from the root down
// to the value, and where the value starts (1-based line and column). The report never quotes the
// file's text, which may hold secrets.
class FileError : public RuntimeConfError {
 public:
  explicit FileError(std::string message)
      : RuntimeConfError(RuntimeConfErrorCode::InvalidConfigFile, std::move(message)) {}

  std::vector<std::string> key_path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  // Multi-line form: the message, then the key path and the position when known.
  std::string report() const;
};

// Parses the whole text of a configuration file. Sections the file leaves out take their
// defaults (`s3` and `azure-blob-storage` stay absent); `config` and `verbose` are never read
// from the file.
std::expected<RuntimeConfig, FileError> parse_runtime_config(std::string_view text, const Environment& env);

}  // namespace kelv::runtime_conf
