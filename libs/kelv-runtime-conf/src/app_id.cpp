/*
 * Builds application identifiers and derives keys from them: one text of ten parts joined by ":".
 * New and parsed identifiers first pass the version check, then have their parts cleaned to a
 * small alphabet and joined again in a fixed order. The constructor takes the finished text,
 * records once where its parts lie and reads the deployment number. Lookups, key builders and the
 * with_ methods work from that record. Changing a part makes a new identifier and leaves the old
 * one as it was.
 */
#include "kelv-runtime-conf/app_id.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <vector>

namespace kelv::runtime_conf {

std::string_view debug_name(RuntimeConfErrorCode code) noexcept {
  switch (code) {
    case RuntimeConfErrorCode::InvalidVersion:
      return "InvalidVersion";
    case RuntimeConfErrorCode::InvalidDeploymentNumber:
      return "InvalidDeploymentNumber";
    case RuntimeConfErrorCode::InvalidConfigFile:
      return "InvalidConfigFile";
  }
  return "";
}

namespace {

// The order is organization, project, name, version, region, pipeline, deployment number, file
// hash, target triple, target WASI version. The literal indexes below depend on it.
constexpr std::size_t kParts = 10;

// Leaves out ":", so a cleaned part cannot add a separator and shift the parts behind it. "+" is
// left out too, which is why stored versions lose it.
bool allowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// Length of the UTF-8 scalar at `s[i]`, or 1 for a byte that does not start a valid one.
std::size_t scalar_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // Every path returns at least 1, so a caller that advances by the result makes progress on
  // malformed bytes and stays within the text.
  if (n == 0 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty text gives one empty piece. The
// number of pieces has no upper limit here.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts;
}

// An optional "+" or "-" and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes a leading "-" but not a "+", so only the "+" is stripped before the
  // conversion.
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  // After a "+" the sign is not skipped again, so "+-5" fails the digit check; from_chars alone
  // would read the remaining "-5".
  std::string_view body = !plus && digits.starts_with('-') ? digits.substr(1) : digits;
  if (body.empty() || body.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The digits are already checked, so what fails here is a number outside the signed 64-bit
  // range.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

RuntimeConfError version_error(const std::string& description) {
  return RuntimeConfError(RuntimeConfErrorCode::InvalidVersion,
                          fmt::format("Failed to parse version for AppId: `{}`.", description));
}

// Semver positions in messages.
constexpr std::array<std::string_view, 5> kPosition = {
    "major version number", "minor version number", "patch version number", "pre-release identifier", "build metadata"};

std::string join(const std::array<std::string, kParts>& parts) {
  std::string out;
  for (std::size_t i = 0; i < kParts; ++i) {
    if (i > 0) out.push_back(':');
    out += parts[i];
  }
  return out;
}

// Declared early because printable_version calls it before its definition.
std::expected<void, std::string> check_semver(std::string_view v);

// The version accepted by from_text: a semantic version, or one whose "+" the cleaning removed.
bool printable_version(std::string_view v) {
  if (check_semver(v)) return true;
  // Each retry below checks the whole text again, so the work grows with the square of the length;
  // this bounds it. A version that passes the direct check is not held to the limit.
  if (v.size() > 256) return false;
  // Tries a "+" at every inner position. "1.0.0+build5" is stored as "1.0.0build5", which fails on
  // its own but passes once the "+" is back after the fifth character. The ends are skipped
  // because a version cannot begin with "+" and build metadata cannot be empty.
  for (std::size_t i = 1; i < v.size(); ++i) {
    std::string candidate(v.substr(0, i));
    candidate += '+';
    candidate += v.substr(i);
    if (check_semver(candidate)) return true;
  }
  return false;
}

// Semantic Versioning 2.0.0 check; the error is the parser's description ("empty string,
// expected a semver version", "unexpected end of input while parsing minor version number", ...).
std::expected<void, std::string> check_semver(std::string_view v) {
  if (v.empty()) return std::unexpected("empty string, expected a semver version");
  std::size_t i = 0;
  for (int pos = 0; pos < 3; ++pos) {
    std::string_view where = kPosition[pos];
    if (i >= v.size()) return std::unexpected(fmt::format("unexpected end of input while parsing {}", where));
    if (v[i] < '0' || v[i] > '9') {
      if (static_cast<unsigned char>(v[i]) >= 0x80)
        return std::unexpected(fmt::format("unexpected character in {}", where));
      return std::unexpected(fmt::format("unexpected character '{}' while parsing {}", v[i], where));
    }
    std::size_t start = i;
    std::uint64_t value = 0;
    bool overflow = false;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      auto d = static_cast<std::uint64_t>(v[i] - '0');
      // Tests before multiplying, so the wrap is caught. With value 1844674407370955161 a next
      // digit 5 still fits, while 6 sets the flag. The loop runs on to the end of the digits, so a
      // leading zero is reported ahead of an overflow.
      if (value > (UINT64_MAX - d) / 10) overflow = true;
      value = value * 10 + d;
      ++i;
    }
    if (v[start] == '0' && i - start > 1) return std::unexpected(fmt::format("invalid leading zero in {}", where));
    if (overflow) return std::unexpected(fmt::format("value of {} exceeds u64::MAX", where));
    // Only the major and minor numbers need a "." behind them; what may follow the patch number is
    // decided after the loop.
    if (pos < 2) {
      if (i >= v.size()) return std::unexpected(fmt::format("unexpected end of input while parsing {}", where));
      if (v[i] != '.') {
        if (static_cast<unsigned char>(v[i]) >= 0x80)
          return std::unexpected(fmt::format("unexpected character in {}", where));
        return std::unexpected(fmt::format("unexpected character '{}' after {}", v[i], where));
      }
      ++i;
    }
  }
  // Pre-release and build metadata: dot-separated identifiers of [0-9A-Za-z-].
  auto identifiers = [&](int pos, bool numeric_leading_zero_check) -> std::expected<void, std::string> {
    // Moves the shared position i forward; on success it rests on the first character that belongs
    // to no identifier, where the caller goes on.
    std::string_view where = kPosition[pos];
    while (true) {
      std::size_t start = i;
      // isalnum depends on the locale, so the test against 0x80 keeps the identifiers to ASCII.
      while (i < v.size() && (std::isalnum(static_cast<unsigned char>(v[i])) != 0 || v[i] == '-') &&
             static_cast<unsigned char>(v[i]) < 0x80) {
        ++i;
      }
      // Reached by "1.0.0-", "1.0.0-a..b" and also "1.0.0-+b", where the "+" ends an empty
      // pre-release.
      if (i == start) {
        if (i < v.size() && v[i] != '.' && v[i] != '+' && static_cast<unsigned char>(v[i]) >= 0x80) {
          return std::unexpected(fmt::format("unexpected character in {}", where));
        }
        if (i < v.size() && v[i] != '.' && !(pos == 3 && v[i] == '+')) {
          return std::unexpected(fmt::format("unexpected character '{}' while parsing {}", v[i], where));
        }
        return std::unexpected(fmt::format("empty identifier segment in {}", where));
      }
      std::string_view seg = v.substr(start, i - start);
      bool numeric = seg.find_first_not_of("0123456789") == std::string_view::npos;
      // Applies to the pre-release only: "1.0.0-01" is refused, while "1.0.0-0a" and "1.0.0+01"
      // pass.
      if (numeric_leading_zero_check && numeric && seg.size() > 1 && seg[0] == '0') {
        return std::unexpected(fmt::format("invalid leading zero in {}", where));
      }
      if (i < v.size() && v[i] == '.') {
        ++i;
        continue;
      }
      return {};
    }
  };
  // The pre-release has to be read before the build metadata, since a "-" after the "+" is an
  // ordinary identifier character.
  if (i < v.size() && v[i] == '-') {
    ++i;
    if (auto r = identifiers(3, true); !r) return r;
  }
  if (i < v.size() && v[i] == '+') {
    ++i;
    if (auto r = identifiers(4, false); !r) return r;
  }
  if (i < v.size()) {
    std::string_view after = kPosition[2];
    // Names the last section entered before the stop: "1.0.0-rc_1" reports '_' after the
    // pre-release identifier. "+" is looked for first because build metadata may itself hold a
    // "-".
    if (v.find('+') != std::string_view::npos && v.find('+') < i)
      after = kPosition[4];
    else if (v.find('-') != std::string_view::npos && v.find('-') < i)
      after = kPosition[3];
    if (static_cast<unsigned char>(v[i]) >= 0x80)
      return std::unexpected(fmt::format("unexpected character in {}", after));
    return std::unexpected(fmt::format("unexpected character '{}' after {}", v[i], after));
  }
  return {};
}

}  // namespace

// A version drops characters outside the alphabet, other parts get one "_" for each: "a/é" becomes
// "a__", as the two bytes of "é" count as one character.
std::string clean_app_id_part(std::string_view part, bool version) {
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size();) {
    std::size_t n = scalar_length(part, i);
    if (n == 1 && allowed(static_cast<unsigned char>(part[i]))) {
      out.push_back(part[i]);
    } else if (!version) {
      out.push_back('_');
    }
    i += n;
  }
  // "." and ".." (and any run of dots) would name a folder's self or parent as a path segment.
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos) out.assign(out.size(), '_');
  return out;
}

std::expected<AppId, RuntimeConfError> AppId::create(std::string_view region, std::string_view organization_id,
                                                     std::string_view project_id, std::string_view name,
                                                     std::string_view pipeline_id, std::string_view version,
                                                     std::string_view file_hash) {
  // Checks the version as given, before cleaning takes out its "+".
  if (auto ok = check_semver(version); !ok) return std::unexpected(version_error(ok.error()));
  // The stored order differs from the parameter order: region comes first in the call but is part
  // 4. The deployment number starts at 0, and the two target parts stay empty until they are set.
  std::array<std::string, kParts> parts = {clean_app_id_part(organization_id),
                                           clean_app_id_part(project_id),
                                           clean_app_id_part(name),
                                           clean_app_id_part(version, true),
                                           clean_app_id_part(region),
                                           clean_app_id_part(pipeline_id),
                                           "0",
                                           clean_app_id_part(file_hash),
                                           "",
                                           ""};
  return AppId(join(parts));
}

// Only the version can make this fail. Missing pieces read as empty and pieces after the tenth are
// dropped.
std::expected<AppId, RuntimeConfError> AppId::from_text(std::string_view text) {
  auto pieces = split(text);
  auto piece = [&](std::size_t i) { return i < pieces.size() ? pieces[i] : std::string_view(); };
  std::string_view version = piece(3);
  if (!printable_version(version)) {
    auto why = check_semver(version);
    // The error describes the text as given, not one of the retried candidates. The fixed wording
    // only guards against asking a successful result for its error.
    return std::unexpected(version_error(why ? std::string("not a semantic version") : why.error()));
  }
  // An unreadable number becomes 0 and a readable one is rewritten in plain form, so "+07" is
  // stored as "7".
  std::int64_t number = parse_i64(piece(6)).value_or(0);
  std::array<std::string, kParts> parts = {clean_app_id_part(piece(0)), clean_app_id_part(piece(1)),
                                           clean_app_id_part(piece(2)), clean_app_id_part(version, true),
                                           clean_app_id_part(piece(4)), clean_app_id_part(piece(5)),
                                           std::to_string(number),      clean_app_id_part(piece(7)),
                                           clean_app_id_part(piece(8)), clean_app_id_part(piece(9))};
  return AppId(join(parts));
}

AppId AppId::placeholder() {
  // Dereferenced without a test, which holds only while the fixed version is a valid one. The text
  // is ":::0.0.1:::0:file_hash::".
  return *create("", "", "", "", "", "0.0.1", "file_hash");
}

// Takes the text as it is, with no version check and no cleaning, so deployment_number may fail on
// the result.
AppId AppId::unchecked(std::string text) {
  return AppId(std::move(text));
}

AppId::Layout::Layout(std::string t) : text(std::move(t)) {
  // A part the text does not reach reads as empty; the last one ends at the next ":" (parts
  // after the tenth are not part of any).
  const std::string_view view = text;
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A start equal to the size is still a part, the empty one after a trailing ":"; size + 1, set
    // below, marks that the text has run out.
    if (start > view.size()) break;
    const std::size_t colon = view.find(':', start);
    const std::size_t end = colon == std::string_view::npos ? view.size() : colon;
    parts[i] = {start, end};
    start = colon == std::string_view::npos ? view.size() + 1 : colon + 1;
  }
  // An absent part 6 (fewer than seven parts) reads as empty.
  const auto& [from, to] = parts[6];
  deployment = parse_i64(view.substr(from, to - from));
}

AppId::AppId(std::string text) {
  auto block = std::make_shared<const Layout>(std::move(text));
  // The raw pointer must be taken before the block is moved away on the next line. text_ then
  // points at the string inside the block while sharing ownership of the whole block, which keeps
  // layout_ valid.
  layout_ = block.get();
  text_ = SharedText(std::move(block), &layout_->text);
}

std::expected<std::int64_t, RuntimeConfError> AppId::deployment_number() const {
  if (layout_->deployment) return *layout_->deployment;
  std::string_view p = part(6);
  return std::unexpected(
      RuntimeConfError(RuntimeConfErrorCode::InvalidDeploymentNumber,
                       fmt::format("Invalid deployment number in `{}` for parsing AppId `{}`.", p, text())));
}

SharedText AppId::route_key() const {
  return std::make_shared<const std::string>(application_key());
}

// The keys nest: "org:proj:app" here, then the version for the release key, then region, target
// triple and a closing ":" for the deployment prefix, to which the deployment key adds the number.
std::string AppId::application_key() const {
  return fmt::format("{}:{}:{}", organization_id(), project_id(), name());
}

std::string AppId::release_key() const {
  return fmt::format("{}:{}", application_key(), version());
}

std::string AppId::deployment_prefix() const {
  return fmt::format("{}:{}:{}:", release_key(), region(), target_triple());
}

std::expected<std::string, RuntimeConfError> AppId::deployment_key() const {
  auto n = deployment_number();
  if (!n) return std::unexpected(n.error());
  return deployment_prefix() + std::to_string(*n);
}

// Expects an index below ten and a value already cleaned, as neither is checked here. An
// unreadable deployment number is refused even when part 6 is the one being replaced.
std::expected<AppId, RuntimeConfError> AppId::with_part(std::size_t index, std::string value) const {
  auto n = deployment_number();
  if (!n) return std::unexpected(n.error());
  std::array<std::string, kParts> parts;
  for (std::size_t i = 0; i < kParts; ++i) parts[i] = std::string(part(i));
  // Written before the replacement, so that a new value for part 6 wins over the old number.
  parts[6] = std::to_string(*n);
  parts[index] = std::move(value);
  return AppId(join(parts));
}

std::expected<AppId, RuntimeConfError> AppId::with_region(std::string_view region) const {
  return with_part(4, clean_app_id_part(region));
}

std::expected<AppId, RuntimeConfError> AppId::with_deployment_number(std::int64_t number) const {
  return with_part(6, std::to_string(number));
}

std::expected<AppId, RuntimeConfError> AppId::with_target_triple(std::optional<std::string_view> triple) const {
  // No triple empties the part.
  return with_part(8, triple ? clean_app_id_part(*triple) : std::string());
}

std::expected<AppId, RuntimeConfError> AppId::with_target_wasi_version(std::string_view version) const {
  return with_part(9, clean_app_id_part(version));
}

}  // namespace kelv::runtime_conf
