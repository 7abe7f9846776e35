// What starts an application, as the project files carry it (application.toml, kelv.json and
// the kelv-trigger custom section). Internally tagged by the key "type" with the tag texts
// "graphql", "http", "long-running", "cron" and "job"; the other keys of the same table are the
// fields of that kind. Not the package file's trigger records: those live in kelv-file.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelv-config/reader.h"
#include "kelv-config/validation.h"

namespace kelv::config {

struct CorsTrigger {
  std::vector<std::string> allow_origin;   // required when cors is given; may be empty
  std::vector<std::string> allow_headers;  // required when cors is given; may be empty
  bool operator==(const CorsTrigger&) const = default;
};

struct GraphQl {
  std::string path;
  std::string schema;
  bool operator==(const GraphQl&) const = default;
};

struct Http {
  std::string path;    // must begin with "/" (field check)
  std::string method;  // kept as written; upper-cased by the JSON writer
  std::optional<CorsTrigger> cors;
  bool operator==(const Http&) const = default;
};

struct LongRunning {
  std::optional<std::string> domain;
  bool operator==(const LongRunning&) const = default;
};

struct CronJob {
  std::string schedule;      // cron expression, not checked here
  std::int64_t timeout = 0;  // seconds
  bool operator==(const CronJob&) const = default;
};

struct Job {
  std::optional<std::int64_t> timeout;  // seconds
  bool allow_parallel = false;
  bool operator==(const Job&) const = default;
};

// Alternatives in index order (the order of the tag list in the unknown-kind error).
enum class TriggerKind : std::uint8_t { GraphQl, Http, LongRunning, Cronjob, Job };

// "graphql", "http", "long-running", "cron", "job".
std::string_view trigger_tag(TriggerKind kind) noexcept;

struct Trigger {
  std::variant<GraphQl, Http, LongRunning, CronJob, Job> value;

  TriggerKind kind() const noexcept { return static_cast<TriggerKind>(value.index()); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  // Appends one message per failed field check; names are "{prefix}.{tag}.{field}".
  void validate(std::string_view prefix, Messages& messages) const;

  bool operator==(const Trigger&) const = default;
};

void validate(const GraphQl& trigger, std::string_view prefix, Messages& messages);
void validate(const Http& trigger, std::string_view prefix, Messages& messages);
void validate(const LongRunning& trigger, std::string_view prefix, Messages& messages);
void validate(const CronJob& trigger, std::string_view prefix, Messages& messages);
void validate(const Job& trigger, std::string_view prefix, Messages& messages);

// Reads one trigger from a TOML table or JSON object.
reader::ReadResult<Trigger> read_trigger(const reader::Value& value);
reader::ReadResult<CorsTrigger> read_cors_trigger(const reader::Value& value);
// Reads an array of triggers; the first failing element ends the read.
reader::ReadResult<std::vector<Trigger>> read_trigger_list(const reader::Value& value);

// The JSON object of one trigger: "type" first, then the fields in record order; an Http method
// upper-cased, cors null when absent; a LongRunning without domain holds "type" alone.
nlohmann::ordered_json trigger_to_json(const Trigger& trigger);
nlohmann::ordered_json cors_to_json(const CorsTrigger& cors);

// Debug form: the kind name followed by its fields, e.g. `Http(Http { path: "/a", ... })`.
std::string debug_string(const Trigger& trigger);

}  // namespace kelv::config
