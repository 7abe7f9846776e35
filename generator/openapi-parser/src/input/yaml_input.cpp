/*
 * Loads a YAML text with yaml-cpp and walks its node tree recursively to build the equivalent JSON
 * value. Plain scalars are matched against a fixed list of patterns to become null, booleans,
 * numbers or text. A single Converter serves the whole walk, so its count of values also covers
 * nodes reached again through aliases. Broken limits leave the recursion as exceptions, and
 * read_yaml turns these and the library's own errors into the matching result alternative.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "input/json_input.h"

namespace kelv::openapi::input {

namespace {

using json = nlohmann::json;

// Thrown to end the walk from whatever depth it has reached. It does not derive from
// std::exception, so read_yaml needs a separate handler for it.
struct YamlLimitHit {
  LimitViolation violation;
};

// Plain scalars of the YAML 1.2 core schema. Quoted scalars and those tagged !!str are texts.
json resolve_plain_scalar(const std::string& s) {
  static const RE2 kNull("~|null|Null|NULL|");
  static const RE2 kTrue("true|True|TRUE");
  static const RE2 kFalse("false|False|FALSE");
  static const RE2 kDecimal("[-+]?[0-9]+");
  static const RE2 kOctal("0o([0-7]+)");
  static const RE2 kHex("0x([0-9a-fA-F]+)");
  static const RE2 kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  static const RE2 kInf(R"([-+]?\.(inf|Inf|INF))");
  static const RE2 kNan(R"(\.(nan|NaN|NAN))");
  if (RE2::FullMatch(s, kNull)) return nullptr;
  if (RE2::FullMatch(s, kTrue)) return true;
  if (RE2::FullMatch(s, kFalse)) return false;
  std::string digits;
  auto integer = [&](const std::string& text, int base) -> std::optional<json> {
    // strtoll and strtoull set errno on overflow but do not clear it, so an older ERANGE would
    // make a good number look too large.
    errno = 0;
    char* end = nullptr;
    if (!text.empty() && text[0] == '-') {
      long long v = std::strtoll(text.c_str(), &end, base);
      if (errno == 0 && end == text.c_str() + text.size()) return json(static_cast<std::int64_t>(v));
    } else {
      // Reading unsigned reaches the full 64 bits: 9223372036854775807 is still stored as signed,
      // 9223372036854775808 as unsigned.
      unsigned long long v = std::strtoull(text.c_str(), &end, base);
      if (errno == 0 && end == text.c_str() + text.size()) {
        if (v <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
          return json(static_cast<std::int64_t>(v));
        return json(static_cast<std::uint64_t>(v));
      }
    }
    return std::nullopt;
  };
  if (RE2::FullMatch(s, kDecimal)) {
    // The explicit base keeps leading zeros harmless: `010` is 10, not 8.
    if (auto v = integer(s, 10)) return *v;
    return std::strtod(s.c_str(), nullptr);  // beyond 64 bits: the nearest number
  }
  // Only the digits after the prefix are captured: `0o17` is read as `17` in base 8 and gives 15.
  // A value beyond 64 bits stays text, and the same holds for hexadecimal.
  if (RE2::FullMatch(s, kOctal, &digits)) {
    if (auto v = integer(digits, 8)) return *v;
    return s;
  }
  if (RE2::FullMatch(s, kHex, &digits)) {
    if (auto v = integer(digits, 16)) return *v;
    return s;
  }
  // This pattern also matches whole numbers such as `12`, so it must stay behind the decimal test
  // or integers would become doubles.
  if (RE2::FullMatch(s, kFloat)) return std::strtod(s.c_str(), nullptr);
  if (RE2::FullMatch(s, kInf)) return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                                  : std::numeric_limits<double>::infinity();
  if (RE2::FullMatch(s, kNan)) return std::numeric_limits<double>::quiet_NaN();
  return s;
}

class Converter {
 public:
  // `depth` is the number of containers around the node. `pointer` is one buffer shared by the
  // whole recursion: each child's segment is appended before the call and cut off again at `mark`
  // after it.
  json convert(const YAML::Node& node, std::string& pointer, std::size_t depth) {
    // An aliased node is walked and counted again at each use. Without this, nine nested levels of
    // ten aliases each would ask for a billion values from a very short text.
    if (++values_ > kMaxYamlValues) {
      throw YamlLimitHit{{shorten_for_display(pointer),
                          fmt::format("the YAML text expands to more than {} values (aliases included)",
                                      kMaxYamlValues)}};
    }
    if ((node.IsSequence() || node.IsMap()) && depth >= kMaxDepth) {
      throw YamlLimitHit{{shorten_for_display(pointer), fmt::format("values nest deeper than {} levels", kMaxDepth)}};
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar: {
        // yaml-cpp gives quoted and block scalars the tag `!`, so `"42"` stays text while a plain
        // 42 goes on to become a number.
        const std::string& tag = node.Tag();
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
        return resolve_plain_scalar(node.Scalar());
      }
      case YAML::NodeType::Sequence: {
        json out = json::array();
        std::size_t index = 0;
        for (const auto& item : node) {
          const std::size_t mark = pointer.size();
          pointer += '/' + std::to_string(index++);
          out.push_back(convert(item, pointer, depth + 1));
          pointer.resize(mark);
        }
        return out;
      }
      case YAML::NodeType::Map: {
        json out = json::object();
        for (const auto& entry : node) {
          if (!entry.first.IsScalar() && !entry.first.IsNull()) {
            const auto mark = entry.first.Mark();
            // Being a YAML::Exception, this reaches read_yaml's second handler and is reported as
            // a reader error with its position, not as a broken limit.
            throw YAML::ParserException(mark, "a mapping key must be a scalar");
          }
          // Keys are not resolved like values: `200` and `"200"` both give the name `200` and
          // clash in the duplicate test below. A null key becomes the empty name.
          std::string key = entry.first.IsNull() ? std::string() : entry.first.Scalar();
          if (key.size() > kMaxMemberNameBytes) {
            throw YamlLimitHit{{shorten_for_display(pointer + "/" + key.substr(0, 64)),
                                fmt::format("a member name is {} bytes long, over the limit of {} bytes", key.size(),
                                            kMaxMemberNameBytes)}};
          }
          if (out.contains(key)) {
            throw YamlLimitHit{{shorten_for_display(pointer),
                                fmt::format("the member name `{}` appears twice in one object", key)}};
          }
          const std::size_t mark = pointer.size();
          pointer += '/';
          for (char c : key) pointer += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
          json value = convert(entry.second, pointer, depth + 1);
          pointer.resize(mark);
          out[key] = std::move(value);
        }
        return out;
      }
    }
    return nullptr;
  }

 private:
  std::size_t values_ = 0;
};

}  // namespace

YamlReadResult read_yaml(std::string_view text) {
  try {
    // A text without any document loads as a null node, so the result is a JSON null and not an
    // error.
    YAML::Node node = YAML::Load(std::string(text));
    Converter converter;
    std::string pointer;
    return converter.convert(node, pointer, 0);
  } catch (const YamlLimitHit& hit) {
    return hit.violation;
  } catch (const YAML::Exception& e) {
    return FacilityError{e.what()};
  } catch (const std::exception& e) {
    return FacilityError{e.what()};
  }
}

}  // namespace kelv::openapi::input
