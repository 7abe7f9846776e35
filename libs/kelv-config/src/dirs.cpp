/*
 * Works out the per-user and installation folders, looks up files in a folder, and matches names
 * against glob patterns. The folder functions build on user_home_dir or kelv_home_dir, and only
 * create_user_dirs writes to disk. A Glob is compiled once into plain token sequences, one per
 * combination of alternatives, and matching then tries each sequence against the whole text.
 */
#include "kelv-config/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "utf8.h"

namespace kelv::config {

namespace fs = std::filesystem;

namespace {

const char* env_raw(const char* name) {
  return std::getenv(name);
}

// Looks up the home folder of the real user id; nothing is returned when there is no entry or its
// folder is empty.
std::optional<std::string> password_db_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, so a small start size is used and grown
  // below.
  if (size <= 0) size = 512;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. Doubling from 512 reaches 1 MiB after eleven steps,
    // where the limit ends the retries.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') return std::nullopt;
    // pw_dir points into the local buffer, so the text is copied out before the buffer is freed.
    return std::string(entry.pw_dir);
  }
}

DirResult<fs::path> kelv_sub_dir(const char* name) {
  auto home = user_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".kelv" / name;
}

// A folder that already exists is not an error, so repeated calls succeed.
DirResult<void> create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(DirectoryError::io(ec));
  return {};
}

}  // namespace

// The first usable source wins: KELV_CUSTOM_USER_HOME, then HOME, then the password database.
// Empty variables count as unset, and a custom value that is not UTF-8 is passed over in favour of
// HOME.
DirResult<fs::path> user_home_dir() {
  if (const char* custom = env_raw("KELV_CUSTOM_USER_HOME"); custom != nullptr && custom[0] != '\0') {
    if (utf8::valid(custom)) return fs::path(custom);
  }
  if (const char* home = env_raw("HOME"); home != nullptr && home[0] != '\0') return fs::path(home);
  if (auto home = password_db_home()) return fs::path(*home);
  return std::unexpected(DirectoryError::unable_to_find("home"));
}

DirResult<fs::path> mounts_dir() {
  return kelv_sub_dir("mounts");
}
DirResult<fs::path> db_dir() {
  return kelv_sub_dir("db");
}
DirResult<fs::path> registry_dir() {
  return kelv_sub_dir("registry");
}
DirResult<fs::path> templates_dir() {
  return kelv_sub_dir("templates");
}
DirResult<fs::path> cache_dir() {
  return kelv_sub_dir("cache");
}

// Reads KELV_HOME alone, with no fallback to the user's home folder.
DirResult<fs::path> kelv_home_dir() {
  const char* value = env_raw("KELV_HOME");
  if (value == nullptr) return std::unexpected(DirectoryError::missing_env("KELV_HOME"));
  return fs::path(value);
}

DirResult<fs::path> kelv_home_templates_dir() {
  auto home = kelv_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "templates";
}

// Creates the templates folder first, then the cache folder, and stops at the first failure; a
// templates folder already made stays in place.
DirResult<void> create_user_dirs() {
  auto templates = templates_dir();
  if (!templates) return std::unexpected(templates.error());
  if (auto made = create_dir_all(*templates); !made) return made;
  auto cache = cache_dir();
  if (!cache) return std::unexpected(cache.error());
  return create_dir_all(*cache);
}

DirResult<std::optional<fs::path>> find_in_folder(const fs::path& folder, std::string_view name) {
  // Joined as text so that the candidate keeps the folder exactly as given (fs::path's `/` would
  // drop the folder for an absolute name and collapse nothing else either way).
  std::string candidate = folder.native();
  candidate += '/';
  candidate += name;
  fs::path path(std::move(candidate));
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) {
    // Absence is a normal answer, not an error, and includes a path that runs through a plain
    // file. Other failures, such as denied access, are reported. Any existing entry counts as
    // found, even a folder.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
      return std::optional<fs::path>();
    return std::unexpected(DirectoryError::io(ec));
  }
  return std::optional<fs::path>(std::move(path));
}

// Looks in the current folder only and does not climb to its parents.
DirResult<std::optional<fs::path>> find_in_current_dir(std::string_view name) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(DirectoryError::io(ec));
  return find_in_folder(cwd, name);
}

// ---------------------------------------------------------------------------------------------
// Glob

struct Glob::Token {
  // ch is used by Literal alone, negated and ranges by Class alone. Range ends are inclusive, and
  // a single character is stored as a range from itself to itself.
  enum Kind { Literal, AnyOne, Star, Class } kind;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

struct Glob::Impl {
  // Alternations are expanded up front (they cannot nest), so each alternative is a plain
  // sequence of single-character matchers and stars.
  std::vector<std::vector<Token>> alternatives;
};

Glob::Glob() : impl_(std::make_unique<Impl>()) {}
// Copies are deep, so two Globs share no tokens. A moved-from Glob has no Impl and may only be
// assigned to or destroyed.
Glob::Glob(const Glob& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(const Glob& other) {
  impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
Glob& Glob::operator=(Glob&&) noexcept = default;
Glob::~Glob() = default;

// Parses the pattern into pieces, then multiplies the pieces out into full sequences. Reading by
// code point lets ? and classes take a whole character instead of one byte.
DirResult<Glob> Glob::compile(std::string_view pattern) {
  std::u32string p = utf8::decode_lossy(pattern);
  auto fail = [&](std::string_view reason) { return std::unexpected(DirectoryError::glob(pattern, reason)); };

  // A pattern is a sequence of pieces; a piece is a token or an alternation of token sequences.
  std::vector<std::vector<std::vector<Token>>> pieces;  // piece -> alternatives -> tokens
  std::vector<std::vector<Token>>* group = nullptr;     // open alternation
  std::vector<std::vector<Token>> open_group;
  // Inside braces a token extends the newest alternative; outside it becomes a piece with a single
  // alternative, so the expansion treats both alike.
  auto emit = [&](Token token) {
    if (group != nullptr) {
      group->back().push_back(std::move(token));
    } else {
      pieces.push_back({{std::move(token)}});
    }
  };

  for (std::size_t i = 0; i < p.size(); ++i) {
    char32_t c = p[i];
    switch (c) {
      case U'\\':
        if (i + 1 >= p.size()) return fail("dangling '\\'");
        emit(Token{Token::Literal, p[++i]});
        break;
      case U'?':
        emit(Token{Token::AnyOne});
        break;
      case U'*':
        emit(Token{Token::Star});
        break;
      case U'[': {
        Token token{Token::Class};
        std::size_t j = i + 1;
        if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
          token.negated = true;
          ++j;
        }
        bool first = true;
        bool closed = false;
        while (j < p.size()) {
          char32_t a = p[j];
          // A ] directly after the opening, or after the negation sign, is a member: []a] matches
          // ] or a.
          if (a == U']' && !first) {
            closed = true;
            break;
          }
          first = false;
          // A dash makes a range only between two members, so in [a-] both a and the dash stand
          // for themselves. A backslash has no special meaning inside a class.
          if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
            char32_t b = p[j + 2];
            if (a > b) {
              std::string ra = utf8::encode(a), rb = utf8::encode(b);
              return fail("invalid range; '" + ra + "' > '" + rb + "'");
            }
            token.ranges.emplace_back(a, b);
            j += 3;
          } else {
            token.ranges.emplace_back(a, a);
            ++j;
          }
        }
        if (!closed) return fail("unclosed character class; missing ']'");
        i = j;
        emit(std::move(token));
        break;
      }
      case U'{':
        if (group != nullptr) return fail("nested alternate groups are not allowed");
        open_group.clear();
        open_group.emplace_back();
        group = &open_group;
        break;
      case U'}':
        if (group == nullptr) return fail("unopened alternate group; missing '{'");
        pieces.push_back(std::move(open_group));
        open_group.clear();
        group = nullptr;
        break;
      case U',':
        if (group != nullptr) {
          // Starts the next alternative, which may stay empty: x{a,} matches xa and x.
          group->emplace_back();
        } else {
          emit(Token{Token::Literal, c});
        }
        break;
      default:
        emit(Token{Token::Literal, c});
    }
  }
  if (group != nullptr) return fail("unclosed alternate group; missing '}'");

  Glob glob;
  // Starts with one empty sequence, since starting with none would leave nothing to extend. For
  // x{a,b}{c,d} the count goes 1, 1, 2, 4. An empty pattern keeps the empty sequence and matches
  // only empty text.
  std::vector<std::vector<Token>> expanded{{}};
  for (auto& piece : pieces) {
    std::vector<std::vector<Token>> next;
    for (const auto& prefix : expanded) {
      for (const auto& alternative : piece) {
        auto seq = prefix;
        seq.insert(seq.end(), alternative.begin(), alternative.end());
        next.push_back(std::move(seq));
      }
    }
    expanded = std::move(next);
    // The count multiplies with each group: twelve groups of two give 4096 and pass, a thirteenth
    // gives 8192 and fails.
    if (expanded.size() > 4096) return fail("too many alternatives");
  }
  glob.impl_->alternatives = std::move(expanded);
  return glob;
}

namespace {

bool token_matches(const Glob::Token& token, char32_t c) {
  switch (token.kind) {
    case Glob::Token::Literal:
      return token.ch == c;
    case Glob::Token::AnyOne:
      return true;
    case Glob::Token::Class: {
      bool in = false;
      for (auto [a, b] : token.ranges) {
        if (c >= a && c <= b) {
          in = true;
          break;
        }
      }
      // Membership and negation must differ: a listed character matches a plain class, an unlisted
      // one a negated class.
      return in != token.negated;
    }
    // The caller handles stars before asking, since a star does not consume exactly one character.
    case Glob::Token::Star:
      return false;
  }
  return false;
}

// Classic wildcard matching with a single backtrack point: every non-star token consumes exactly
// one character, so the greedy scan with star backtracking is complete and linear-ish.
bool sequence_matches(const std::vector<Glob::Token>& tokens, const std::u32string& text) {
  std::size_t t = 0, s = 0;
  std::size_t star = std::string::npos, star_s = 0;
  while (s < text.size()) {
    if (t < tokens.size() && tokens[t].kind == Glob::Token::Star) {
      // A star first matches nothing; its position and the text position are kept for a retry. A
      // later star replaces an earlier one, which never needs to be revisited.
      star = t++;
      star_s = s;
    } else if (t < tokens.size() && token_matches(tokens[t], text[s])) {
      ++t;
      ++s;
    } else if (star != std::string::npos) {
      // On a mismatch the last star takes one more character and the rest is tried again. With *ab
      // on aab, the second a fails against b, the star takes the first a, and ab then matches.
      t = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Glob::Token::Star) ++t;
  // The text is used up, so only trailing stars could be skipped: a* matches a, but ab* does not.
  return t == tokens.size();
}

}  // namespace

// The pattern must cover the whole text, and one matching alternative is enough. The slash has no
// special role, so * and ? match it too.
bool Glob::matches(std::string_view text) const {
  std::u32string decoded = utf8::decode_lossy(text);
  for (const auto& alternative : impl_->alternatives) {
    if (sequence_matches(alternative, decoded)) return true;
  }
  return false;
}

}  // namespace kelv::config
