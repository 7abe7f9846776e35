/*
 * Turns UUID text into 16 bytes, makes new random (version 4) and time-ordered (version 7) values,
 * and prints the lower-case hyphenated form. parse_text picks the spelling by length and outer
 * characters, parse_hyphenated checks the grouping, and from_hex converts the digits for both the
 * plain and the hyphenated route. These helpers fail with a plain message, which Uuid::parse wraps
 * in an InvalidUuid error.
 */
#include "kelv-oauth2/uuid.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <random>

namespace kelv::oauth2 {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `index` counts from 0 but the message counts from 1, so a bad first character is reported "at
// 1".
std::string describe_char(char c, std::size_t index) {
  return fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}", c,
      index + 1);
}

// Reads 32 hex digits from `digits` (hyphens already checked or absent).
std::expected<Uuid, std::string> from_hex(std::string_view digits, std::string_view original, std::size_t offset) {
  Uuid::Bytes bytes{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    char c = digits[i];
    if (c == '-') continue;
    int v = hex_value(c);
    // `offset` is the length of the stripped prefix, which makes the reported position refer to
    // the text the caller passed in.
    if (v < 0) return std::unexpected(describe_char(c, offset + i));
    if (n >= 32)
      return std::unexpected(fmt::format("invalid length: expected 32 hex digits, found more in `{}`", original));
    // Even digits fill the high half of a byte and odd ones the low half: for "a7", n = 0 stores
    // 0xA0 and n = 1 ORs in 7, giving 0xA7. This needs `bytes` to start zeroed.
    bytes[n / 2] = static_cast<std::uint8_t>(bytes[n / 2] | (n % 2 == 0 ? v << 4 : v));
    ++n;
  }
  if (n != 32) return std::unexpected(fmt::format("invalid length: expected 32 hex digits, found {}", n));
  return Uuid(bytes);
}

std::expected<Uuid, std::string> parse_hyphenated(std::string_view s, std::string_view original, std::size_t offset) {
  static constexpr std::size_t kGroups[5] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (int g = 0; g < 5; ++g) {
    std::size_t end = s.find('-', pos);
    // The last group runs to the end of the text, so a fifth hyphen falls inside it and is
    // reported as an invalid character.
    if (g == 4) end = s.size();
    if (end == std::string_view::npos) {
      // Count the groups for the message.
      return std::unexpected(fmt::format("invalid group count: expected 5, found {}", g + 1));
    }
    std::size_t len = end - pos;
    for (std::size_t i = pos; i < end; ++i) {
      if (hex_value(s[i]) < 0) return std::unexpected(describe_char(s[i], offset + i));
    }
    if (len != kGroups[g]) {
      return std::unexpected(
          fmt::format("invalid group length in group {}: expected {}, found {}", g + 1, kGroups[g], len));
    }
    pos = end + 1;
  }
  return from_hex(s, original, offset);
}

std::expected<Uuid, std::string> parse_text(std::string_view text) {
  std::string_view s = text;
  std::size_t offset = 0;
  if (s.size() == 45 && s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
    offset = 9;
    return parse_hyphenated(s, text, offset);
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    return parse_hyphenated(s.substr(1, 36), text, 1);
  }
  if (s.size() == 36) return parse_hyphenated(s, text, 0);
  if (s.size() == 32) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (hex_value(s[i]) < 0) return std::unexpected(describe_char(s[i], i));
    }
    return from_hex(s, text, 0);
  }
  // No accepted length and wrapper matched. A bad character is named in preference to the wrong
  // length, with '{' or 'u' tolerated in first place as the start of a wrapper.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (hex_value(c) < 0 && c != '-' && !(i == 0 && (c == '{' || c == 'u')))
      return std::unexpected(describe_char(c, i));
  }
  return std::unexpected(fmt::format("invalid length: expected length 32 for simple format, found {}", s.size()));
}

}  // namespace

std::expected<Uuid, OAuth2Error> Uuid::parse(std::string_view text) {
  auto uuid = parse_text(text);
  if (!uuid) return std::unexpected(OAuth2Error(OAuth2ErrorCode::InvalidUuid, std::move(uuid.error())));
  return *uuid;
}

Uuid Uuid::now_v7() {
  Bytes b{};
  // RAND_bytes returns 1 on success only; otherwise each byte is drawn from std::random_device.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The low 48 bits of the time go in most significant byte first (shifts 40, 32, ... 0), so byte
  // order follows creation time to the millisecond. Bytes 6 to 15 stay random apart from the
  // marker bits below.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  // The high half of byte 6 is the version and the top two bits of byte 8 are the variant (10), so
  // byte 8 ends up in 0x80 to 0xBF. Both must be set after the random fill.
  b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0F));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  return Uuid(b);
}

Uuid Uuid::new_v4() {
  Bytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  return Uuid(b);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xF]);
  }
  return out;
}

}  // namespace kelv::oauth2
