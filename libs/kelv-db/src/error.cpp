/*
 * Builds the errors of the database layer and renders them as text. The factory functions fix a
 * display sentence at construction and keep the raw parts, namely the engine's error, a payload's
 * debug text and plain values, from which debug_form and pretty_debug_form later assemble the
 * structured view. The retry helpers build on the same data: wait_to_retry_lost_commit asks
 * lost_to_a_concurrent_commit, which looks at the engine's error code and then searches the debug
 * text.
 */
#include "kelv-db/error.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "support/debug_text.h"

namespace kelv::db {

// The code's numeric value is the index into the table, so the names must stay in the order of the
// ErrorCode enumerators. A value past the end gives "Unknown" instead of reading outside the
// array.
std::string_view debug_name(ErrorCode code) noexcept {
  static constexpr std::string_view kNames[kErrorVariantCount] = {
      "DatabaseIsNotIntialized",
      "FailedToConnect",
      "FailedToSetNsAndDb",
      "QueryFailed",
      "FailedToDeployApplication",
      "FailedToDeployApplicationAndRetriveError",
      "MigrationsFailedVerbose",
      "FailedToLogin",
      "FailedToSaveNodeInformation",
      "FailedToUpdateNodeKeepAlive",
      "FailedToDeactivateOldNodes",
      "FailedToDeleteOldLogs",
      "FailedToDeleteOldMetrics",
      "FaildToCreateProject",
      "FailedToRelateProjectToOrganization",
      "FaildToCreateOrganization",
      "DatabaseSeedFailed",
      "MigrationsFailed",
      "MigrationsErrorUnknownDatabase",
      "FmtError",
      "InvalidRegion",
      "FailedToRetriveDeploymentNumber",
      "FailedToShutownDbPool",
      "FailedToExecuteDbPoolCommand",
      "FailedToMapApplicationFromKelvApplication",
      "SerializationError",
      "OrganizationDoesnotExist",
      "MigrationsFailedWithDetails",
      "NotAJSONObject",
  };
  auto index = static_cast<std::size_t>(code);
  return index < kErrorVariantCount ? kNames[index] : std::string_view("Unknown");
}


// Puts the quoted display text in parentheses after the error's debug text. Quoting keeps the
// message distinguishable from the punctuation around it.
std::string engine_debug(const docdb::DbError& error) {
  return fmt::format("{}({})", error.debug(), support::debug_quoted(error.display()));
}

namespace {

std::string engine_display_text(ErrorCode code, const std::string& e) {
  switch (code) {
    case ErrorCode::FailedToConnect:
      return fmt::format("Failed to connect to database: `{}`", e);
    case ErrorCode::FailedToSetNsAndDb:
      return fmt::format("Failed to set namespace and database: `{}`", e);
    case ErrorCode::QueryFailed:
      return fmt::format("Failed to query database: `{}`", e);
    case ErrorCode::FailedToLogin:
      return fmt::format("Failed to login to database: `{}`", e);
    case ErrorCode::FailedToSaveNodeInformation:
      return fmt::format("Failed to save node-information: `{}`", e);
    case ErrorCode::FailedToUpdateNodeKeepAlive:
      return fmt::format("Failed to update node keep-alive: `{}`", e);
    case ErrorCode::FailedToDeactivateOldNodes:
      return fmt::format("Failed to deactivate old nodes: `{}`", e);
    case ErrorCode::FailedToDeleteOldLogs:
      return fmt::format("Failed to delete old logs: `{}`", e);
    case ErrorCode::FailedToDeleteOldMetrics:
      return fmt::format("Failed to delete old metrics: `{}`", e);
    case ErrorCode::FaildToCreateProject:
      return fmt::format("Failed to create project: `{}`", e);
    case ErrorCode::FailedToRelateProjectToOrganization:
      return fmt::format("Failed to relate project to organization: `{}`", e);
    case ErrorCode::FaildToCreateOrganization:
      return fmt::format("Failed to create organization: `{}`", e);
    // Codes without wording of their own read like QueryFailed; only the code itself still tells
    // them apart.
    default:
      return fmt::format("Failed to query database: `{}`", e);
  }
}

}  // namespace

Error Error::not_initialised() {
  return Error(Base(ErrorCode::DatabaseIsNotIntialized, "Tried to use an uninitialised database"));
}

// The cause is used three times: for the sentence, for the base and for engine_. The move has to
// come last, since the first two need it intact.
Error Error::engine(ErrorCode code, docdb::DbError cause) {
  Error e(Base(code, engine_display_text(code, cause.display()), cause));
  e.engine_ = std::move(cause);
  return e;
}

// For errors that concern a named thing, such as an application or a migration. The name goes into
// the sentence and also into values_, where the debug forms pick it up after the engine's error.
Error Error::engine_named(ErrorCode code, docdb::DbError cause, std::string name) {
  std::string display;
  switch (code) {
    case ErrorCode::FailedToDeployApplication:
      display = fmt::format("Failed to deploy application `{}` to database: `{}`", name, cause.display());
      break;
    case ErrorCode::MigrationsFailedVerbose:
      display = fmt::format("Failed to run migration `{}`: `{}`", name, cause.display());
      break;
    case ErrorCode::DatabaseSeedFailed:
      display = fmt::format("Failed to seed the database for migration  `{}`: `{}`", name, cause.display());
      break;
    default:
      // Other codes have no sentence with room for a name, so the error is built by engine() and
      // the name is dropped.
      return engine(code, std::move(cause));
  }
  Error e(Base(code, std::move(display), cause));
  e.engine_ = std::move(cause);
  e.values_.push_back(std::move(name));
  return e;
}

// Display and debug differ on purpose: the display wraps the text in a sentence, while values_
// keeps it bare. For InvalidRegion with "eu", the display explains the expected format and the
// stored value is just "eu".
Error Error::text(ErrorCode code, std::string text) {
  std::string display;
  switch (code) {
    case ErrorCode::MigrationsFailed:
      display = fmt::format("Failed to run migration: `{}`", text);
      break;
    case ErrorCode::InvalidRegion:
      display = fmt::format("Failed to parse the invalid region `{}`. Expected format is `provider-region`", text);
      break;
    case ErrorCode::FailedToRetriveDeploymentNumber:
      display = fmt::format("Failed to retrieve the deployment number for application: `{}`", text);
      break;
    case ErrorCode::FailedToShutownDbPool:
      display = fmt::format("Failed to shutdown the database pool: `{}`", text);
      break;
    case ErrorCode::FailedToExecuteDbPoolCommand:
      display = fmt::format("Failed to execute database pool command: `{}`", text);
      break;
    case ErrorCode::OrganizationDoesnotExist:
      display = fmt::format("Organization `{}` doesn't exist", text);
      break;
    case ErrorCode::NotAJSONObject:
      display = fmt::format("Value was not a valid JSON object: `{}`", text);
      break;
    default:
      // Copied, not moved, because the text is still needed for values_ below. Codes without a
      // sentence show the text alone.
      display = text;
      break;
  }
  Error e(Base(code, std::move(display)));
  e.values_.push_back(std::move(text));
  return e;
}

// The sentence may show the two strings in either order, but values_ holds text first and name
// second, whatever the code.
Error Error::text_named(ErrorCode code, std::string text, std::string name) {
  // `text` and `name` are kept in declaration order of the variant.
  std::string display;
  switch (code) {
    case ErrorCode::FailedToDeployApplicationAndRetriveError:
      display = fmt::format("Failed to deploy application `{}` to database: `{}`", name, text);
      break;
    case ErrorCode::MigrationsErrorUnknownDatabase:
      // carries (migration, database); shows the database first
      display = fmt::format("Migration error unknown database `{}` for migration: `{}`", name, text);
      break;
    case ErrorCode::MigrationsFailedWithDetails:
      // carries (migration, details)
      display = fmt::format("Failed to run migration: `{}` with these errors: `{}`", text, name);
      break;
    default:
      // Without a sentence of its own the display shows only the text; the name can still be found
      // in the debug forms.
      display = text;
      break;
  }
  Error e(Base(code, std::move(display)));
  e.values_.push_back(std::move(text));
  e.values_.push_back(std::move(name));
  return e;
}

Error Error::fmt() {
  Error e(Base(ErrorCode::FmtError, "an error occurred when formatting an argument"));
  // The formatting error carries no data, so a fixed word stands as its payload and the debug
  // forms show it in parentheses.
  e.payload_debug_ = "Error";
  return e;
}

// The cause is not an engine error, so engine_ stays empty and the cause's debug text is stored
// ready-made in payload_debug_.
Error Error::app_id(kelv::runtime_conf::RuntimeConfError cause) {
  Error e(Base(ErrorCode::FailedToMapApplicationFromKelvApplication,
               fmt::format("Failed to map Application from KelvApplication: `{}`", cause.display()), cause));
  e.payload_debug_ = fmt::format("{}({})", cause.debug(), support::debug_quoted(cause.display()));
  return e;
}

// Only the message of the JSON error arrives here, so the cause is rebuilt as a ForeignError
// around that string, and the payload text is written to match.
Error Error::serialization(std::string json_error) {
  Error e(Base(ErrorCode::SerializationError, fmt::format("Failed to Serialize to database: `{}`", json_error),
               support::ForeignError{"Error", json_error}));
  e.payload_debug_ = fmt::format("Error({})", support::debug_quoted(json_error));
  return e;
}

// True when a transaction failed because another one committed first, so that running it again may
// succeed. The engine's Conflict code settles it at once.
bool lost_to_a_concurrent_commit(const Error& error) {
  if (const auto& e = error.engine_error(); e && e->code() == docdb::DbErrorCode::Conflict) return true;
  // Without that code the decision rests on case-sensitive phrases in the debug form. That form
  // includes the stored values as well as the engine's message, so a phrase found in either
  // counts.
  const std::string debug = error.debug_form();
  return debug.find("can be retried") != std::string::npos || debug.find("WriteConflict") != std::string::npos;
}

// Call it after a failed try, counting attempts from 1. True means it has already slept and the
// caller should run the work again; false means give up and report the error. It blocks the
// calling thread.
bool wait_to_retry_lost_commit(const Error& error, int attempt) {
  constexpr int kAttempts = 30;
  // The thirtieth failure is final, so there are at most 29 pauses, about 12.6 seconds in all.
  if (attempt >= kAttempts || !lost_to_a_concurrent_commit(error)) return false;
  // The pause doubles from 20 ms: 20, 40, 80, 160, 320. From the sixth attempt the shift stays at
  // 5, giving 640 ms, which the next line cuts to 500. Capping the shift also keeps it from
  // overflowing.
  const auto pause = std::chrono::milliseconds(20) * (1 << std::min(attempt - 1, 5));
  std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(500)));
  return true;
}

// Lists the parts in a fixed order: engine error, payload, then values. An error with no parts
// gives the bare name without parentheses. lost_to_a_concurrent_commit searches this text, so a
// change to its content can change which errors are retried.
std::string Error::debug_form() const {
  std::vector<std::string> parts;
  if (engine_) parts.push_back(engine_debug(*engine_));
  if (!payload_debug_.empty()) parts.push_back(payload_debug_);
  for (const auto& v : values_) parts.push_back(support::debug_quoted(v));
  if (parts.empty()) return std::string(debug());
  return fmt::format("{}({})", debug(), fmt::join(parts, ", "));
}

// Same parts in the same order as debug_form, but each on its own line, indented by four spaces
// and followed by a comma. The two must be changed together to stay in step.
std::string Error::pretty_debug_form() const {
  std::vector<std::string> parts;
  if (engine_) parts.push_back(engine_debug(*engine_));
  if (!payload_debug_.empty()) parts.push_back(payload_debug_);
  for (const auto& v : values_) parts.push_back(support::debug_quoted(v));
  if (parts.empty()) return std::string(debug());
  std::string out = fmt::format("{}(\n", debug());
  for (const auto& p : parts) out += fmt::format("    {},\n", p);
  out += ")";
  return out;
}

// Appends each entry of the cause chain after a colon, which keeps the whole chain on one line
// unless a message itself contains a break.
std::string Error::full_display() const {
  std::string out = display();
  for (const auto& cause : cause_chain()) out += ": " + cause;
  return out;
}

// Each error is printed beside the index it was paired with, not its place in the list, so errors
// for statements 2 and 5 keep those numbers. An empty list gives just the two braces on separate
// lines.
std::string statement_errors_details(const std::vector<std::pair<std::size_t, docdb::DbError>>& errors) {
  std::string out = "{\n";
  for (const auto& [index, error] : errors) out += fmt::format("    {}: {},\n", index, engine_debug(error));
  out += "}";
  return out;
}

}  // namespace kelv::db
