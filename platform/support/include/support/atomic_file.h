// Replacing files so that a reader or a crash never sees a half-written file.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace support {

// Writes `bytes` to a temporary file in the folder of `path` (unique name, mode 0644 unless
// `mode` says otherwise), flushes it to disk and renames it over `path`. On failure the
// temporary file is removed and `path` is left as it was. Returns an empty error_code on success.
std::error_code write_file_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                  unsigned mode = 0644);
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                  unsigned mode = 0644);

}  // namespace support
