/*
 * Supplies what surrounds the line parser: the real environment lookup, the list of files to read,
 * the split into lines and the lexical path clean-up. The functions do not call each other; a
 * caller lists the files, splits each text and passes the lines on in order. Lookup and listing
 * ask the system, the rest works on text alone.
 */
#include <re2/re2.h>
#include "support/utf8.h"

#include <algorithm>

#include "kelv-env/env.h"

namespace kelv::env {
namespace {

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer. A variable
  // set to nothing still yields an empty string.
  std::string value(v);
  if (!support::utf8::valid(value)) return std::nullopt;
  return value;
}

std::expected<std::vector<std::filesystem::path>, EnvFileError> find_env_files(const std::filesystem::path& dir) {
  // The region needs two characters because both `+` groups take at least one: `.env.a` fails,
  // `.env.-x` matches, `.env.eu-` does not.
  static const RE2 pattern(R"(^\.env(\.([a-z0-9-]+[a-z0-9]+))?$)");
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(EnvFileError::io(ec));
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(EnvFileError::io(ec));
    const std::filesystem::path full = dir / it->path().filename();
    std::error_code type_ec;
    // Follows links; an entry whose type cannot be read (a dangling link) is not a directory.
    if (std::filesystem::is_directory(full, type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!support::utf8::valid(name)) continue;
    if (RE2::FullMatch(name, pattern)) found.push_back(full);
  }
  // A failed increment makes the iterator equal to the end and leaves the loop, so the error has
  // to be checked here.
  if (ec) return std::unexpected(EnvFileError::io(ec));
  // `.env` sorts before every `.env.<region>`, and region files by name: a fixed order keeps
  // substitutions across files independent of the file system's listing order.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  return found;
}

std::optional<std::string> region_of_env_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  constexpr std::string_view prefix = ".env.";
  if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return name.substr(prefix.size());
  return std::nullopt;
}

// The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // `end > start` keeps the look-back inside this line, also when the text begins with a
    // newline.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

// For `a/../../b`, `a` is pushed and popped, the second `..` finds an empty stack and is kept,
// giving `../b`.
std::filesystem::path normalize_path(const std::filesystem::path& path) {
  const std::string text = path.generic_string();
  const bool rooted = !text.empty() && text.front() == '/';
  std::vector<std::string> stack;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t slash = text.find('/', i);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!stack.empty() && stack.back() != "..")
        stack.pop_back();
      else if (stack.empty() && rooted)
        continue;  // `..` at the root stays at the root
      else
        stack.push_back(part);
      continue;
    }
    stack.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < stack.size(); ++k) {
    if (k > 0) out += '/';
    out += stack[k];
  }
  if (out.empty()) out = ".";
  return std::filesystem::path(out);
}

}  // namespace kelv::env
