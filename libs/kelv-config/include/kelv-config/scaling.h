// How an application may run: its regions and limits (`Scaling`, with per-region overrides) and
// the outgoing URLs it may call (`Capabilities`). Read from application.toml and from the
// kelv-scaling / kelv-capability sections; values are carried as written (sizes and time-outs
// stay texts), only their kinds and text lengths are checked here.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-config/reader.h"
#include "kelv-config/validation.h"

namespace kelv::config {

// The values of one region; each set value replaces the base value of the same name.
struct OverrideScaling {
  std::optional<std::int64_t> max_parallel;  // "max-parallel"
  std::optional<std::string> max_memory;     // "max-memory"
  std::optional<std::int64_t> max_cpu;       // "max-cpu"
  std::optional<std::string> timeout;        // "timeout"

  // "{prefix}.max_memory" and "{prefix}.timeout", at most 100 bytes each.
  void validate(std::string_view prefix, Messages& messages) const;
  bool operator==(const OverrideScaling&) const = default;
};

struct Scaling {
  std::vector<std::string> region;  // required, order kept
  std::optional<std::int64_t> max_parallel;
  std::optional<std::string> max_memory;
  std::optional<std::int64_t> max_cpu;
  std::optional<std::string> timeout;
  // Every other key of the scaling table is a region name; sorted by byte order.
  std::map<std::string, OverrideScaling> region_overrides;

  // "{prefix}.region[{i}]" 1024; "{prefix}.max_memory", "{prefix}.timeout" 100; then each
  // override with the prefix "{prefix}.{region}".
  void validate(std::string_view prefix, Messages& messages) const;
  bool operator==(const Scaling&) const = default;
};

struct Capabilities {
  std::vector<std::string> allowed_outgoing_url;  // "allowed-outgoing-url"; empty when absent

  // "{prefix}.allowed-outgoing-url[{i}]" at most 1024 bytes each.
  void validate(std::string_view prefix, Messages& messages) const;
  bool operator==(const Capabilities&) const = default;
};

reader::ReadResult<Scaling> read_scaling(const reader::Value& value);
reader::ReadResult<OverrideScaling> read_override_scaling(const reader::Value& value);
reader::ReadResult<Capabilities> read_capabilities(const reader::Value& value);

// {"allowed-outgoing-url": [...]}, the member always present.
nlohmann::ordered_json capabilities_to_json(const Capabilities& capabilities);

}  // namespace kelv::config
