// Version-7 UUIDs (time-ordered: a 48-bit Unix millisecond time stamp first, then random bits)
// and their hyphenated lower-case text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace kelv::pipeline {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid nil() { return {}; }
  // A new version-7 UUID. Within one process each new one sorts after the previous one, also
  // when several are made in the same millisecond (the time stamp is then moved on by one).
  static Uuid new_v7();
  // The same from a given time (tests).
  static Uuid v7_at(std::chrono::system_clock::time_point time);

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (36 characters, lower case).
  std::string to_string() const;
  unsigned version() const noexcept { return bytes[6] >> 4; }

  auto operator<=>(const Uuid&) const = default;
};

inline constexpr std::string_view kNilUuidText = "00000000-0000-0000-0000-000000000000";

}  // namespace kelv::pipeline
