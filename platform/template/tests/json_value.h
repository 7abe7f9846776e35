// Builds template contexts from JSON text, so test tables stay short.
#pragma once

#include <nlohmann/json.hpp>

#include "template/template.h"

namespace tmpl_test {

// Recurses through arrays and objects, so nesting depth is call depth. ordered_json keeps object
// keys in text order and set appends new keys, so the map's entries follow the JSON text.
inline tmpl::Value from_json(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::boolean: return tmpl::Value(j.get<bool>());
    // nlohmann parses 7 as unsigned and -3 as signed, so both types are needed to get an Int. 2.0
    // is a float and stays one, printing as "2.0".
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: return tmpl::Value(j.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_float: return tmpl::Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string: return tmpl::Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      auto list = tmpl::Value::list();
      for (const auto& item : j) list.push_back(from_json(item));
      return list;
    }
    case nlohmann::ordered_json::value_t::object: {
      auto map = tmpl::Value::map();
      for (const auto& [key, item] : j.items()) map.set(key, from_json(item));
      return map;
    }
    // JSON null ends here and becomes a Null value.
    default: return tmpl::Value();
  }
}

// Malformed text makes parse throw instead of returning a value.
inline tmpl::Value from_json(std::string_view text) { return from_json(nlohmann::ordered_json::parse(text)); }

// The context most table cases render with.
inline constexpr std::string_view kContext = R"({
  "name": "Ada", "html": "<b>&'\"", "n": 7, "f": 2.5, "neg": -3, "zero": 0, "t": true, "no": false,
  "nothing": null, "items": [1, 2, 3], "words": ["b", "a", "c"], "empty": [],
  "user": {"name": "ann", "tags": ["x", "y"], "age": 30},
  "users": [{"name": "a", "age": 1}, {"name": "b", "age": 2}],
  "pairs": [["a", 1], ["b", 2]], "text": "  Hello World  ", "mixed": "hELLO wORLD-foo(bar",
  "uni": "straße ÉCOLE", "big": 1e20, "small": 0.0001, "whole": 2.0
})";

}  // namespace tmpl_test
