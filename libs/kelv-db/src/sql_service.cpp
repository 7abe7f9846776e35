// Conversions, audit links and statement execution of the application SQL service.
#include "kelv-db/sql_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "kelv-db/db.h"
#include "kelv-db/error.h"
#include "telemetry/log.h"
#include "support/debug_text.h"

namespace kelv::db {

namespace {

// Turns guest parameters into engine values, runs one request against the database and turns the
// answer back into guest values. parse_parameters comes first, since run_sql_execute and
// run_sql_query take an SqlRequest whose parameters are already docdb values. Both then turn audit
// ids into record links, send the statement, and answer with either a result count or rows built
// by rows_to_query_result. When the statement fails they run the request's optional audit
// statement, log the error and hand back an SqlError. The functions keep no state between calls;
// everything travels in the arguments.
constexpr std::string_view kTarget = "kelv_db::pool::wasm_sql";
constexpr std::string_view kPoolName = "Runtime Wasm SQL POOL";
// Guest JSON nests at most this deep: the conversions recurse, and a guest must not be able to
// exhaust the service thread's stack.
constexpr unsigned kMaxJsonDepth = 256;
// Both powers of two are exact as doubles, so json_to_sql_value can compare against them without
// rounding at the borders.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

void log_event(std::string_view app_id, std::string_view message) {
  telemetry::error(kTarget, message, {{"TARGET", kPoolName}, {"app_id", app_id}});
}

// The root counts as depth 0, so a scalar inside 256 nested arrays passes and one inside 257 is
// refused. The walk stops at the first value past the limit, which bounds its own recursion as
// well.
bool too_deep(const nlohmann::json& json, unsigned depth) {
  if (depth > kMaxJsonDepth) return true;
  if (json.is_array() || json.is_object()) {
    for (const auto& member : json)
      if (too_deep(member, depth + 1)) return true;
  }
  return false;
}

// The text with every number token that overflows a double replaced by null (the reader refuses
// such numbers; as parameters they mean "no value").
std::string null_overflowing_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Strings are copied whole so that digits inside them are never taken for numbers.
    if (c == '"') {  // copy a string token with its escapes
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      // An escape skips two characters, so an escaped quote does not end the token. With a
      // backslash as the last character, j runs past the end, and the clamp brings it back to the
      // text's size.
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i + 1;
      // Takes the longest run of characters a JSON number can hold without checking its grammar;
      // the parse that follows in read_json does that.
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.' ||
                                 text[j] == 'e' || text[j] == 'E' || text[j] == '+' || text[j] == '-'))
        ++j;
      const std::string token(text.substr(i, j - i));
      const double d = std::strtod(token.c_str(), nullptr);
      // A finite token is copied as written, not reprinted from the double, so large integers keep
      // all their digits. For example, [1e400, 2] becomes [null, 2].
      out += std::isfinite(d) ? token : std::string("null");
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The text is parsed as it stands first, and rewritten only when the library reports error 406, a
// number too large for a double. Other errors, and those of the second parse, go to the caller,
// where parse_parameters turns them into a conversion failure.
nlohmann::json read_json(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    if (e.id != 406) throw;
  }
  return nlohmann::json::parse(null_overflowing_numbers(text));
}

std::string compact(const nlohmann::json& json) {
  // Replacing invalid UTF-8 keeps the dump from failing on odd stored texts.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view SqlError::case_name() const noexcept {
  switch (code_) {
    case SqlErrorCode::ConnectionFailed:
      return "connection-failed";
    case SqlErrorCode::BadParameter:
      return "bad-parameter";
    case SqlErrorCode::QueryFailed:
      return "query-failed";
    case SqlErrorCode::ValueConversionFailed:
      return "value-conversion-failed";
    case SqlErrorCode::Other:
      return "other";
    case SqlErrorCode::PoolClosed:
      return "pool-closed";
  }
  // Reached only if code_ holds a value outside the listed cases.
  return "other";
}

std::string SqlError::debug_form() const {
  std::string_view name = "Error::Other";
  switch (code_) {
    case SqlErrorCode::ConnectionFailed:
      name = "Error::ConnectionFailed";
      break;
    case SqlErrorCode::BadParameter:
      name = "Error::BadParameter";
      break;
    case SqlErrorCode::QueryFailed:
      name = "Error::QueryFailed";
      break;
    case SqlErrorCode::ValueConversionFailed:
      name = "Error::ValueConversionFailed";
      break;
    case SqlErrorCode::Other:
      name = "Error::Other";
      break;
    case SqlErrorCode::PoolClosed:
      name = "Error::PoolClosed";
      break;
  }
  return fmt::format("{}({})", name, support::debug_quoted(text_));
}

// Both the organization and the project must match; an app of another project in the same
// organization is not admitted.
bool sql_admits(const kelv::runtime_conf::AppId& app) noexcept {
  return app.organization_id() == kPlatformOrganizationId && app.project_id() == kPlatformProjectId;
}

std::expected<void, SqlError> admit_sql_guest(const kelv::runtime_conf::AppId& app) {
  // A refusal uses the connection-failed case, so a guest tells it from a real connection error
  // only by the text.
  if (!sql_admits(app)) return std::unexpected(SqlError::connection_failed(std::string(kAuthorizationFailed)));
  return {};
}

// Recurses once per nesting level and has no limit of its own, so the caller must have checked the
// depth, as parse_parameters does with too_deep. A JSON null becomes NONE here, while a top-level
// SqlKind::Null parameter is bound as null.
docdb::Value json_to_parameter(const nlohmann::json& json) {
  using T = nlohmann::json::value_t;
  switch (json.type()) {
    case T::null:
    case T::discarded:
      return docdb::Value::none();
    case T::boolean:
      return docdb::Value(json.get<bool>());
    case T::number_integer:
      return docdb::Value(json.get<std::int64_t>());
    case T::number_unsigned: {
      auto u = json.get<std::uint64_t>();
      // The parser stores non-negative integers as unsigned, so an ordinary 5 also comes this way
      // and must end up as a signed integer. 9223372036854775807 still fits; 9223372036854775808
      // is bound as a double.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return docdb::Value(static_cast<std::int64_t>(u));
      return docdb::Value(static_cast<double>(u));
    }
    case T::number_float: {
      double d = json.get<double>();
      return std::isfinite(d) ? docdb::Value(d) : docdb::Value::none();
    }
    case T::string:
      return docdb::Value(json.get<std::string>());
    case T::array: {
      docdb::Array out;
      out.reserve(json.size());
      // NONE elements stay in an array so that the others keep their positions: {"a": null, "b":
      // [null, 1]} becomes an object with only b, holding NONE and 1.
      for (const auto& m : json) out.push_back(json_to_parameter(m));
      return docdb::Value(std::move(out));
    }
    case T::object: {
      docdb::Object out;
      for (const auto& [k, v] : json.items()) {
        auto converted = json_to_parameter(v);
        if (!converted.is_none()) out.insert_or_assign(k, std::move(converted));  // objects hold no NONE
      }
      return docdb::Value(std::move(out));
    }
    case T::binary:
      return docdb::Value::none();
  }
  return docdb::Value::none();
}

// All or nothing: the first parameter that cannot be converted ends the call with its error. Only
// arrays and objects can fail, because they arrive as JSON text.
std::expected<docdb::Params, SqlError> parse_parameters(const SqlParams& params) {
  docdb::Params out;
  out.reserve(params.size());
  for (const auto& [name, value] : params) {
    docdb::Value bound;
    switch (value.kind) {
      case SqlKind::Null:
        bound = docdb::Value::null();
        break;
      case SqlKind::Boolean:
        bound = docdb::Value(value.boolean);
        break;
      case SqlKind::Number:
        switch (value.number.kind) {
          case SqlNumberKind::Signed64:
            bound = docdb::Value(value.number.s64);
            break;
          // The engine has no unsigned integer: values past the signed range keep their magnitude
          // as a number instead of wrapping to a negative integer.
          case SqlNumberKind::Unsigned64:
            bound = docdb::bind_u64(value.number.u64);
            break;
          case SqlNumberKind::Float64:
            bound = docdb::Value(value.number.f64);
            break;
        }
        break;
      case SqlKind::Str:
        bound = docdb::Value(value.text);
        break;
      case SqlKind::Array:
      case SqlKind::Object: {
        // The declared kind picks only the error prefix; what gets bound follows from the parsed
        // text itself.
        const std::string prefix = value.kind == SqlKind::Array
                                       ? "Failed to convert the serialized array value back to json. "
                                       : "Failed to convert the serialized object value back to json. ";
        nlohmann::json json;
        try {
          json = read_json(value.text);
        } catch (const nlohmann::json::exception& e) {
          return std::unexpected(SqlError::value_conversion_failed(prefix + e.what()));
        }
        // Must come before json_to_parameter, whose recursion relies on this limit.
        if (too_deep(json, 0))
          return std::unexpected(
              SqlError::value_conversion_failed(prefix + fmt::format("nesting deeper than {} levels", kMaxJsonDepth)));
        bound = json_to_parameter(json);
        break;
      }
    }
    // Names stay unique: a repeated name overwrites the earlier value but keeps its place. The
    // parameters a=1, b=2, a=3 give a=3, b=2.
    bool replaced = false;
    for (auto& [n, v] : out) {
      if (n == name) {
        v = std::move(bound);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(name, std::move(bound));
  }
  return out;
}

// Has to sort types the same way as json_to_sql_value, or a column's kind would disagree with the
// values under it. Null, binary and discarded values all count as Null.
SqlKind json_kind(const nlohmann::json& json) {
  using T = nlohmann::json::value_t;
  switch (json.type()) {
    case T::boolean:
      return SqlKind::Boolean;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return SqlKind::Number;
    case T::string:
      return SqlKind::Str;
    case T::array:
      return SqlKind::Array;
    case T::object:
      return SqlKind::Object;
    default:
      return SqlKind::Null;
  }
}

SqlValue json_to_sql_value(const nlohmann::json& json) {
  using T = nlohmann::json::value_t;
  switch (json.type()) {
    case T::boolean:
      return SqlValue::of_bool(json.get<bool>());
    case T::number_integer:
      return SqlValue::of_number(SqlNumber::signed64(json.get<std::int64_t>()));
    case T::number_unsigned: {
      auto u = json.get<std::uint64_t>();
      // Integers that fit are answered as signed even though the parser stored them as unsigned,
      // so a guest sees the unsigned form only above 9223372036854775807.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return SqlValue::of_number(SqlNumber::signed64(static_cast<std::int64_t>(u)));
      return SqlValue::of_number(SqlNumber::unsigned64(u));
    }
    case T::number_float: {
      double d = json.get<double>();
      // A number is still answered, as 0, so the value keeps agreeing with the Number kind from
      // json_kind.
      if (!std::isfinite(d)) return SqlValue::of_number(SqlNumber::float64(0));
      // The engine keeps integers past the signed range as floats (it has no unsigned integer);
      // a whole number in the unsigned range beyond the signed one is answered as unsigned.
      if (d >= kTwoTo63 && d < kTwoTo64 && std::floor(d) == d)
        return SqlValue::of_number(SqlNumber::unsigned64(static_cast<std::uint64_t>(d)));
      return SqlValue::of_number(SqlNumber::float64(d));
    }
    case T::string:
      return SqlValue::str(json.get<std::string>());
    case T::array:
      // Nested data is handed over as one JSON text, matching the form in which parse_parameters
      // receives arrays and objects.
      return SqlValue::array(compact(json));
    case T::object:
      return SqlValue::object(compact(json));
    default:
      return SqlValue::null();
  }
}

QueryResult row_to_query_result(const nlohmann::json& row) {
  QueryResult out;
  // The row is added before the type check, so a value that is not an object gives one empty row
  // and no columns.
  out.rows.emplace_back();
  if (!row.is_object()) return out;
  for (const auto& [key, value] : row.items()) {
    out.columns.push_back({key, json_kind(value)});
    out.rows.back().push_back(json_to_sql_value(value));
  }
  return out;
}

// Works in two passes, because a later row may bring keys the earlier ones lack. The rows {"a":1}
// and {"b":2} give columns a and b with the rows 1, null and null, 2.
QueryResult rows_to_query_result(const std::vector<nlohmann::json>& rows) {
  QueryResult out;
  std::vector<std::string> names;  // column order; rows are aligned on it
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    for (const auto& [key, value] : row.items()) {
      if (std::find(names.begin(), names.end(), key) == names.end()) {
        names.push_back(key);
        // The kind comes from the first row that has the key, even if its value is null; later
        // rows may hold other kinds in the same column.
        out.columns.push_back({key, json_kind(value)});
      }
    }
  }
  for (const auto& row : rows) {
    // Rows that are not objects are left out, so the result can have fewer rows than the input;
    // without this they would show up as rows of nulls.
    if (!row.is_object()) continue;
    std::vector<SqlValue> values;
    values.reserve(names.size());
    for (const auto& name : names) {
      auto it = row.find(name);
      values.push_back(it == row.end() ? SqlValue::null() : json_to_sql_value(*it));
    }
    out.rows.push_back(std::move(values));
  }
  return out;
}

// Replaces the text ids under actor and resource with record links to the account, organization
// and project tables. A value that is not an object, a missing key or an id that is not a string
// is passed through unchanged.
std::expected<docdb::Value, SqlError> link_audit_ids(docdb::Value value) {
  auto* object = value.as_object();
  if (object == nullptr) return value;
  auto link = [](docdb::Object& holder, std::string_view key, std::string_view table) {
    auto it = holder.find(key);
    if (it == holder.end()) return;
    if (const auto* text = it->second.as_string()) it->second = docdb::bind_record(std::string(table), *text);
  };
  if (auto it = object->find("actor"); it != object->end()) {
    if (auto* actor = it->second.as_object()) link(*actor, "account_id", "account");
  }
  if (auto it = object->find("resource"); it != object->end()) {
    if (auto* resource = it->second.as_object()) {
      link(*resource, "organization_id", "organization");
      link(*resource, "project_id", "project");
    }
  }
  return value;
}

void apply_audit_links(std::string_view statement, docdb::Params& params) {
  // Parameters are touched only if the statement contains the audit marker, so other statements
  // may use a parameter named "audit" freely.
  if (statement.find(kAuditMarker) == std::string_view::npos) return;
  for (auto& [name, value] : params) {
    if (name != "audit") continue;
    // Links are made on a copy, so the parameter keeps its old value if linking reports an error.
    if (auto linked = link_audit_ids(value); linked) value = std::move(*linked);
  }
}

// Problems here are only logged and never returned, so they cannot replace the error that the
// guest's own statement caused. The client comes from get_db() and not from the request, so the
// audit does not follow a request that runs on the node database.
void run_failure_audit(std::string_view app_id, const std::string& audit_statement, const docdb::Params& audit_params) {
  auto client = get_db();
  if (!client) {
    log_event(app_id, "Wasm SQL Audit-failure: " + SqlError::connection_failed(client.error().display()).display());
    return;
  }
  auto response = client->query(audit_statement, audit_params);
  if (!response) {
    log_event(app_id, "Wasm SQL Audit-failure: " + SqlError::query_failed(response.error().display()).display());
    return;
  }
  if (auto checked = response->check(); !checked)
    log_event(app_id, "Wasm SQL Audit-failure: " + SqlError::bad_parameter(checked.error().display()).display());
}

std::expected<std::uint64_t, SqlError> run_sql_execute(SqlRequest request) {
  // Links have to be in place before the query and before any failure audit, since both send these
  // parameters as they are.
  apply_audit_links(request.statement, request.params);
  apply_audit_links(request.statement, request.audit_params);
  auto audit = [&] {
    if (request.audit_statement) run_failure_audit(request.app_id, *request.audit_statement, request.audit_params);
  };
  auto response = request.client.query(request.statement, request.params);
  if (!response) {
    auto failure = SqlError::query_failed(response.error().display());
    audit();
    log_event(request.app_id, "Wasm SQL Execute - prepare statement error: " + failure.display());
    return std::unexpected(std::move(failure));
  }
  // This is the number of results in the response, not the number of records changed.
  const std::uint64_t count = response->size();
  auto errors = response->take_errors();
  if (errors.empty()) return count;
  // Runs once per failed request, however many statements reported an error.
  audit();
  for (const auto& [index, error] : errors) {
    // When one statement breaks a transaction, its neighbours can report just the general
    // failed-transaction text. The first error with another text is therefore answered as the
    // likely cause: if 0 and 2 are general and 1 is specific, the guest gets the text of 1.
    if (error.display().find(kFailedTransaction) == std::string::npos) {
      log_event(request.app_id, "Wasm SQL Execute - error: " + error.display());
      return std::unexpected(SqlError::bad_parameter(error.display()));
    }
  }
  // Every error was the general one. The log gets the full list by statement index, in the form
  // {0: ..., 2: ...}, while the guest gets only the general text.
  std::string map = "{";
  for (const auto& [index, error] : errors) {
    if (map.size() > 1) map += ", ";
    map += fmt::format("{}: {}", index, engine_debug(error));
  }
  map += "}";
  log_event(request.app_id, "Wasm SQL Execute - error: " + map);
  return std::unexpected(SqlError::bad_parameter(std::string(kFailedTransaction)));
}

std::expected<QueryResult, SqlError> run_sql_query(SqlRequest request) {
  apply_audit_links(request.statement, request.params);
  apply_audit_links(request.statement, request.audit_params);
  auto audit = [&] {
    if (request.audit_statement) run_failure_audit(request.app_id, *request.audit_statement, request.audit_params);
  };
  auto response = request.client.query(request.statement, request.params);
  if (!response) {
    auto failure = SqlError::query_failed(response.error().display());
    audit();
    log_event(request.app_id, "Wasm SQL Prepare statement execute error: " + failure.display());
    return std::unexpected(std::move(failure));
  }
  // Any statement error fails the whole query, even if the last statement, whose rows would be
  // answered, succeeded.
  if (auto checked = response->check(); !checked) {
    auto failure = SqlError::bad_parameter(checked.error().display());
    audit();
    log_event(request.app_id, "Wasm SQL execute error: " + failure.display());
    return std::unexpected(std::move(failure));
  }
  // Also protects the index below: size() - 1 would wrap around on an empty response.
  if (response->size() == 0) return QueryResult{};
  // Only the last statement's rows are answered; the results of those before it are not read.
  auto rows = response->take_json(response->size() - 1);
  if (!rows) {
    // The statements have succeeded by now; what failed is turning their rows into JSON, so the
    // error text points the guest to the Id field.
    const std::string debug = engine_debug(rows.error());
    log_event(request.app_id,
              "Query serialization error. Please consider removing Id from your query. Error => " + debug);
    return std::unexpected(SqlError::query_failed(
        "Query serialization of result failed, consider to not use Id in your query. Error => " + debug));
  }
  return rows_to_query_result(*rows);
}

}  // namespace kelv::db
