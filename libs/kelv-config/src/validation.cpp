/*
 * Checks field values against length, prefix, size and count limits and appends a message for each
 * broken rule instead of stopping, so a caller can gather the faults of a whole document in one
 * list. The naming helpers build the dotted or indexed paths that messages quote, and the joiner
 * turns the list into one text.
 */
#include "kelv-config/validation.h"

#include <fmt/format.h>

#include "utf8.h"

namespace kelv::config {

void check_text_field(std::string_view value, FieldRule rule, std::string_view name, Messages& messages) {
  switch (rule.kind) {
    case FieldRule::Kind::Max:
      // The size counts bytes, not characters: 600 two-byte letters take 1200 bytes and break a
      // limit of 1024.
      if (value.size() > rule.limit) {
        messages.push_back(fmt::format("Field `{}` exceeds max length of {}", name, rule.limit));
      }
      break;
    case FieldRule::Kind::StartsWith: {
      std::string prefix = utf8::encode(rule.ch);
      if (!value.starts_with(prefix)) {
        messages.push_back(fmt::format("Field `{}` does not start with char \"{}\"", name, prefix));
      }
      break;
    }
  }
}

void check_number_field(std::int64_t value, FieldRule rule, std::string_view name, Messages& messages) {
  if (rule.kind != FieldRule::Kind::Max) return;
  // The cast maps a negative value to a huge unsigned one, so -1 becomes 18446744073709551615 and
  // exceeds any smaller limit.
  if (static_cast<std::uint64_t>(value) > rule.limit) {
    messages.push_back(fmt::format("Field `{}` exceeds max size of {}", name, rule.limit));
  }
}

void check_entry_count(std::size_t count, std::string_view name, Messages& messages) {
  if (count > kMaxEntries) {
    messages.push_back(fmt::format("Field `{}` cannot contain more than {} entries", name, kMaxEntries));
  }
}

void check_text_map(const std::map<std::string, std::string>& table, FieldRule rule, std::string_view name,
                    Messages& messages) {
  // The map iterates in key order, so messages come out sorted by key.
  for (const auto& [key, value] : table) check_text_field(value, rule, child_name(name, key), messages);
}

std::string indexed_name(std::string_view name, std::size_t index) {
  return fmt::format("{}[{}]", name, index);
}

std::string child_name(std::string_view parent, std::string_view child) {
  return fmt::format("{}.{}", parent, child);
}

std::string join_messages(const Messages& messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Later messages start on a new line after one space; an empty list gives an empty text.
    if (i > 0) out += "\n ";
    out += messages[i];
  }
  return out;
}

}  // namespace kelv::config
