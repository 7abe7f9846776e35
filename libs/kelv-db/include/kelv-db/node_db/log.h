// Log records of the node database: what the local telemetry collector makes of every received
// log entry, and the writer the runtime pool calls for a `StoreLogs` message.
//
// Repeated entries are merged: an entry whose identity hash (`unique_hash`) matches a record of
// the same application, severity and node written in the last ten seconds has its body appended
// to that record (joined by a line break) instead of making a record of its own. The runtime's
// own entries are never merged (their hash is a fresh UUID). A merged body stops growing at
// `kMaxMergedBody` bytes: the entry then starts a record of its own, so a chatty guest cannot
// make each write copy an ever longer text. A record is never overwritten: when an entry's
// record id is taken already, its id's time moves on by one nanosecond until it is free (the
// stored `timestamp` stays the entry's).
//
// Thread safety: `store_logs` may run on any thread; the runtime pool calls it from its one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docdb/value.h"
#include "kelv-db/error.h"
#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-conf/config.h"

namespace kelv::db::node_db {

using kelv::runtime_conf::AppId;

// One attribute of a log entry or a metric series, in the order received.
struct Attribute {
  std::string key;
  std::string value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// The short id of the runtime's own entries: reserved organisation, reserved project, "Kelv-runtime".
std::string_view runtime_short_app_id() noexcept;

// The severities the schema accepts.
inline constexpr std::string_view kSeverities[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
// A received severity text mapped onto them: TRACE (and TRACE2...) becomes DEBUG, WARNING WARN,
// ERROR2.. ERROR, anything unknown INFO; case-insensitive.
std::string normalize_severity(std::string_view severity);

inline constexpr std::size_t kMaxMergedBody = 16 * 1024;

struct Log {
  std::optional<docdb::RecordId> id;
  std::string node_version;
  std::string node_id;
  std::string node_name;
  std::string severity;
  std::optional<std::string> scope_name;
  docdb::Datetime timestamp;
  std::string body;
  AppId app_id = AppId::placeholder();
  std::vector<Attribute> attributes;
  std::int64_t request_id = 0;
  std::string unique_hash;
  std::optional<docdb::Value> time;

  // `Log::new`: the node fields set, the placeholder application, the current UTC time.
  static Log create(std::string_view node_version, const kelv::runtime_conf::Uuid& node_id, std::string_view node_name);
  // Computes `unique_hash` (SHA-256 over node, scope, severity, request, minute and attributes;
  // a fresh version-7 UUID for the runtime's own entries).
  void set_unique_hash();
};

// The statement `store_logs` sends for every record. `entry` is what precedes the record's
// values: "$" for the parameters `$short_app_id`, `$severity`, ...; "$entry." for the fields of
// a loop variable, so that several records share one request.
std::string log_statement(std::string_view entry = "$");

// Writes every record of one `StoreLogs` message. The writer remembers the records of the merge
// window (read from the store once, so that records of an earlier process count too, then kept
// up to date with what it writes) and decides merge or new record itself: the records go in
// groups, each one transaction of plain creates and appends, lines merging into one record
// within a group joined in memory first. When a group fails (for example a record id that is
// taken, or a remembered record that is gone) each of its records is written in its own
// transaction with `log_statement`, the store deciding the merge, and the memory is read again.
// Only a missing node database fails the call; a record that cannot be written is reported on
// standard error ("Failing to write logs to database: ...") and the next one is written.
Result<void> store_logs(std::vector<Log>& logs);

}  // namespace kelv::db::node_db
