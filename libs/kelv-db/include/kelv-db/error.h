// The one error type of the platform database layer.
//
// `Error` carries its variant, the values the variant names and, where the variant wraps a
// lower-level failure (an engine error, an application-identifier error, a JSON error), that
// failure as its cause. Three views:
//   display()     the sentence, e.g. "Failed to query database: `…`"
//   debug()       the variant name, e.g. "QueryFailed" (what logs and messages print)
//   debug_form()  the variant name with its values, e.g. InvalidRegion("eu")
// Variant names keep their historic spellings (`DatabaseIsNotIntialized`, …): they appear in
// messages that operators and tests match on.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docdb/client.h"
#include "kelv-runtime-conf/app_id.h"
#include "support/error.h"

namespace kelv::db {

enum class ErrorCode : std::uint8_t {
  DatabaseIsNotIntialized,
  FailedToConnect,
  FailedToSetNsAndDb,
  QueryFailed,
  FailedToDeployApplication,
  FailedToDeployApplicationAndRetriveError,
  MigrationsFailedVerbose,
  FailedToLogin,
  FailedToSaveNodeInformation,
  FailedToUpdateNodeKeepAlive,
  FailedToDeactivateOldNodes,
  FailedToDeleteOldLogs,
  FailedToDeleteOldMetrics,
  FaildToCreateProject,
  FailedToRelateProjectToOrganization,
  FaildToCreateOrganization,
  DatabaseSeedFailed,
  MigrationsFailed,
  MigrationsErrorUnknownDatabase,
  FmtError,
  InvalidRegion,
  FailedToRetriveDeploymentNumber,
  FailedToShutownDbPool,
  FailedToExecuteDbPoolCommand,
  FailedToMapApplicationFromKelvApplication,
  SerializationError,
  OrganizationDoesnotExist,
  MigrationsFailedWithDetails,
  NotAJSONObject,
};
inline constexpr std::size_t kErrorVariantCount = 29;

std::string_view debug_name(ErrorCode code) noexcept;

// The engine error's debug text: its variant and its sentence, e.g. Statement("…").
std::string engine_debug(const docdb::DbError& error);

// A support::Error of `ErrorCode` (the variant, the sentence, the cause) with the values the
// variant carries beside it.
class [[nodiscard]] Error : public support::Error<ErrorCode> {
 public:
  using Base = support::Error<ErrorCode>;

  // Constructors, one per kind of payload.
  static Error not_initialised();
  static Error engine(ErrorCode code, docdb::DbError cause);                          // 1-3, 7-15
  static Error engine_named(ErrorCode code, docdb::DbError cause, std::string name);  // 4, 6, 16
  static Error text(ErrorCode code, std::string text);                          // 5 uses text_named; 17, 20-23, 26, 28
  static Error text_named(ErrorCode code, std::string text, std::string name);  // 5, 18, 27
  static Error fmt();
  static Error app_id(kelv::runtime_conf::RuntimeConfError cause);
  static Error serialization(std::string json_error);

  // The variant name with its values in parentheses.
  std::string debug_form() const;
  // The same, spread over several indented lines (the "pretty" form printed by migrations).
  std::string pretty_debug_form() const;

  // The wrapped engine error, when the variant carries one.
  const std::optional<docdb::DbError>& engine_error() const noexcept { return engine_; }
  // The carried texts in declaration order (names, regions, ids, details).
  const std::vector<std::string>& values() const noexcept { return values_; }

  // "display: cause: cause ...", every link told, also one the sentence above already quotes
  // (the engine's sentence after "Failed to query database: `…`"), as the logs print it.
  std::string full_display() const;

 private:
  explicit Error(Base base) : Base(std::move(base)) {}

  std::optional<docdb::DbError> engine_;
  std::vector<std::string> values_;
  std::string payload_debug_;  // debug text of a non-engine cause (an identifier error, JSON error)
};

template <class T>
using Result = std::expected<T, Error>;

// True when `error` is a transaction that lost to another one committed at the same time (the
// store's Conflict, whatever variant carries it): trying again is the answer, not reporting it.
bool lost_to_a_concurrent_commit(const Error& error);

// For a transaction that nodes starting together may all run: when `error` lost to another's
// commit and `attempt` (from 1) is below the bound, sleeps a little longer each time (20 ms
// doubling to 500 ms) and says to run it again; otherwise false, and the caller reports `error`.
bool wait_to_retry_lost_commit(const Error& error, int attempt);

// The details text of `MigrationsFailedWithDetails`: one entry per failed statement, keyed by
// its position in the request, in the pretty debug form.
std::string statement_errors_details(const std::vector<std::pair<std::size_t, docdb::DbError>>& errors);

}  // namespace kelv::db
