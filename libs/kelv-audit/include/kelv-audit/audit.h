// Audit records: who acted (`Actor`), on what (`Resource`), what changed or under which
// circumstances (`values`), with which outcome (`Status`) and weight (`Severity`), and when.
// A record is assembled in an `AuditPostBuilder` and completed by `build`, which refuses a record
// without actor, status or severity.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelv-oauth2/uuid.h"
#include "support/error.h"

namespace kelv::audit {

using Uuid = kelv::oauth2::Uuid;
using Json = nlohmann::ordered_json;  // objects keep their keys in insertion order
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;
using OptionalText = std::optional<std::string>;

// Actors, as stored (identifiers as text).
struct UserActor {
  std::string account_id;
  OptionalText session_id;
  OptionalText source_addr;
  OptionalText source_agent;
  friend bool operator==(const UserActor&, const UserActor&) = default;
};
struct SystemActor {
  std::string identifier;
  friend bool operator==(const SystemActor&, const SystemActor&) = default;
};
struct ApiKeyActor {
  std::string account_id;
  std::string api_key_id;
  OptionalText session_id;
  OptionalText source_addr;
  OptionalText source_agent;
  friend bool operator==(const ApiKeyActor&, const ApiKeyActor&) = default;
};
struct UnknownActor {
  OptionalText source_addr;
  OptionalText source_agent;
  friend bool operator==(const UnknownActor&, const UnknownActor&) = default;
};
using Actor = std::variant<UserActor, SystemActor, ApiKeyActor, UnknownActor>;

// Actors as the builder holds them (identifiers as UUIDs).
struct UserActorInput {
  Uuid account_id;
  std::optional<Uuid> session_id;
  OptionalText source_addr;
  OptionalText source_agent;
};
struct ApiKeyActorInput {
  Uuid account_id;
  Uuid api_key_id;
  std::optional<Uuid> session_id;
  OptionalText source_addr;
  OptionalText source_agent;
};
using ActorInput = std::variant<UserActorInput, SystemActor, ApiKeyActorInput, UnknownActor>;

struct InvalidResource {
  friend bool operator==(const InvalidResource&, const InvalidResource&) = default;
};
struct PathResource {
  std::string path;
  std::string method;
  OptionalText organization_id;
  OptionalText project_id;
  OptionalText application;
  friend bool operator==(const PathResource&, const PathResource&) = default;
};
struct CustomResource {
  std::string custom;
  OptionalText organization_id;
  OptionalText project_id;
  friend bool operator==(const CustomResource&, const CustomResource&) = default;
};
using Resource = std::variant<InvalidResource, PathResource, CustomResource>;

struct AddAction {
  std::string field;
  Json after;
  friend bool operator==(const AddAction&, const AddAction&) = default;
};
struct UpdateAction {
  std::string field;
  Json before;
  Json after;
  friend bool operator==(const UpdateAction&, const UpdateAction&) = default;
};
struct DeleteAction {
  std::string field;
  Json before;
  friend bool operator==(const DeleteAction&, const DeleteAction&) = default;
};
struct ContextAction {
  std::string context;
  Json value;
  friend bool operator==(const ContextAction&, const ContextAction&) = default;
};
using Action = std::variant<AddAction, UpdateAction, DeleteAction, ContextAction>;

enum class Status : std::uint8_t { Success = 0, Failure = 1 };
enum class Severity : std::uint8_t { Info = 0, Warning = 1, Critical = 2 };

struct AuditPost {
  Resource resource;
  Actor actor;
  std::vector<Action> values;
  Status status = Status::Success;
  Severity severity = Severity::Info;
  Timestamp timestamp;
  friend bool operator==(const AuditPost&, const AuditPost&) = default;
};

enum class AuditErrorCode {
  NoActor,
  NoStatus,
  NoSeverity,
  BeforeValueNotSerializable,
  AfterValueNotSerializable,
  ContextValueNotSerializable,
  SaveFailed,
  // Why a store could not keep a record (`StoreFailure`, store.h):
  Unavailable,  // no database client (display: the database error's text)
  Conversion,   // the record could not be turned into the database's form
  Request,      // the request failed as a whole
  Statement,    // a statement was refused; the transaction did not commit
};
std::string_view debug_name(AuditErrorCode code) noexcept;

// The failure of completing or saving a record. `SaveFailed` owns a copy of the record.
class AuditError : public support::Error<AuditErrorCode> {
 public:
  using support::Error<AuditErrorCode>::Error;
  static AuditError no_actor();
  static AuditError no_status();
  static AuditError no_severity();
  static AuditError not_serializable(AuditErrorCode code, std::string_view name, std::string_view error);
  static AuditError save_failed(std::string message, AuditPost post);
  const std::shared_ptr<const AuditPost>& post() const noexcept { return post_; }

 private:
  std::shared_ptr<const AuditPost> post_;
};

// A record under construction. Status and severity may be set directly.
struct AuditPostBuilder {
  std::vector<Action> values;
  Resource resource;
  std::optional<ActorInput> actor;
  Timestamp timestamp;
  std::optional<Status> status;
  std::optional<Severity> severity;

  // Created with its resource and actor; the time is now (UTC).
  AuditPostBuilder(Resource resource, std::optional<ActorInput> actor);

  // Appends a context entry. Texts, lists of texts and UTC date-times always convert.
  AuditPostBuilder context(std::string name, std::string_view value) &&;
  AuditPostBuilder context(std::string name, const std::vector<std::string>& value) &&;
  AuditPostBuilder context(std::string name, Timestamp value) &&;
  void add_context(std::string name, Json value) { values.push_back(ContextAction{std::move(name), std::move(value)}); }

  // Change entries; the value is converted to JSON when the entry is added.
  template <class T>
  std::expected<void, AuditError> add(std::string field, const T& after);
  template <class T>
  std::expected<void, AuditError> update(std::string field, const T& before, const T& after);
  template <class T>
  std::expected<void, AuditError> remove(std::string field, const T& before);

  // The finished record; checks actor, status and severity in this order. Does not change the builder.
  std::expected<AuditPost, AuditError> build() const;
};

// RFC 3339 in UTC: the stored timestamp ends in "Z", a context time in "+00:00". The fraction is
// left out when zero, else 3, 6 or 9 digits.
std::string format_timestamp(Timestamp t, bool z_suffix);

// The serialised form: {"resource", "actor", "values", "status", "severity", "timestamp"}, variant
// objects tagged by "type" ("user", "api_key", "path", "context", ...), absent options as null.
Json audit_post_to_json(const AuditPost& post);

// The multi-line debug dump ("AuditPost {", fields indented by four spaces, "}").
std::string debug_dump(const AuditPost& post);

// ---- template definitions ----

template <class T>
std::expected<void, AuditError> AuditPostBuilder::add(std::string field, const T& after) {
  try {
    Json a = after;
    values.push_back(AddAction{std::move(field), std::move(a)});
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(AuditError::not_serializable(AuditErrorCode::AfterValueNotSerializable, field, e.what()));
  }
}

template <class T>
std::expected<void, AuditError> AuditPostBuilder::update(std::string field, const T& before, const T& after) {
  Json b, a;
  try {
    b = before;
  } catch (const std::exception& e) {
    return std::unexpected(AuditError::not_serializable(AuditErrorCode::BeforeValueNotSerializable, field, e.what()));
  }
  try {
    a = after;
  } catch (const std::exception& e) {
    return std::unexpected(AuditError::not_serializable(AuditErrorCode::AfterValueNotSerializable, field, e.what()));
  }
  values.push_back(UpdateAction{std::move(field), std::move(b), std::move(a)});
  return {};
}

template <class T>
std::expected<void, AuditError> AuditPostBuilder::remove(std::string field, const T& before) {
  try {
    Json b = before;
    values.push_back(DeleteAction{std::move(field), std::move(b)});
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(AuditError::not_serializable(AuditErrorCode::BeforeValueNotSerializable, field, e.what()));
  }
}

}  // namespace kelv::audit
