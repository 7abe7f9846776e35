/*
 * Turns a builder's contents into a finished audit record and renders that record in two forms,
 * JSON and an indented debug text. The builder collects change and context entries, then `build`
 * checks the required parts and converts the actor's UUIDs to text. Both renderers work on the
 * finished record, visit its variants and share the status, severity and timestamp formatting. The
 * debug text also goes into the message of a save failure, which carries its own copy of the
 * record.
 */
#include "kelv-audit/audit.h"

#include <fmt/format.h>

namespace kelv::audit {

std::string_view debug_name(AuditErrorCode code) noexcept {
  switch (code) {
    case AuditErrorCode::NoActor:
      return "NoActor";
    case AuditErrorCode::NoStatus:
      return "NoStatus";
    case AuditErrorCode::NoSeverity:
      return "NoSeverity";
    case AuditErrorCode::BeforeValueNotSerializable:
      return "BeforeValueNotSerializable";
    case AuditErrorCode::AfterValueNotSerializable:
      return "AfterValueNotSerializable";
    case AuditErrorCode::ContextValueNotSerializable:
      return "ContextValueNotSerializable";
    case AuditErrorCode::SaveFailed:
      return "SaveFailed";
    case AuditErrorCode::Unavailable:
      return "Unavailable";
    case AuditErrorCode::Conversion:
      return "Conversion";
    case AuditErrorCode::Request:
      return "Request";
    case AuditErrorCode::Statement:
      return "Statement";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can report a newly added code that lacks a case.
  return "";
}

AuditError AuditError::no_actor() {
  return AuditError(AuditErrorCode::NoActor, "No audit-actor is specified");
}
AuditError AuditError::no_status() {
  return AuditError(AuditErrorCode::NoStatus, "No audit-status is specified");
}
AuditError AuditError::no_severity() {
  return AuditError(AuditErrorCode::NoSeverity, "No audit-severity is specified");
}

// The code selects the wording: before and after name a field, while the default names a context.
// Every other code passed in is replaced by ContextValueNotSerializable, so the result never
// carries an unrelated code.
AuditError AuditError::not_serializable(AuditErrorCode code, std::string_view name, std::string_view error) {
  switch (code) {
    case AuditErrorCode::BeforeValueNotSerializable:
      return AuditError(
          code,
          fmt::format("Failed to serialize the before-value for field `{}`, serialization-error: `{}`", name, error));
    case AuditErrorCode::AfterValueNotSerializable:
      return AuditError(
          code,
          fmt::format("Failed to serialize the after-value for field `{}`, serialization-error: `{}`", name, error));
    default:
      return AuditError(
          AuditErrorCode::ContextValueNotSerializable,
          fmt::format("Failed to serialize the value for context `{}`, serialization-error: `{}`", name, error));
  }
}

AuditError AuditError::save_failed(std::string message, AuditPost post) {
  // The message is formatted while `post` is still intact; the move into shared ownership has to
  // come after it. Copies of the error then share one immutable record.
  AuditError e(AuditErrorCode::SaveFailed,
               fmt::format("Failed to save the audit-log `{}`, Post: `{}`", message, debug_dump(post)));
  e.post_ = std::make_shared<const AuditPost>(std::move(post));
  return e;
}

// Splits the time into day, whole seconds since midnight and leftover nanoseconds, then prints
// each part. The suffix is only a spelling choice, as both forms mean UTC and no conversion takes
// place.
std::string format_timestamp(Timestamp t, bool z_suffix) {
  using namespace std::chrono;
  // `floor` rounds towards the past, also before the epoch, so the remainder is never negative.
  // One nanosecond before the epoch falls on the preceding day at 23:59:59 with 999999999
  // nanoseconds left over.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto since_midnight = t - day;
  auto secs = floor<seconds>(since_midnight);
  auto nanos = (since_midnight - secs).count();
  hh_mm_ss<seconds> hms{secs};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Picks the shortest of 3, 6 or 9 digits that loses nothing, padded with leading zeros. 5000000
  // ns gives ".005", 1500000 ns gives ".001500" and 42 ns gives ".000000042".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  out += z_suffix ? "Z" : "+00:00";
  return out;
}

// The time is fixed here and not in `build`, so a record carries the moment its builder was
// created. The cast is needed because the system clock's own tick differs between platforms.
AuditPostBuilder::AuditPostBuilder(Resource r, std::optional<ActorInput> a)
    : resource(std::move(r)),
      actor(std::move(a)),
      timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())) {}

// The `&&` overloads consume the builder they are called on and hand its contents to the returned
// one, which allows chaining. With a named builder, write `b = std::move(b).context(...)` or use
// `add_context`, which changes it in place.
AuditPostBuilder AuditPostBuilder::context(std::string name, std::string_view value) && {
  // The text is copied into the entry, so the viewed buffer need not outlive the call.
  add_context(std::move(name), Json(std::string(value)));
  return std::move(*this);
}

AuditPostBuilder AuditPostBuilder::context(std::string name, const std::vector<std::string>& value) && {
  // Becomes a JSON array of strings in the same order; an empty list becomes an empty array.
  add_context(std::move(name), Json(value));
  return std::move(*this);
}

AuditPostBuilder AuditPostBuilder::context(std::string name, Timestamp value) && {
  // `false` selects the "+00:00" ending, unlike the record's own timestamp, which is written with
  // "Z".
  add_context(std::move(name), Json(format_timestamp(value, false)));
  return std::move(*this);
}

namespace {

OptionalText uuid_text(const std::optional<Uuid>& u) {
  return u ? OptionalText(u->to_string()) : std::nullopt;
}

// Maps the builder's actor to the stored one. Only the two kinds that hold UUIDs need converting;
// the braces fill fields by position, so their order must follow the struct declarations.
Actor to_actor(const ActorInput& in) {
  return std::visit(
      [](const auto& a) -> Actor {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, UserActorInput>) {
          return UserActor{a.account_id.to_string(), uuid_text(a.session_id), a.source_addr, a.source_agent};
        } else if constexpr (std::is_same_v<T, ApiKeyActorInput>) {
          return ApiKeyActor{a.account_id.to_string(), a.api_key_id.to_string(), uuid_text(a.session_id), a.source_addr,
                             a.source_agent};
        } else {
          // SystemActor and UnknownActor belong to both variants and are copied as they are.
          return a;
        }
      },
      in);
}

// An absent option yields an explicit null, so its key still appears in the output.
Json opt(const OptionalText& t) {
  return t ? Json(*t) : Json(nullptr);
}

Json actor_json(const Actor& actor) {
  return std::visit(
      [](const auto& a) -> Json {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, UserActor>) {
          // nlohmann/json reads a braced list as an object when each element is a pair that starts
          // with a string. Keys come out in the order written here, because `Json` is the ordered
          // variant.
          return Json{{"type", "user"},
                      {"account_id", a.account_id},
                      {"session_id", opt(a.session_id)},
                      {"source_addr", opt(a.source_addr)},
                      {"source_agent", opt(a.source_agent)}};
        } else if constexpr (std::is_same_v<T, SystemActor>) {
          return Json{{"type", "system"}, {"identifier", a.identifier}};
        } else if constexpr (std::is_same_v<T, ApiKeyActor>) {
          return Json{{"type", "api_key"},
                      {"account_id", a.account_id},
                      {"api_key_id", a.api_key_id},
                      {"session_id", opt(a.session_id)},
                      {"source_addr", opt(a.source_addr)},
                      {"source_agent", opt(a.source_agent)}};
        } else {
          return Json{{"type", "unknown"}, {"source_addr", opt(a.source_addr)}, {"source_agent", opt(a.source_agent)}};
        }
      },
      actor);
}

Json resource_json(const Resource& resource) {
  return std::visit(
      [](const auto& r) -> Json {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, InvalidResource>) {
          // No fields besides the tag, as this resource holds no data.
          return Json{{"type", "invalid"}};
        } else if constexpr (std::is_same_v<T, PathResource>) {
          return Json{{"type", "path"},
                      {"path", r.path},
                      {"method", r.method},
                      {"organization_id", opt(r.organization_id)},
                      {"project_id", opt(r.project_id)},
                      {"application", opt(r.application)}};
        } else {
          return Json{{"type", "custom"},
                      {"custom", r.custom},
                      {"organization_id", opt(r.organization_id)},
                      {"project_id", opt(r.project_id)}};
        }
      },
      resource);
}

// Before, after and context values are nested as JSON, not as quoted text, so a number stays a
// number and a list stays a list.
Json action_json(const Action& action) {
  return std::visit(
      [](const auto& a) -> Json {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, AddAction>) {
          return Json{{"type", "add"}, {"field", a.field}, {"after", a.after}};
        } else if constexpr (std::is_same_v<T, UpdateAction>) {
          return Json{{"type", "update"}, {"field", a.field}, {"before", a.before}, {"after", a.after}};
        } else if constexpr (std::is_same_v<T, DeleteAction>) {
          return Json{{"type", "delete"}, {"field", a.field}, {"before", a.before}};
        } else {
          return Json{{"type", "context"}, {"context", a.context}, {"value", a.value}};
        }
      },
      action);
}

// Both the JSON form and the debug dump take their wording from here. The last name in each chain
// is the fallback, so a new enumerator would be printed as "Failure" or "Critical" until it gets
// its own branch.
std::string_view status_text(Status s) {
  return s == Status::Success ? "Success" : "Failure";
}
std::string_view severity_text(Severity s) {
  return s == Severity::Info ? "Info" : s == Severity::Warning ? "Warning" : "Critical";
}

// Debug dump helpers: a record is "Name {" + fields + "}" with four spaces per level.
struct Dump {
  std::string out;
  // Current nesting depth; each `open` must be matched by a `close`, or the lines after it are
  // indented wrongly.
  int level = 0;
  void indent() { out.append(static_cast<std::size_t>(level) * 4, ' '); }
  // Does not indent, because the name continues a line already started by `begin_field` or
  // `indent`.
  void open(std::string_view name) {
    out += name;
    out += " {\n";
    ++level;
  }
  void close() {
    // Lowered before indenting, so the brace lines up with the line that opened the block. No
    // comma or newline follows; `end_field` adds them for nested values.
    --level;
    indent();
    out += "}";
  }
  void field(std::string_view name, std::string_view value) {
    indent();
    out += fmt::format("{}: {},\n", name, value);
  }
  // Goes through JSON to get quotes and escapes: a line break inside the text is printed as \n and
  // the field stays on one line.
  void text(std::string_view name, const std::string& value) { field(name, Json(value).dump()); }
  // Absent is printed as a bare None, which differs from the text "None", printed in quotes.
  void opt_text(std::string_view name, const OptionalText& value) { field(name, value ? Json(*value).dump() : "None"); }
  // Starts a field whose value spans several lines; the caller writes the value and then calls
  // `end_field`.
  void begin_field(std::string_view name) {
    indent();
    out += name;
    out += ": ";
  }
  void end_field() { out += ",\n"; }
};

}  // namespace

std::expected<AuditPost, AuditError> AuditPostBuilder::build() const {
  // The first missing part decides the error: with nothing set, the caller is told about the actor
  // only.
  if (!actor) return std::unexpected(AuditError::no_actor());
  if (!status) return std::unexpected(AuditError::no_status());
  if (!severity) return std::unexpected(AuditError::no_severity());
  // Copies instead of moving, so the builder can be built again and gives the same timestamp. The
  // values are matched to AuditPost's fields by position.
  return AuditPost{resource, to_actor(*actor), values, *status, *severity, timestamp};
}

Json audit_post_to_json(const AuditPost& post) {
  // Created as an array up front, so a record without entries is written with [] and not null.
  Json values = Json::array();
  for (const auto& a : post.values) values.push_back(action_json(a));
  return Json{{"resource", resource_json(post.resource)},
              {"actor", actor_json(post.actor)},
              {"values", values},
              {"status", status_text(post.status)},
              {"severity", severity_text(post.severity)},
              {"timestamp", format_timestamp(post.timestamp, true)}};
}

// Walks the record in declaration order through one Dump, which carries the text and the depth
// between the steps.
std::string debug_dump(const AuditPost& post) {
  Dump d;
  d.open("AuditPost");
  d.begin_field("resource");
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, InvalidResource>) {
          // Printed without braces, as there are no fields. That is why the other two resource
          // branches call `close` themselves, while the actor branches share one call after the
          // chain.
          d.out += "Invalid";
        } else if constexpr (std::is_same_v<T, PathResource>) {
          d.open("Path");
          d.text("path", r.path);
          d.text("method", r.method);
          d.opt_text("organization_id", r.organization_id);
          d.opt_text("project_id", r.project_id);
          d.opt_text("application", r.application);
          d.close();
        } else {
          d.open("Custom");
          d.text("custom", r.custom);
          d.opt_text("organization_id", r.organization_id);
          d.opt_text("project_id", r.project_id);
          d.close();
        }
      },
      post.resource);
  d.end_field();
  d.begin_field("actor");
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, UserActor>) {
          d.open("User");
          d.text("account_id", a.account_id);
          d.opt_text("session_id", a.session_id);
          d.opt_text("source_addr", a.source_addr);
          d.opt_text("source_agent", a.source_agent);
        } else if constexpr (std::is_same_v<T, SystemActor>) {
          d.open("System");
          d.text("identifier", a.identifier);
        } else if constexpr (std::is_same_v<T, ApiKeyActor>) {
          d.open("ApiKey");
          d.text("account_id", a.account_id);
          d.text("api_key_id", a.api_key_id);
          d.opt_text("session_id", a.session_id);
          d.opt_text("source_addr", a.source_addr);
          d.opt_text("source_agent", a.source_agent);
        } else {
          d.open("Unknown");
          d.opt_text("source_addr", a.source_addr);
          d.opt_text("source_agent", a.source_agent);
        }
        d.close();
      },
      post.actor);
  d.end_field();
  d.begin_field("values");
  d.out += "[\n";
  // The list uses brackets, so the depth is changed by hand. The record's fields sit at level 1,
  // entries at level 2 (8 spaces) and the fields of an entry at level 3 (12 spaces).
  ++d.level;
  for (const auto& action : post.values) {
    d.indent();
    std::visit(
        [&](const auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, AddAction>) {
            d.open("Add");
            d.text("field", a.field);
            // Already JSON, so it goes to `field` directly; `dump` without arguments gives compact
            // output on one line.
            d.field("after", a.after.dump());
          } else if constexpr (std::is_same_v<T, UpdateAction>) {
            d.open("Update");
            d.text("field", a.field);
            d.field("before", a.before.dump());
            d.field("after", a.after.dump());
          } else if constexpr (std::is_same_v<T, DeleteAction>) {
            d.open("Delete");
            d.text("field", a.field);
            d.field("before", a.before.dump());
          } else {
            d.open("Context");
            d.text("context", a.context);
            d.field("value", a.value.dump());
          }
          d.close();
        },
        action);
    d.end_field();
  }
  // Undoes the manual step above, so the closing bracket returns to the column of `values`.
  // Without entries the bracket simply follows on the next line.
  --d.level;
  d.indent();
  d.out += "]";
  d.end_field();
  d.field("status", status_text(post.status));
  d.field("severity", severity_text(post.severity));
  d.field("timestamp", format_timestamp(post.timestamp, true));
  // Brings the depth back to 0: the last brace stands at the left margin, with no comma or newline
  // after it.
  d.close();
  return d.out;
}

}  // namespace kelv::audit
