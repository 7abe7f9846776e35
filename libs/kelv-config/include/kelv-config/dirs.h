// Where the tools keep per-user state, and how a project file is found in the current folder.
//
// Every function reads the process environment afresh; nothing is cached. Paths are returned as
// built (joined, never canonicalised, never checked for existence) unless stated otherwise.
//
//   home        KELV_CUSTOM_USER_HOME (non-empty UTF-8) > HOME (non-empty) > password database
//   .kelv dirs  home/.kelv/{mounts,db,registry,templates,cache}
//   install dir KELV_HOME (any value, the empty one included), templates under it
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelv-config/error.h"

namespace kelv::config {

template <class T>
using DirResult = std::expected<T, DirectoryError>;

DirResult<std::filesystem::path> user_home_dir();
DirResult<std::filesystem::path> mounts_dir();
DirResult<std::filesystem::path> db_dir();
DirResult<std::filesystem::path> registry_dir();
DirResult<std::filesystem::path> templates_dir();
DirResult<std::filesystem::path> cache_dir();
// `MissingEnv("KELV_HOME")` when the variable is unset.
DirResult<std::filesystem::path> kelv_home_dir();
DirResult<std::filesystem::path> kelv_home_templates_dir();

// Creates templates_dir() and cache_dir() with their parents (0777 before umask); folders that
// already exist are fine. Nothing else is created.
DirResult<void> create_user_dirs();

// The path "<folder>/<name>" (the folder's text, "/", the name: neither made absolute nor
// resolved) when something exists there as a status query that follows links sees it (a file, a
// folder, a link to either); none when nothing is there (a dangling link, or a folder path that
// runs through a file, counts as nothing). Any other failure of the query (permission denied,
// a loop of links) is IoError. The folder's text is never read as a pattern, so folders named
// `api[v2]` or `app[` are searched like any other.
DirResult<std::optional<std::filesystem::path>> find_in_folder(const std::filesystem::path& folder,
                                                               std::string_view name);

// find_in_folder on the current folder (its absolute path); IoError when the current folder
// cannot be determined.
DirResult<std::optional<std::filesystem::path>> find_in_current_dir(std::string_view name);

// A compiled glob pattern with the default options of the tool's file patterns: "*" matches any run
// of characters including "/", "?" one character, "[...]" a class ("!" or "^" negates, ranges
// with "-"), "{a,b}" an alternation (not nested), "\" escapes the next character.
class Glob {
 public:
  static DirResult<Glob> compile(std::string_view pattern);
  bool matches(std::string_view text) const;

  struct Token;  // defined in the implementation
  Glob(const Glob&);
  Glob(Glob&&) noexcept;
  Glob& operator=(const Glob&);
  Glob& operator=(Glob&&) noexcept;
  ~Glob();

 private:
  Glob();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelv::config
