// A 16-byte UUID value: reading its four text forms, the canonical text and time-ordered (v7)
// and random (v4) generation. Tokens, audit records and the runtime's node id all carry these.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kelv-oauth2/error.h"

namespace kelv::oauth2 {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Reads the hyphenated form (8-4-4-4-12), 32 bare hex digits, the hyphenated form in braces
  // or after "urn:uuid:"; hex digits in either case. On failure the error is InvalidUuid, its
  // sentence a description of the fault (wrong length, bad character and its index, ...),
  // without any prefix.
  static std::expected<Uuid, OAuth2Error> parse(std::string_view text);

  // A fresh version-7 UUID: Unix milliseconds in the first 48 bits, then random bits.
  static Uuid now_v7();
  // A fresh random (version-4) UUID.
  static Uuid new_v4();

  // 36 characters, lower case, hyphenated.
  std::string to_string() const;
  const Bytes& bytes() const noexcept { return bytes_; }
  unsigned version() const noexcept { return bytes_[6] >> 4; }

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace kelv::oauth2
