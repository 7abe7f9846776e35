// The process environment behind a small interface, so that option parsing, the configuration
// file lookup and the default database location can be tested without touching the real one.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelv::runtime_conf {

class Environment {
 public:
  virtual ~Environment() = default;
  // The raw bytes of a variable, or none when it is not set.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // The home directory recorded for the current user in the account database, if any.
  virtual std::optional<std::string> account_home() const = 0;
  // Whether a path exists (its status can be read, symbolic links followed).
  virtual bool exists(const std::filesystem::path& path) const;
};

// The real process environment (getenv, getpwuid_r).
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  std::optional<std::string> account_home() const override;
};

// A fixed set of variables, for tests.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars,
                          std::optional<std::string> account_home = std::nullopt)
      : vars_(std::move(vars)), account_home_(std::move(account_home)) {}
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  std::optional<std::string> get(std::string_view name) const override;
  std::optional<std::string> account_home() const override { return account_home_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
  std::optional<std::string> account_home_;
};

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The user's home: KELV_CUSTOM_USER_HOME when set, valid UTF-8 and not empty; else HOME when set
// and not empty; else the account database's home when not empty; else none.
std::optional<std::filesystem::path> user_home_dir(const Environment& env);
// The user's kelv folder: the home joined with ".kelv" (nothing is created).
std::optional<std::filesystem::path> kelv_user_dir(const Environment& env);

// Appends `name` to a folder text with one "/" between them, none when the folder text is empty
// or already ends with "/".
std::string join_path_text(std::string_view folder, std::string_view name);

// The first existing candidate of: <home>/.kelv/config.toml, $KELV_HOME/config.toml,
// ./config.toml; none when none exists. Never fails and prints nothing.
std::optional<std::string> kelv_config_file_path(const Environment& env);

}  // namespace kelv::runtime_conf
