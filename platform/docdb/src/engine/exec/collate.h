// String orders of `ORDER BY … COLLATE` and `… NUMERIC`.
#pragma once

#include <compare>
#include <string_view>

namespace docdb::engine {

// `collate`: letters compare without case or accents, and characters that are neither letters nor
// digits sort before those that are; equal strings are then ordered by code point.
// `numeric`: runs of digits compare by their value (`item9` < `item10`); at equal values the run
// with fewer leading zeros comes first.
std::strong_ordering compare_text(std::string_view a, std::string_view b, bool collate, bool numeric);

}  // namespace docdb::engine
