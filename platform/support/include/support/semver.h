// Semantic versions (SemVer 2.0.0): strict parsing and precedence.
//
//   auto v = support::semver::Version::parse("1.4.0-rc.1+build.5");
//   v->major == 1; v->to_string() == "1.4.0-rc.1+build.5"; *v < *Version::parse("1.4.0")
//
// Precedence ignores build metadata; `==` follows precedence too, so 1.0.0+a == 1.0.0+b.
// `same_text` compares everything.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace support::semver {

enum class SemverErrorCode { Empty, Invalid };
std::string_view debug_name(SemverErrorCode code) noexcept;
using SemverError = support::Error<SemverErrorCode>;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  // The whole text must be a version: no leading "v", no blanks, no leading zeros in numbers.
  static std::expected<Version, SemverError> parse(std::string_view text);
  std::string to_string() const;
  bool is_prerelease() const noexcept { return !pre.empty(); }

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
  bool same_text(const Version& other) const { return *this == other && build == other.build; }
};

// Version requirements: comparators separated by commas, each an operator ("=", ">", ">=", "<",
// "<=", "~", "^"; none means "^") and a version whose minor and patch may be left out or written
// "*" / "x"; "*" alone allows every version.
//
//   auto req = VersionReq::parse(">=1.85, <2");
//   req->matches(*Version::parse("1.92.0"));   // true
//
// A version with a pre-release part matches only when, besides, some comparator has the same
// major, minor and patch numbers and a pre-release part of its own (so >=1.0.0-rc.1 admits
// 1.0.0-rc.2 but no 1.1.0-rc.1).
struct Comparator {
  enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::vector<std::string> pre;

  bool matches(const Version& v) const;
  std::string to_string() const;
  friend bool operator==(const Comparator&, const Comparator&) = default;
};

struct VersionReq {
  std::vector<Comparator> comparators;  // empty: any version ("*")

  static std::expected<VersionReq, SemverError> parse(std::string_view text);
  bool matches(const Version& v) const;
  // The comparators joined by ", " ("*" when there are none); a bare version reads back with "^".
  std::string to_string() const;
};

}  // namespace support::semver
