// File-name patterns walked over the file system.
//
//   support::glob::expand(support::glob::escape(folder) + "/target/**/" + support::glob::escape(name) + ".wasm")
//
// A pattern is a '/'-separated path. In one component, `*` matches any run of characters, `?`
// one character, `[abc]`, `[a-z]`, `[!a]` / `[^a]` one character of (or not of) a set, and a
// backslash makes the next character literal. A component that is exactly `**` matches any number
// of folders, none included. `*` never crosses a '/'; `**` never descends through a symbolic link
// (a link to a folder above would otherwise loop, and a link out of the project would search
// places the user never named). Names starting with '.' are matched like any other.
//
// Matches come in path order: the entries of each folder by name, depth first, every path once.
// Folders that cannot be read are skipped, as are paths that do not exist.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace support::glob {

enum class GlobErrorCode { InvalidPattern };
std::string_view debug_name(GlobErrorCode code) noexcept;
using GlobError = support::Error<GlobErrorCode>;

// `text` with every pattern character (`*`, `?`, `[`, `]`, `\`) escaped, so that it matches only
// itself. Folder and file names put into a pattern go through this.
std::string escape(std::string_view text);

// Checks the pattern: an unclosed `[`, an empty set, a trailing backslash or a `**` that is not a
// whole component give InvalidPattern with a text naming the pattern and the fault.
std::expected<void, GlobError> check(std::string_view pattern);

// The existing paths that match `pattern` (relative patterns are taken from the current folder and
// give relative paths).
std::expected<std::vector<std::filesystem::path>, GlobError> expand(std::string_view pattern);

}  // namespace support::glob
