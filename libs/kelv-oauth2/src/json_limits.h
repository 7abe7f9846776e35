// Strict JSON parsing for token parts: duplicate keys refused and nesting bounded while parsing.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::oauth2 {

// The callback sees each event while the document is being built, so a refusal stops the parse at
// once. The root opens at depth 0 and its keys are at depth 1.
inline std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text, int max_depth) {
  struct Refusal {
    std::string why;
  };
  // One key set per open object, innermost last: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  // Without it the parser would silently keep the last value.
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) -> bool {
    using E = nlohmann::json::parse_event_t;
    if (depth > max_depth) throw Refusal{"recursion limit exceeded"};
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!keys.back().insert(k).second) throw Refusal{"duplicate field `" + k + "`"};
    }
    // Returning false would drop the value from the document.
    return true;
  };
  try {
    auto doc = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    return doc;
  } catch (const Refusal& r) {
    return std::unexpected(r.why);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kelv::oauth2
