// Field checks of the hand-written project files.
//
// Validation never stops at the first fault: each check appends one message to a caller-owned
// list, and the file readers turn a non-empty list into one read error whose text is all messages
// joined by "\n " (join_messages). Lengths are bytes of UTF-8; numbers compare as unsigned 64-bit.
// Field names are dotted paths built by the walks ("triggers.http.path", "scaling.region[2]").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::config {

using Messages = std::vector<std::string>;

struct FieldRule {
  enum class Kind : std::uint8_t { Max, StartsWith };
  Kind kind;
  std::uint64_t limit = 0;  // Max
  char32_t ch = 0;          // StartsWith

  static constexpr FieldRule max(std::uint64_t limit) { return FieldRule{Kind::Max, limit, 0}; }
  static constexpr FieldRule starts_with(char32_t c) { return FieldRule{Kind::StartsWith, 0, c}; }
};

namespace rules {
inline constexpr FieldRule kMax1024 = FieldRule::max(1024);
inline constexpr FieldRule kMax16384 = FieldRule::max(16384);
inline constexpr FieldRule kStartsWithSlash = FieldRule::starts_with(U'/');
inline constexpr FieldRule kMax7 = FieldRule::max(7);
inline constexpr FieldRule kMax64 = FieldRule::max(64);
inline constexpr FieldRule kMax100 = FieldRule::max(100);
inline constexpr FieldRule kMax43200 = FieldRule::max(43200);
}  // namespace rules

// The entry limit of every list or table that has one.
inline constexpr std::size_t kMaxEntries = 100;

// Max: "Field `{name}` exceeds max length of {limit}".
// StartsWith: "Field `{name}` does not start with char \"{c}\"".
void check_text_field(std::string_view value, FieldRule rule, std::string_view name, Messages& messages);
// Max: "Field `{name}` exceeds max size of {limit}" (value compared as unsigned); StartsWith: nothing.
void check_number_field(std::int64_t value, FieldRule rule, std::string_view name, Messages& messages);
// "Field `{name}` cannot contain more than 100 entries" when count > 100.
void check_entry_count(std::size_t count, std::string_view name, Messages& messages);
// check_text_field on every value in key order, named "{name}.{key}"; entries are not counted.
void check_text_map(const std::map<std::string, std::string>& table, FieldRule rule, std::string_view name,
                    Messages& messages);

// "{name}[{index}]".
std::string indexed_name(std::string_view name, std::size_t index);
// "{parent}.{child}".
std::string child_name(std::string_view parent, std::string_view child);

// The read-hook text: every message joined by a line feed and one blank.
std::string join_messages(const Messages& messages);

}  // namespace kelv::config
