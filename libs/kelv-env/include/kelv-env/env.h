// `.env` files of a project folder: finding them, parsing them line by line with variable
// substitution, and the lexical path normalisation the deploy command uses.
//
// Nothing here keeps state between calls; the substitution map that carries values from one line
// (and one file) to the next is owned by the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/error.h"

namespace kelv::env {

enum class EnvFileErrorCode { LineParse, Io };
std::string_view debug_name(EnvFileErrorCode code) noexcept;

// The failure of one `.env` line. `LineParse` carries the text that was being parsed (the whole
// line, or only the value part when the value failed) and a position in it (a byte offset for
// the key part, a character index for the value part). `Io` carries an operating-system error
// (a folder that cannot be listed). The display form is the variant with its fields:
// `LineParse("KEY=a b", 2)` or `Io(No such file or directory)`.
class EnvFileError : public support::Error<EnvFileErrorCode> {
 public:
  static EnvFileError line_parse(std::string text, std::uint64_t position);
  static EnvFileError io(std::error_code error);

  const std::string& text() const noexcept { return text_; }
  std::uint64_t position() const noexcept { return position_; }
  std::error_code io_error() const noexcept { return io_; }

 private:
  EnvFileError(EnvFileErrorCode code, std::string text, std::uint64_t position, std::error_code io);
  std::string text_;
  std::uint64_t position_ = 0;
  std::error_code io_;
};

// Key -> value seen so far in one resolution. No value: the key was set to an empty value or
// unset. Later lines replace earlier entries.
using SubstitutionMap = std::map<std::string, std::optional<std::string>>;

// One parsed line: a key and its value; no value marks an unset line (`-KEY`).
struct DotenvEntry {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const DotenvEntry&) const = default;
};

// Looks a name up in the process environment; the default reads the real one and answers only
// values that are valid UTF-8. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_env(const std::string& name);

// The environment files of `dir`: `.env` and `.env.<region>` where the region is at least two
// characters of [a-z0-9-] not ending in `-`. Directories (after following links) and names that
// are not UTF-8 are skipped. Paths are `dir / name`. The order is fixed whatever the file
// system lists: `.env` first, then the region files sorted by name, so that substitutions across
// files see the same values on every machine. A listing failure is `Io` with the I/O error.
std::expected<std::vector<std::filesystem::path>, EnvFileError> find_env_files(const std::filesystem::path& dir);

// The region named by an environment file's name: none for `.env`, `eu-west` for `.env.eu-west`.
std::optional<std::string> region_of_env_file(const std::filesystem::path& path);

// Parses one line (without its line terminator). Nothing for a blank or comment line; otherwise
// the key and value, which are also recorded in `map` (a line that sets an empty value records
// no value). Substitutions `$NAME` / `${NAME}` read `env` first, then `map`. A failed line leaves
// `map` untouched.
std::expected<std::optional<DotenvEntry>, EnvFileError> parse_dotenv(std::string_view line, SubstitutionMap& map,
                                                                     const EnvLookup& env = process_env);

// Splits a file's text into lines the way `.env` files are read: at each "\n", dropping a "\r"
// right before it; a final line without terminator counts; no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// Lexical normalisation: `.` dropped, `name/..` removed, `..` kept where nothing is left to
// remove (and dropped at the root), empty result `.`. Never touches the file system.
std::filesystem::path normalize_path(const std::filesystem::path& path);

}  // namespace kelv::env
