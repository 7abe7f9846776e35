// Copying a file or a folder with its contents into a folder.
//
//   support::copy::copy_items("tpl/web", "/tmp/out", {});   // gives /tmp/out/web/...
//
// A folder arrives as a folder of its own name inside the target folder (unless `content_only`,
// or `copy_inside` and the target does not exist yet); a file arrives under its own file name.
// Symbolic links inside a folder are copied as the files or folders they point to.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "support/error.h"

namespace support::copy {

enum class CopyErrorCode {
  Io,           // the operating system's message
  AlreadyExists,  // "<path> already exists" (a file in the way and neither overwrite nor skip)
  InvalidPath,  // "Invalid path": a name below the source that is not UTF-8
  InvalidFile,  // "Path \"<path>\" is not a file!": neither a folder nor a regular file
};
std::string_view debug_name(CopyErrorCode code) noexcept;
using CopyError = support::Error<CopyErrorCode>;

struct CopyOptions {
  bool overwrite = false;        // replace files that exist in the target
  bool skip_exist = false;       // keep files that exist in the target
  std::size_t buffer_size = 64000;
  bool copy_inside = false;      // a missing target folder receives the source's contents
  bool content_only = false;     // the source folder's contents go straight into the target
  std::size_t depth = 0;         // folder levels copied below the source; 0 = no limit
};

// Copies `from` into the folder `to` (created when missing). Returns the bytes copied.
std::expected<std::uint64_t, CopyError> copy_items(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   const CopyOptions& options = {});

}  // namespace support::copy
