/*
 * Turns one `.env` line into a key and value, or into an error that says where reading stopped.
 * parse_dotenv decodes the line into code points, trims it, reads the key and hands the rest to
 * ValueScanner, a one-pass state machine for quotes, escapes and substitutions. The scanner only
 * reads the caller's map; the entry is written after it succeeds, so a failed value changes
 * nothing and `A=$A` sees the earlier `A`. Lines therefore have to be parsed in file order.
 */
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kelv-env/env.h"

namespace kelv::env {

std::string_view debug_name(EnvFileErrorCode code) noexcept {
  switch (code) {
    case EnvFileErrorCode::LineParse:
      return "LineParse";
    case EnvFileErrorCode::Io:
      return "Io";
  }
  return "Unknown";
}

namespace {

std::string env_file_display(EnvFileErrorCode code, std::string_view text, std::uint64_t position,
                             std::error_code io) {
  if (code == EnvFileErrorCode::LineParse) return fmt::format("LineParse(\"{}\", {})", text, position);
  return fmt::format("Io({})", io.message());
}

}  // namespace

// The base is initialised before the members, so the display text is built from `text` before it
// is moved into `text_`.
EnvFileError::EnvFileError(EnvFileErrorCode code, std::string text, std::uint64_t position, std::error_code io)
    : support::Error<EnvFileErrorCode>(code, env_file_display(code, text, position, io)),
      text_(std::move(text)),
      position_(position),
      io_(io) {}

EnvFileError EnvFileError::line_parse(std::string text, std::uint64_t position) {
  return EnvFileError(EnvFileErrorCode::LineParse, std::move(text), position, {});
}

EnvFileError EnvFileError::io(std::error_code error) {
  return EnvFileError(EnvFileErrorCode::Io, {}, 0, error);
}

namespace {

// One decoded character of a line: its code point and where its bytes lie.
struct Char {
  UChar32 cp;
  std::size_t offset;
  std::size_t size;
};

// Offsets are in bytes while vector indexes count characters: `é x` decodes to offsets 0, 2 and 3,
// so `x` is character 2 at byte 3.
std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;  // an invalid byte stands for itself as a character no rule accepts
    out.push_back({c, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)});
  }
  return out;
}

bool is_white(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
}

// `_` is not included, which is why a bare `$MY_VAR` ends its name at `MY`.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_ascii_alpha(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// ASCII only, so parse_dotenv can narrow each key character to `char` without loss.
bool is_key_char(UChar32 c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

void append(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// `Block` is a bare `$NAME`, `EscapedBlock` the braced `${NAME}`.
enum class SubstitutionMode { None, Block, EscapedBlock };

class ValueScanner {
 public:
  ValueScanner(std::string_view value, const SubstitutionMap& map, const EnvLookup& env)
      : value_(value), map_(map), env_(env) {}

  std::expected<std::string, EnvFileError> run() {
    const auto chars = decode(value_);
    for (std::size_t index = 0; index < chars.size(); ++index) {
      const UChar32 c = chars[index].cp;
      // After an unquoted blank only blanks or a comment may follow: `a #b` gives `a`, `a b` fails
      // at 2.
      if (expecting_end_) {
        if (c == ' ' || c == '\t') continue;
        if (c == '#') break;
        return fail(index);
      }
      // Tested ahead of the quote states so that an escaped `"` cannot close a double quote.
      if (escaped_) {
        switch (c) {
          case '\\':
          case '\'':
          case '"':
          case '$':
          case ' ':
            append(out_, c);
            break;
          case 'n':
            out_ += '\n';
            break;
          default:
            return fail(index);
        }
        escaped_ = false;
        continue;
      }
      if (strong_quote_) {
        if (c == '\'')
          strong_quote_ = false;
        else
          append(out_, c);
        continue;
      }
      if (mode_ != SubstitutionMode::None) {
        if (is_alphanumeric(c)) {
          append(name_, c);
          continue;
        }
        if (mode_ == SubstitutionMode::Block) {
          if (c == '{' && name_.empty()) {
            mode_ = SubstitutionMode::EscapedBlock;
            continue;
          }
          // `$A/y` resolves `A` at the `/`. The name is cleared too, so in `$A$A` the second `$`
          // can start afresh.
          substitute();
          if (c == '$') continue;  // a new name starts right away
          mode_ = SubstitutionMode::None;
          append(out_, c);  // copied as it is: no quote, escape or blank handling
          continue;
        }
        if (c == '}') {
          substitute();
          mode_ = SubstitutionMode::None;
        } else {
          // Inside braces everything up to `}` is name: `${MY_VAR}` looks up `MY_VAR`, and `${A
          // B}` looks up `A B`.
          append(name_, c);
        }
        continue;
      }
      if (c == '$') {
        mode_ = SubstitutionMode::Block;
        name_.clear();
        continue;
      }
      if (weak_quote_) {
        if (c == '"')
          weak_quote_ = false;
        else if (c == '\\')
          escaped_ = true;
        else
          append(out_, c);
        continue;
      }
      switch (c) {
        case '\'':
          strong_quote_ = true;
          break;
        case '"':
          weak_quote_ = true;
          break;
        case '\\':
          escaped_ = true;
          break;
        case ' ':
        case '\t':
          expecting_end_ = true;
          break;
        default:
          // `#` lands here too: within a value it starts a comment only after a blank, so `a#b`
          // stays whole.
          append(out_, c);
      }
    }
    // The position is the last byte, 3 for `"abc`; an open state needs at least one character, so
    // the subtraction cannot wrap. A pending backslash is no error: `abc\` gives `abc`.
    if (strong_quote_ || weak_quote_ || mode_ == SubstitutionMode::EscapedBlock)
      return std::unexpected(EnvFileError::line_parse(std::string(value_), value_.size() - 1));
    if (mode_ == SubstitutionMode::Block) substitute();
    return std::move(out_);
  }

 private:
  std::unexpected<EnvFileError> fail(std::size_t index) const {
    return std::unexpected(EnvFileError::line_parse(std::string(value_), index));
  }

  // An `env_` value wins even when empty. The result goes straight to `out_` and is not scanned
  // again, so a `$` or quote inside it stays text; an unknown name adds nothing.
  void substitute() {
    if (!name_.empty()) {
      if (auto v = env_(name_)) {
        out_ += *v;
      } else if (auto it = map_.find(name_); it != map_.end() && it->second) {
        out_ += *it->second;
      }
    }
    name_.clear();
  }

  std::string_view value_;
  const SubstitutionMap& map_;
  const EnvLookup& env_;
  bool strong_quote_ = false;
  bool weak_quote_ = false;
  bool escaped_ = false;
  bool expecting_end_ = false;
  SubstitutionMode mode_ = SubstitutionMode::None;
  std::string out_;
  std::string name_;
};

}  // namespace

std::expected<std::optional<DotenvEntry>, EnvFileError> parse_dotenv(std::string_view line, SubstitutionMap& map,
                                                                     const EnvLookup& env) {
  const auto all = decode(line);
  // Trailing whitespace is not part of anything.
  std::size_t count = all.size();
  while (count > 0 && is_white(all[count - 1].cp)) --count;
  const std::size_t trimmed_size = count == 0 ? 0 : all[count - 1].offset + all[count - 1].size;
  // Maps a character index to a byte offset; the index past the end gives the trimmed end, so
  // `KEY` with trailing blanks reports 3.
  auto byte_at = [&](std::size_t k) { return k < count ? all[k].offset : trimmed_size; };
  auto fail = [&](std::size_t k) { return std::unexpected(EnvFileError::line_parse(std::string(line), byte_at(k))); };

  std::size_t k = 0;
  while (k < count && is_white(all[k].cp)) ++k;
  if (k == count || all[k].cp == '#') return std::optional<DotenvEntry>{};

  const UChar32 first = all[k].cp;
  if (!is_ascii_alpha(first) && first != '_' && first != '-') return fail(k);

  const bool unset = first == '-';
  if (unset) ++k;
  std::string key;
  while (k < count && is_key_char(all[k].cp)) key += static_cast<char>(all[k++].cp);
  if (unset) {
    map.insert_or_assign(key, std::nullopt);
    return std::optional<DotenvEntry>(DotenvEntry{std::move(key), std::nullopt});
  }

  while (k < count && is_white(all[k].cp)) ++k;
  if (k == count || all[k].cp != '=') return fail(k);
  ++k;
  while (k < count && is_white(all[k].cp)) ++k;

  // The entry gets an empty string, unlike the missing value of `-KEY`; the map records both
  // alike.
  if (k == count || all[k].cp == '#') {
    map.insert_or_assign(key, std::nullopt);
    return std::optional<DotenvEntry>(DotenvEntry{std::move(key), std::string()});
  }

  // Positions in a value error count from this text, not from the line: `KEY=a b` reports 2.
  const std::string_view value_text = line.substr(all[k].offset, trimmed_size - all[k].offset);
  auto value = ValueScanner(value_text, map, env).run();
  if (!value) return std::unexpected(std::move(value.error()));
  map.insert_or_assign(key, *value);
  return std::optional<DotenvEntry>(DotenvEntry{std::move(key), std::move(*value)});
}

}  // namespace kelv::env
