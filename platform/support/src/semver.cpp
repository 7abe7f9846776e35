/*
 * Parses, prints and orders semantic versions and tests them against requirements such as ">=1.2,
 * <2". Version::parse cuts its text from the right: build metadata, pre-release part, then the
 * three numbers. VersionReq::parse splits at commas and has parse_comparator turn each piece into
 * a Comparator. VersionReq::matches then needs each comparator to hold and applies one more rule
 * to pre-releases. The bounds are tested with the ordering of Version, which leaves build metadata
 * out.
 */
#include "support/semver.h"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/ascii.h"

namespace support::semver {

std::string_view debug_name(SemverErrorCode code) noexcept {
  switch (code) {
    case SemverErrorCode::Empty: return "Empty";
    case SemverErrorCode::Invalid: return "Invalid";
  }
  return "Unknown";
}

namespace {

// False for empty text, so a missing number never passes as one.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Refuses leading zeros ("0" passes, "01" does not) and values that do not fit in 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits at dots and refuses empty pieces, so "a..b" and "a." both fail. numeric_rules is set for
// pre-release parts, where "01" is refused but "01a" is not; build metadata may hold "001". On
// failure out may already contain the earlier pieces.
bool split_identifiers(std::string_view s, bool numeric_rules, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!identifier_chars(id)) return false;
    if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int compare_identifier(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Comparing lengths first orders numbers of any size without converting them: "9" is below
    // "10" because one digit is fewer than two. This holds only because split_identifiers has
    // refused leading zeros.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  // Compares by byte, so capitals rank before small letters: "Beta" is below "alpha".
  int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

// The order of the cuts matters, because build metadata may contain hyphens. In "1.2.3-rc.1+a-b"
// the plus goes first and leaves "1.2.3-rc.1"; the first hyphen then separates "rc.1" from
// "1.2.3". Cutting at the hyphen first would work only while the build part stays out of the way.
std::expected<Version, SemverError> Version::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(SemverError(SemverErrorCode::Empty, "empty string, expected a semver version"));
  auto invalid = [&] {
    return std::unexpected(SemverError(SemverErrorCode::Invalid, fmt::format("invalid semver version '{}'", text)));
  };
  Version v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!split_identifiers(rest.substr(plus + 1), false, v.build)) return invalid();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (!split_identifiers(rest.substr(dash + 1), true, v.pre)) return invalid();
    rest = rest.substr(0, dash);
  }
  std::size_t d1 = rest.find('.');
  if (d1 == std::string_view::npos) return invalid();
  std::size_t d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return invalid();
  if (!parse_number(rest.substr(0, d1), v.major) || !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(rest.substr(d2 + 1), v.patch))
    return invalid();
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + fmt::format("{}", fmt::join(pre, "."));
  if (!build.empty()) out += "+" + fmt::format("{}", fmt::join(build, "."));
  return out;
}

// Build metadata takes no part: 1.0.0+a and 1.0.0+b compare as equal.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version with a pre-release ranks below the same version without one.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    int c = compare_identifier(a.pre[i], b.pre[i]);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // All shared identifiers are equal, so the longer list ranks higher: 1.0.0-rc.1 is below
  // 1.0.0-rc.1.1.
  return a.pre.size() <=> b.pre.size();
}

// ---------------------------------------------------------------------------------------------
// Requirements

namespace {

bool is_wildcard(std::string_view s) { return s == "*" || s == "x" || s == "X"; }

// Reads one piece of a requirement. whole is the full requirement and serves only the error
// messages. Minor and patch stay unset when they are left out or given as wildcards, and
// Comparator::matches reads unset as open.
std::expected<Comparator, SemverError> parse_comparator(std::string_view whole, std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(
        SemverError(SemverErrorCode::Invalid, fmt::format("invalid version requirement '{}': {}", whole, why)));
  };
  Comparator c;
  text = ascii::trim_blanks(text);
  using Op = Comparator::Op;
  const std::size_t before_op = text.size();
  // The two-character operators are tested first; otherwise ">=1" would be taken as ">" followed
  // by "=1".
  if (text.starts_with(">=")) c.op = Op::GreaterEq, text.remove_prefix(2);
  else if (text.starts_with("<=")) c.op = Op::LessEq, text.remove_prefix(2);
  else if (text.starts_with(">")) c.op = Op::Greater, text.remove_prefix(1);
  else if (text.starts_with("<")) c.op = Op::Less, text.remove_prefix(1);
  else if (text.starts_with("=")) c.op = Op::Exact, text.remove_prefix(1);
  else if (text.starts_with("~")) c.op = Op::Tilde, text.remove_prefix(1);
  else if (text.starts_with("^")) c.op = Op::Caret, text.remove_prefix(1);
  // Judged by the length, so a written operator is known even when it equals the one c started
  // with.
  const bool explicit_op = text.size() != before_op;
  text = ascii::trim_blanks(text);
  if (text.empty()) return invalid("a comparator without a version");
  std::string_view core = text;
  std::string_view pre_text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    // Build metadata is checked for form and then dropped, since it has no influence on matching.
    std::vector<std::string> build;
    if (!split_identifiers(core.substr(plus + 1), false, build)) return invalid("bad build metadata");
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre_text = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!split_identifiers(pre_text, true, c.pre)) return invalid("bad pre-release part");
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = core.find('.', start);
    parts.push_back(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3) return invalid("more than three numbers");
  if (is_wildcard(parts[0])) {
    if (parts.size() > 1 || !c.pre.empty() || c.op != Op::Caret) return invalid("a wildcard major version");
    c.op = Op::Wildcard;
    return c;
  }
  if (!parse_number(parts[0], c.major)) return invalid("bad major version");
  bool wild = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (is_wildcard(parts[i])) {
      wild = true;
      continue;
    }
    // "1.*.*" is fine, but "1.*.3" would fix the patch of an open minor version.
    if (wild) return invalid("a number after a wildcard");
    std::uint64_t n = 0;
    if (!parse_number(parts[i], n)) return invalid(i == 1 ? "bad minor version" : "bad patch version");
    (i == 1 ? c.minor : c.patch) = n;
  }
  // A pre-release belongs to one full version, so "1.2-rc" is refused.
  if (!c.pre.empty() && !c.patch) return invalid("a pre-release part needs major, minor and patch");
  // A wildcard without an operator means the whole range it leaves open.
  if (wild && !explicit_op) c.op = Op::Wildcard;
  return c;
}

}  // namespace

bool Comparator::matches(const Version& v) const {
  // The bound carries the comparator's own pre-release part, so ">=1.0.0-rc.2" leaves out
  // 1.0.0-rc.1.
  auto cmp_to = [&](std::uint64_t ma, std::uint64_t mi, std::uint64_t pa) {
    Version bound{ma, mi, pa, pre, {}};
    return v <=> bound;
  };
  auto exact = [&] {
    if (v.major != major) return false;
    if (minor && v.minor != *minor) return false;
    if (patch && v.patch != *patch) return false;
    if (patch) return v.pre == pre;
    return true;
  };
  // Unset numbers count as zero in the bounds, so ">=1.2" starts at 1.2.0 and "<1.2" ends below
  // it.
  const std::uint64_t mi = minor.value_or(0), pa = patch.value_or(0);
  switch (op) {
    case Op::Wildcard:
    case Op::Exact: return exact();
    case Op::Greater:
      // An unset number stands for the whole range under it: ">1" refuses 1.9.0 and takes 2.0.0,
      // where a bound of 1.0.0 would let 1.9.0 in.
      if (!minor) return v.major > major;
      if (!patch) return v.major > major || (v.major == major && v.minor > *minor);
      return cmp_to(major, mi, pa) > 0;
    case Op::GreaterEq:
      return cmp_to(major, mi, pa) >= 0;
    case Op::Less:
      return cmp_to(major, mi, pa) < 0;
    case Op::LessEq:
      // Here too the open range counts as a whole, so "<=1.2" takes 1.2.9.
      if (!minor) return v.major <= major;
      if (!patch) return v.major < major || (v.major == major && v.minor <= *minor);
      return cmp_to(major, mi, pa) <= 0;
    case Op::Tilde:
      // Major and a given minor are fixed and the rest may only rise: "~1.2.3" takes 1.2.9 but not
      // 1.3.0, and "~1" takes 1.9.0.
      if (v.major != major) return false;
      if (minor && v.minor != *minor) return false;
      return cmp_to(major, mi, pa) >= 0;
    case Op::Caret:
      // The leftmost number that is not zero must stay the same. "^1.2.3" takes 1.9.0 but not
      // 2.0.0, "^0.2.3" takes 0.2.9 but not 0.3.0, and "^0.0.3" takes no other patch.
      if (v.major != major) return false;
      if (!minor) return true;
      if (!patch) {
        if (major > 0) return v.minor >= *minor;
        return v.minor == *minor;
      }
      if (major > 0) return cmp_to(major, mi, pa) >= 0;
      if (*minor > 0) return v.minor == *minor && cmp_to(major, mi, pa) >= 0;
      return v.minor == *minor && v.patch == *patch && v.pre == pre;
  }
  return false;
}

std::string Comparator::to_string() const {
  std::string out;
  switch (op) {
    case Op::Exact: out = "="; break;
    case Op::Greater: out = ">"; break;
    case Op::GreaterEq: out = ">="; break;
    case Op::Less: out = "<"; break;
    case Op::LessEq: out = "<="; break;
    case Op::Tilde: out = "~"; break;
    case Op::Caret: out = "^"; break;
    case Op::Wildcard: break;
  }
  out += std::to_string(major);
  // For a wildcard a single ".*" stands for everything left open, so "1.*.*" prints as "1.*".
  if (minor) out += "." + std::to_string(*minor);
  else if (op == Op::Wildcard) out += ".*";
  if (patch) out += "." + std::to_string(*patch);
  else if (op == Op::Wildcard && minor) out += ".*";
  if (!pre.empty()) out += "-" + fmt::format("{}", fmt::join(pre, "."));
  return out;
}

// A lone "*" gives a requirement without comparators. Each comma must be followed by a version:
// "1.2," leaves an empty last piece and is refused.
std::expected<VersionReq, SemverError> VersionReq::parse(std::string_view text) {
  if (ascii::trim_blanks(text).empty())
    return std::unexpected(SemverError(SemverErrorCode::Empty, "empty string, expected a semver version requirement"));
  VersionReq req;
  if (ascii::trim_blanks(text) == "*") return req;
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    auto part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto c = parse_comparator(text, part);
    if (!c) return std::unexpected(c.error());
    req.comparators.push_back(*c);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return req;
}

bool VersionReq::matches(const Version& v) const {
  for (const auto& c : comparators)
    if (!c.matches(v)) return false;
  // A pre-release needs more than its rank: some comparator must name the same three numbers with
  // a pre-release part of its own. ">=1.0.0-rc.1" takes 1.0.0-rc.2 but not 1.1.0-rc.1, and "*"
  // takes no pre-release.
  if (v.pre.empty()) return true;
  for (const auto& c : comparators) {
    if (c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty()) return true;
  }
  return false;
}

std::string VersionReq::to_string() const {
  // Prints the empty list in the form that parse reads back as an empty list.
  if (comparators.empty()) return "*";
  std::string out;
  for (const auto& c : comparators) {
    if (!out.empty()) out += ", ";
    out += c.to_string();
  }
  return out;
}

}  // namespace support::semver
