// Pieces shared by the files of this library (and its tests).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kelv-command-template/error.h"
#include "template/template.h"

namespace kelv::tpl {

// A template context value in the engine's terms.
tmpl::Value to_engine_value(const nlohmann::json& value);

// `text` with `entry` added to its top-level `components` array, everything else kept as
// written; none when no such array is found.
std::optional<std::string> append_to_components(std::string_view text, std::string_view entry);

// The response of a specification fetch: its body and its Content-Type header (raw bytes).
struct FetchedSpecification {
  std::string body;
  std::optional<std::string> content_type;
};
// One GET of `url`: TLS verified, 30 s to connect, 120 s in all, 64 MiB at most. The client's
// error text on failure.
std::expected<FetchedSpecification, std::string> fetch_specification(const std::string& url);

}  // namespace kelv::tpl
