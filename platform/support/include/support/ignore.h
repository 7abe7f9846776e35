// Ignore files in the gitignore format, and a folder walk that applies them.
//
//   auto rules = support::ignore::IgnoreRules::parse("*.log\n!keep.log\nbuild/\n");
//   rules.match("logs/a.log", false) == Match::Ignore
//
// Format: one pattern per line; blank lines and lines starting with "#" are skipped; trailing
// blanks are dropped unless escaped with "\"; "!" negates (re-includes); a trailing "/" matches
// folders only; a pattern with a "/" before its end is anchored to the ignore file's folder,
// otherwise it matches a name at any depth. `*` and `?` never match "/", `[...]` is a set
// (`[!...]` negated), "\" makes the next character literal, and a whole component `**` matches
// any number of folders ("a/**" matches everything inside a, not a itself). The last matching
// line decides. An ignored folder is not entered, so nothing inside it can be re-included.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace support::ignore {

enum class IgnoreErrorCode { Io };
std::string_view debug_name(IgnoreErrorCode code) noexcept;
using IgnoreError = support::Error<IgnoreErrorCode>;

enum class Match { None, Ignore, Include };

class IgnoreRules {
 public:
  static IgnoreRules parse(std::string_view text);
  // `relative`: '/'-separated path below the ignore file's folder.
  Match match(std::string_view relative, bool is_dir) const;
  bool empty() const noexcept { return rules_.empty(); }

  struct Rule {
    std::vector<std::string> components;
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;
  };

 private:
  std::vector<Rule> rules_;
};

// One glob component against one name (`*`, `?`, `[...]`, "\").
bool match_component(std::string_view pattern, std::string_view name);

struct WalkOptions {
  // Ignore files read in every folder walked (e.g. ".ignore", ".kelvignore").
  std::vector<std::string> ignore_file_names;
  // Also apply the ignore files of the root's parent folders (nearest last, so nearer ones win).
  bool parents = true;
};

struct WalkEntry {
  std::filesystem::path path;  // root joined with the relative path
  std::string relative;        // '/'-separated
  bool is_dir = false;         // a real folder (links are not followed)
  bool is_symlink = false;
};

// Every entry below `root` that no ignore file excludes, depth first, each folder's entries in
// byte order; symbolic links are reported but not followed. Io when a folder or an ignore file
// cannot be read (the text names the path).
std::expected<std::vector<WalkEntry>, IgnoreError> walk(const std::filesystem::path& root, const WalkOptions& options);

}  // namespace support::ignore
