/*
 * Splits a command line into commands made of words in a single left-to-right pass with shell-like
 * quoting, and turns words back into text for a POSIX shell. Splitter holds the cursor, the word
 * being built, the current command and the finished ones. Quoted, escaped or substituted text
 * marks its word literal, and sh_command_text later quotes the words so marked. Placeholders are
 * replaced through the caller's lookup during the pass, and the cursor then jumps past them, so
 * blanks or quotes inside a value are not parsed.
 */
#include "support/shell_words.h"

namespace support::shell {

std::string_view debug_name(ShellWordsErrorCode code) noexcept {
  switch (code) {
    case ShellWordsErrorCode::UnclosedQuote:
      return "UnclosedQuote";
    case ShellWordsErrorCode::MissingValue:
      return "MissingValue";
  }
  return "Unknown";
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Bytes from 0x80 up count as name characters, so a UTF-8 name is taken whole without decoding.
// The cast matters where plain char is signed: such bytes would be negative and fail the
// comparison.
bool is_name_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the placeholder "<open>NAME<close>" starting at `pos`, or 0 when none starts there.
std::size_t placeholder_at(std::string_view text, std::size_t pos, const PlaceholderStyle& style) {
  if (text.substr(pos, style.open.size()) != style.open) return 0;
  std::size_t begin = pos + style.open.size();
  std::size_t end = begin;
  // The scan is greedy and looks for the closing mark only where the name characters stop. With
  // "${" and "}" as marks, "${AB}x" at 0 gives begin 2, end 4 and length 5.
  while (end < text.size() && (is_name_char(text[end]) || style.extra_name_chars.find(text[end]) != std::string_view::npos))
    ++end;
  // An empty name is no placeholder, so the text stays as written.
  if (end == begin || text.substr(end, style.close.size()) != style.close) return 0;
  return end + style.close.size() - pos;
}

// Serves one run: the results are moved out at the end. The lookup and the style are held by
// reference and must outlive it.
class Splitter {
 public:
  Splitter(std::string_view text, const PlaceholderLookup& lookup, const PlaceholderStyle& style)
      : text_(text), lookup_(lookup), style_(style) {}

  std::expected<std::vector<Command>, ShellWordsError> run() {
    enum class State { Between, Bare, Single, Double, Comment };
    State state = State::Between;
    while (i_ < text_.size()) {
      char c = text_[i_];
      switch (state) {
        case State::Comment:
          ++i_;
          // The newline ends the comment but not the command; only "&&" and the end of the text do
          // that.
          if (c == '\n') state = State::Between;
          continue;
        case State::Between:
        case State::Bare:
          // Checked before anything else, so "a&&b" splits without blanks, while a single "&" is
          // ordinary text. Nothing between two "&&" still yields a command, with no words.
          if (text_.substr(i_, 2) == "&&") {
            end_word();
            end_command();
            i_ += 2;
            state = State::Between;
          } else if (is_blank(c)) {
            end_word();
            ++i_;
            state = State::Between;
          } else if (c == '#' && state == State::Between) {
            // Only a "#" between words opens a comment; "a#b" stays one word.
            ++i_;
            state = State::Comment;
          } else if (c == '\'') {
            // The word is opened before any character arrives, so '' yields an empty word instead
            // of nothing.
            start_literal();
            ++i_;
            state = State::Single;
          } else if (c == '"') {
            start_literal();
            ++i_;
            state = State::Double;
          } else if (c == '\\') {
            ++i_;
            if (i_ >= text_.size()) {
              // A trailing backslash is kept as text.
              append('\\', false);
            } else if (text_[i_] == '\n') {
              ++i_;  // line continuation
              if (!in_word_) state = State::Between;
              continue;
            } else {
              append(text_[i_++], true);
            }
            state = State::Bare;
          } else {
            // An unquoted character leaves the word non-literal, so something like * keeps its
            // meaning when the text goes back to a shell. A missing value aborts the whole split.
            if (auto r = try_placeholder(); !r) return std::unexpected(std::move(r.error()));
            else if (!*r) append(text_[i_++], false);
            state = State::Bare;
          }
          break;
        case State::Single:
          if (c == '\'') {
            ++i_;
            state = State::Bare;
          } else if (auto r = try_placeholder(); !r) {
            return std::unexpected(std::move(r.error()));
          } else if (!*r) {
            append(text_[i_++], true);
          }
          break;
        case State::Double:
          if (c == '"') {
            ++i_;
            // Back to Bare, not Between: 'a'b and "a"b each form one word.
            state = State::Bare;
          } else if (c == '\\' && i_ + 1 < text_.size()) {
            char next = text_[i_ + 1];
            i_ += 2;
            // Within double quotes a backslash escapes just these four. Before a newline both
            // vanish; before anything else, as in "\n", the backslash is kept.
            if (next == '$' || next == '`' || next == '"' || next == '\\') {
              append(next, true);
            } else if (next != '\n') {
              append('\\', true);
              append(next, true);
            }
          } else if (auto r = try_placeholder(); !r) {
            return std::unexpected(std::move(r.error()));
          } else if (!*r) {
            append(text_[i_++], true);
          }
          break;
      }
    }
    if (state == State::Single || state == State::Double) {
      return std::unexpected(ShellWordsError(ShellWordsErrorCode::UnclosedQuote,
                                             "Unclosed quote in \"" + std::string(text_) + "\""));
    }
    // Flushes what the text ended in the middle of. Empty text therefore gives one command with no
    // words.
    end_word();
    end_command();
    return std::move(commands_);
  }

 private:
  void start_literal() {
    in_word_ = true;
    word_.literal = true;
  }
  void append(char c, bool literal) {
    in_word_ = true;
    word_.text += c;
    word_.literal = word_.literal || literal;
  }
  void end_word() {
    // Without an open word this does nothing, so a run of blanks adds no empty words.
    if (!in_word_) return;
    current_.push_back(std::move(word_));
    word_ = Word{};
    in_word_ = false;
  }
  void end_command() {
    commands_.push_back(std::move(current_));
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before reuse.
    current_.clear();
  }
  // Replaces a placeholder at the current position; false when none starts here.
  std::expected<bool, ShellWordsError> try_placeholder() {
    if (!lookup_) return false;
    std::size_t len = placeholder_at(text_, i_, style_);
    if (len == 0) return false;
    std::string_view name = text_.substr(i_ + style_.open.size(), len - style_.open.size() - style_.close.size());
    auto value = lookup_(name);
    if (!value) {
      return std::unexpected(
          ShellWordsError(ShellWordsErrorCode::MissingValue, "Missing value for " + std::string(name)));
    }
    // Marks the word even for an empty value, so the placeholder still produces a word.
    start_literal();
    word_.text += *value;
    i_ += len;
    return true;
  }

  std::string_view text_;
  const PlaceholderLookup& lookup_;
  const PlaceholderStyle& style_;
  std::size_t i_ = 0;
  Word word_;
  bool in_word_ = false;
  Command current_;
  std::vector<Command> commands_;
};

}  // namespace

std::expected<std::vector<Command>, ShellWordsError> split_command_line(std::string_view text,
                                                                        const PlaceholderLookup& lookup) {
  // The temporary style lives until this full expression ends, which covers Splitter's reference
  // to it.
  return split_command_line(text, lookup, PlaceholderStyle{});
}

std::expected<std::vector<Command>, ShellWordsError> split_command_line(std::string_view text,
                                                                        const PlaceholderLookup& lookup,
                                                                        const PlaceholderStyle& style) {
  return Splitter(text, lookup, style).run();
}

std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'. Empty
      // text becomes ''.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string sh_command_text(const Command& words) {
  std::string out;
  for (const Word& w : words) {
    if (!out.empty()) out += ' ';
    // The flag covers the whole word, so a*'b' comes back as 'a*b' and the star is no longer a
    // pattern.
    out += w.literal ? sh_quote(w.text) : w.text;
  }
  return out;
}

}  // namespace support::shell
