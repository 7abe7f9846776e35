/*
 * Expands a file pattern into the paths that exist. check refuses malformed patterns first; expand
 * then turns each component into a literal, wildcard or recursive segment, and Walker follows the
 * segments down the file system, one index per component. Walker relies on the pattern having been
 * checked. Folders that cannot be read count as empty rather than as errors.
 */
#include "support/glob.h"

#include <fnmatch.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

namespace support::glob {

namespace fs = std::filesystem;

std::string_view debug_name(GlobErrorCode code) noexcept {
  switch (code) {
    case GlobErrorCode::InvalidPattern:
      return "InvalidPattern";
  }
  return "Unknown";
}

// Puts a backslash before each special character, so that expand takes the text as a plain name:
// "a[1]" becomes "a\[1\]".
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {

GlobError invalid(std::string_view pattern, std::string_view fault) {
  return GlobError(GlobErrorCode::InvalidPattern,
                   "Invalid file pattern \"" + std::string(pattern) + "\": " + std::string(fault));
}

struct Segment {
  enum class Kind { Literal, Wildcard, Recursive } kind;
  std::string text;  // the literal name (escapes removed) or the component pattern
};

// A backslash counts too, since a component with escapes cannot be used as a name until they are
// removed.
bool has_meta(std::string_view component) {
  return component.find_first_of("*?[\\") != std::string_view::npos;
}

std::string unescape(std::string_view component) {
  std::string out;
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '\\' && i + 1 < component.size()) ++i;
    out += component[i];
  }
  return out;
}

// Checks one component; the whole `pattern` is passed only for the error text.
std::expected<void, GlobError> check_component(std::string_view pattern, std::string_view c) {
  for (std::size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    if (ch == '\\') {
      if (i + 1 >= c.size()) return std::unexpected(invalid(pattern, "a backslash ends a component"));
      ++i;
    } else if (ch == '*' && i + 1 < c.size() && c[i + 1] == '*') {
      return std::unexpected(invalid(pattern, "`**` must be a whole path component"));
    } else if (ch == '[') {
      std::size_t j = i + 1;
      // In "[!]a]" j goes from 1 past the '!' to 2 and past the first ']' to 3; the scan then
      // stops at the last ']', at 4, and the outer loop goes on after it.
      if (j < c.size() && (c[j] == '!' || c[j] == '^')) ++j;
      std::size_t first = j;
      // A ']' right after the opening (or its negation) belongs to the set.
      if (j < c.size() && c[j] == ']') ++j;
      while (j < c.size() && c[j] != ']') {
        if (c[j] == '\\') ++j;
        ++j;
      }
      if (j >= c.size()) return std::unexpected(invalid(pattern, "a `[` is not closed"));
      if (j == first) return std::unexpected(invalid(pattern, "an empty `[]` set"));
      i = j;
    }
  }
  return {};
}

// Empty components are dropped, so "a//b/" gives the same list as "a/b". The views point into
// `pattern`, which must outlive them.
std::vector<std::string_view> components(std::string_view pattern) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t slash = pattern.find('/', start);
    std::size_t end = slash == std::string_view::npos ? pattern.size() : slash;
    if (end > start) out.push_back(pattern.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

class Walker {
 public:
  Walker(std::vector<Segment> segments) : segments_(std::move(segments)) {}

  // Matches the segments from `index` on below `base`; when none are left, `base` itself is the
  // match. An empty base stands for the current folder and keeps the results relative.
  void walk(const fs::path& base, std::size_t index) {
    if (index == segments_.size()) {
      std::error_code ec;
      auto st = fs::symlink_status(base.empty() ? fs::path(".") : base, ec);
      if (!ec && fs::exists(st) && seen_.insert(base.native()).second) matches_.push_back(base);
      return;
    }
    const Segment& seg = segments_[index];
    switch (seg.kind) {
      case Segment::Kind::Literal: {
        fs::path next = base / seg.text;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(next, ec))) walk(next, index + 1);
        break;
      }
      case Segment::Kind::Wildcard:
        for (const auto& name : entries(base)) {
          // With flags 0 a leading dot is nothing special: "*" also matches ".git".
          if (::fnmatch(seg.text.c_str(), name.c_str(), 0) == 0) walk(base / name, index + 1);
        }
        break;
      case Segment::Kind::Recursive:
        walk(base, index + 1);
        for (const auto& name : entries(base)) {
          std::error_code ec;
          fs::path child = base / name;
          // symlink_status does not follow links, so "**" never enters a linked folder and cannot
          // run in a circle.
          if (fs::is_directory(fs::symlink_status(child, ec))) walk(child, index);
        }
        break;
    }
  }

  std::vector<fs::path> take() { return std::move(matches_); }

 private:
  // The names in `folder` in byte order; nothing when it cannot be read.
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().native());
    }
    // Directory order is unspecified; sorting makes the results repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<Segment> segments_;
  std::vector<fs::path> matches_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

std::expected<void, GlobError> check(std::string_view pattern) {
  if (pattern.empty()) return std::unexpected(invalid(pattern, "the pattern is empty"));
  for (auto c : components(pattern)) {
    if (c == "**") continue;
    if (auto r = check_component(pattern, c); !r) return r;
  }
  return {};
}

std::expected<std::vector<fs::path>, GlobError> expand(std::string_view pattern) {
  if (auto r = check(pattern); !r) return std::unexpected(std::move(r.error()));
  std::vector<Segment> segments;
  for (auto c : components(pattern)) {
    if (c == "**") {
      segments.push_back({Segment::Kind::Recursive, {}});
    } else if (has_meta(c)) {
      segments.push_back({Segment::Kind::Wildcard, std::string(c)});
    } else {
      segments.push_back({Segment::Kind::Literal, std::string(c)});
    }
  }
  // Literal components of a wildcard-free tail still need unescaping.
  for (auto& s : segments) {
    // Here the only special characters are backslashes: "a\]b" becomes the literal "a]b", which is
    // looked up directly instead of by listing the folder.
    if (s.kind == Segment::Kind::Wildcard && s.text.find_first_of("*?[") == std::string::npos) {
      s = {Segment::Kind::Literal, unescape(s.text)};
    }
  }
  // front() needs the non-empty pattern that check ensures. "/" alone has no segments, so the root
  // folder is its one match.
  fs::path base = pattern.front() == '/' ? fs::path("/") : fs::path();
  Walker walker(std::move(segments));
  walker.walk(base, 0);
  return walker.take();
}

}  // namespace support::glob
