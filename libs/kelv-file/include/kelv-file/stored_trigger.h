// The stored form of triggers, as the platform database keeps them in the `triggers` field of an
// application region: one object per trigger, the kind in the key `ty` ("Http", "Cronjob",
// "LongRunning", "Job"; there is no stored GraphQL kind) and the kind's fields beside it. The
// database client hands the value over as JSON text (its none value as null or an absent key).
// The text is read by the same pull reader as the deploy bodies (deploy_body.h), with its rules:
// unknown keys are skipped, a key given twice is refused, and `ty` may stand anywhere among the
// keys.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelv-file/error.h"
#include "kelv-file/records.h"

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

// Reads the text of a `triggers` field: an array of stored triggers (objects, or arrays whose
// first element is the kind name and the rest the fields in order); nothing may follow it.
std::expected<std::vector<StoredTrigger>, JsonReadError> read_stored_triggers(std::string_view text);

// The stored object of one trigger: `ty` and the kind's fields; `cors` and the long-running
// `domain` are left out when unset.
nlohmann::ordered_json stored_trigger_to_json(const StoredTrigger& trigger);

}  // namespace kelv::file
