// The stored form of triggers, as the platform database keeps them in the `triggers` field of an
// application region: one object per trigger, the kind in the key `ty` ("Http", "Cronjob",
// "LongRunning", "Job"; there is no stored GraphQL kind) and the kind's fields beside it. The
// database client hands the value over as JSON (its none value as null or an absent key).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelv-file/records.h"
#include "kelv-file/deploy_body.h"

namespace kelv::file {

struct StoredHttp {
  std::string path;
  std::string domain;
  std::string method;
  std::optional<file::V1CorsTrigger> cors;
  bool operator==(const StoredHttp&) const = default;
};
struct StoredCronjob {
  std::string schedule;
  std::int64_t timeout = 0;
  bool operator==(const StoredCronjob&) const = default;
};
struct StoredLongRunning {
  std::optional<std::string> domain;
  bool operator==(const StoredLongRunning&) const = default;
};
struct StoredJob {
  std::int64_t timeout = 0;
  bool allow_parallel = false;
  bool operator==(const StoredJob&) const = default;
};
using StoredTrigger = std::variant<StoredHttp, StoredCronjob, StoredLongRunning, StoredJob>;

struct StoredReadError {
  KelvFileErrorCode kind;
  std::string message;
};

// Reads the value of a `triggers` field: an array of stored triggers (objects, or arrays whose
// first element is the kind name and the rest the fields in order).
std::expected<std::vector<StoredTrigger>, StoredReadError> read_stored_triggers(const nlohmann::json& value);

// The stored object of one trigger: `ty` and the kind's fields; `cors` and the long-running
// `domain` are left out when unset.
nlohmann::ordered_json stored_trigger_to_json(const StoredTrigger& trigger);

}  // namespace kelv::file
