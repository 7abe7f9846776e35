/*
 * Gives access to environment variables, the account's home directory and file existence, and
 * derives the configuration file location from them. The lookup functions take an Environment, so
 * they work the same with the process or with a map of variables. Candidates are tried in a fixed
 * order and the first usable one wins.
 */
#include "kelv-runtime-conf/environment.h"
#include "support/utf8.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace kelv::runtime_conf {

bool Environment::exists(const std::filesystem::path& path) const {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // An undeterminable status can count as existing in the standard library, so the error code is
  // tested too; a path that cannot be examined is reported as absent.
  return !ec && std::filesystem::exists(st);
}

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  // getenv needs a terminated string, which a string_view does not guarantee.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> ProcessEnvironment::account_home() const {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // A missing account is not an error code: the call returns 0 and leaves result null. The strings
  // in pw point into buf, so the directory is copied out before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr || pw.pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(pw.pw_dir);
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}


std::string to_valid_utf8(std::string_view text) {
  if (support::utf8::valid(text)) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // The longest prefix of at most four bytes that is one valid scalar.
    std::size_t n = 1;
    // Four ASCII characters can be copied in one round. If no length fits, n stays 1 and that byte
    // becomes U+FFFD, so "a\xFFb" keeps both letters around one replacement.
    for (std::size_t len = 4; len >= 1; --len) {
      if (i + len <= text.size() && support::utf8::valid(text.substr(i, len))) {
        n = len;
        break;
      }
    }
    if (support::utf8::valid(text.substr(i, n)))
      out.append(text.substr(i, n));
    else
      out.append("\xEF\xBF\xBD");
    i += n;
  }
  return out;
}

std::optional<std::filesystem::path> user_home_dir(const Environment& env) {
  // An empty or ill-formed override is passed over in favour of HOME.
  if (auto v = env.get("KELV_CUSTOM_USER_HOME"); v && !v->empty() && support::utf8::valid(*v))
    return std::filesystem::path(*v);
  if (auto v = env.get("HOME"); v && !v->empty()) return std::filesystem::path(*v);
  if (auto v = env.account_home(); v && !v->empty()) return std::filesystem::path(*v);
  return std::nullopt;
}

std::optional<std::filesystem::path> kelv_user_dir(const Environment& env) {
  auto home = user_home_dir(env);
  if (!home) return std::nullopt;
  return *home / ".kelv";
}

std::string join_path_text(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // "/a" and "/a/" both lead to "/a/config.toml"; an empty folder leaves the bare name, relative
  // to the working directory.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

std::optional<std::string> kelv_config_file_path(const Environment& env) {
  if (auto dir = kelv_user_dir(env)) {
    std::string candidate = join_path_text(dir->string(), "config.toml");
    if (env.exists(candidate)) return candidate;
  }
  if (auto home = env.get("KELV_HOME")) {
    std::string candidate = join_path_text(*home, "config.toml");
    if (env.exists(candidate)) return candidate;
  }
  std::string local = "./config.toml";
  if (env.exists(local)) return local;
  return std::nullopt;
}

}  // namespace kelv::runtime_conf
