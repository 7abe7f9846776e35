#include "kelv-db/node_db/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <span>

#include <fmt/format.h>

#include "kelv-db/db.h"
#include "kelv-oauth2/uuid.h"
#include "node_db/support.h"

namespace kelv::db::node_db {

namespace {

constexpr std::string_view kRuntimeShortId =
    "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64:5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58:Kelv-runtime";
// The runtime pool is the only writer of its node's records, so a record id found taken can only
// be its own earlier record: stepping on finds a free one within a few tries. The bound only
// stops a fault from looping.
constexpr int kMaxIdSteps = 1000;

std::string minute_text(docdb::Datetime t) {
  std::time_t secs = static_cast<std::time_t>(t.nanos >= 0 ? t.nanos / 1'000'000'000
                                                           : (t.nanos - 999'999'999) / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%d/%m/%Y %H:%M", &tm);
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

docdb::Value attributes_value(const std::vector<Attribute>& attributes) {
  docdb::Array list;
  list.reserve(attributes.size());
  for (const auto& a : attributes) list.emplace_back(docdb::Object{{"key", a.key}, {"value", a.value}});
  return list;
}

}  // namespace

std::string_view runtime_short_app_id() noexcept { return kRuntimeShortId; }

std::string normalize_severity(std::string_view severity) {
  const std::string s = upper_ascii(severity);
  auto starts = [&](std::string_view p) { return s.starts_with(p); };
  if (starts("TRACE") || starts("DEBUG")) return "DEBUG";
  if (starts("INFO")) return "INFO";
  if (starts("WARN")) return "WARN";
  if (starts("ERROR")) return "ERROR";
  if (starts("FATAL")) return "FATAL";
  return "INFO";
}

Log Log::create(std::string_view node_version, const kelv::runtime_conf::Uuid& node_id, std::string_view node_name) {
  Log log;
  log.node_version = std::string(node_version);
  log.node_id = node_id.to_string();
  log.node_name = std::string(node_name);
  log.timestamp = docdb::Datetime{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()};
  return log;
}

void Log::set_unique_hash() {
  if (app_id.application_key() == kRuntimeShortId) {
    unique_hash = kelv::oauth2::Uuid::now_v7().to_string();
    return;
  }
  Sha256 h;
  h.update(node_version);
  h.update(node_id);
  h.update(node_name);
  if (scope_name) h.update(*scope_name);
  h.update(severity);
  h.update(std::to_string(request_id));
  h.update(minute_text(timestamp));
  for (const auto& a : attributes) {
    h.update(a.key);
    h.update(a.value);
  }
  unique_hash = h.hex();
}

std::string log_statement(std::string_view entry) {
  // The merge candidate is the newest record of the last ten seconds with the same hash and the
  // same application (the id range alone would also take other applications whose short id
  // sorts between the bounds). Bodies are joined by a line break, and a body that would pass
  // the size limit starts a record of its own instead. A merge sets every field in one write:
  // the record is up to 16 KiB, and each write of it encodes the whole of it again.
  return fmt::format(
      "LET $existing_record = (SELECT id,body FROM log:[time::now()-10s, {2}short_app_id, {2}severity, "
      "{2}node_id]..[time::now(), {2}short_app_id, {2}severity, {2}node_id] WHERE unique_hash = {2}unique_hash AND "
      "app_id_short = {2}short_app_id ORDER BY id DESC LIMIT 1)[0];\n"
      "                LET $merge = $existing_record != NONE AND {2}short_app_id != '{0}' AND "
      "string::len($existing_record.body ?? '') + 1 + string::len({2}body) <= {1};\n"
      "                IF $merge {{\n"
      "                    UPDATE $existing_record.id SET app_id = {2}fields.app_id, app_id_short = "
      "{2}fields.app_id_short, attributes = {2}fields.attributes, body = IF $existing_record.body IS NOT NULL THEN "
      "string::concat($existing_record.body, '\\n', {2}body) ELSE {2}body END, node_id = {2}fields.node_id, "
      "node_name = {2}fields.node_name, node_version = {2}fields.node_version, request_id = {2}fields.request_id, "
      "scope_name = {2}fields.scope_name, severity = {2}fields.severity, timestamp = {2}fields.timestamp, "
      "unique_hash = {2}fields.unique_hash RETURN NONE;\n"
      "                }} ELSE {{\n"
      "                    CREATE type::thing('log', [<datetime>{2}id_time, {2}short_app_id, {2}severity, {2}node_id]) "
      "CONTENT {2}fields RETURN NONE;\n"
      "                }};",
      kRuntimeShortId, kMaxMergedBody, entry);
}

namespace {

// The parameters of one record's statement.
docdb::Params log_params(Log& log) {
  log.severity = normalize_severity(log.severity);
  log.set_unique_hash();
  const std::string short_id = log.app_id.application_key();
  docdb::Object fields{{"app_id", log.app_id.text()},
                       {"app_id_short", short_id},
                       {"attributes", attributes_value(log.attributes)},
                       {"body", log.body},
                       {"node_id", log.node_id},
                       {"node_name", log.node_name},
                       {"node_version", log.node_version},
                       {"request_id", log.request_id},
                       {"severity", log.severity},
                       {"timestamp", log.timestamp},
                       {"unique_hash", log.unique_hash}};
  if (log.scope_name) fields.emplace("scope_name", *log.scope_name);
  return docdb::Params{{"short_app_id", short_id},       {"severity", log.severity},
                       {"node_id", log.node_id},         {"unique_hash", log.unique_hash},
                       {"body", log.body},               {"fields", docdb::Value(std::move(fields))},
                       {"id_time", log.timestamp}};
}

// Records written in one transaction at most: enough to make the synced write rare, few enough
// that a failing group (written again one record at a time) costs little.
constexpr std::size_t kRecordsTogether = 64;

// The records in one transaction: one loop over them, so that the request's text stays the same
// short one (parsed once) whatever the number of records; false when any statement failed
// (nothing is then written).
bool store_logs_together(docdb::Client& db, std::span<const docdb::Params> each) {
  static const std::string text = "BEGIN;\nFOR $entry IN $entries {\n" + log_statement("$entry.") + "\n};\nCOMMIT;";
  docdb::Array entries;
  entries.reserve(each.size());
  for (const auto& params : each) {
    docdb::Object entry;
    for (const auto& [name, value] : params) entry.emplace(name, value);
    entries.emplace_back(std::move(entry));
  }
  return !request_failure(db.query(text, {{"entries", docdb::Value(std::move(entries))}}));
}

// One record in its own transaction, stepping its id on while it is taken.
void store_log_alone(docdb::Client& db, const std::string& text, docdb::Params params) {
  for (int step = 0;; ++step) {
    auto response = db.query(text, params);
    auto error = request_failure(response);
    if (!error) return;
    // Taken id: move the id's time on by a nanosecond (the stored timestamp stays).
    if (step < kMaxIdSteps && error->display().find("already exists") != std::string::npos) {
      for (auto& [name, value] : params)
        if (name == "id_time") value = docdb::Datetime{value.as_datetime()->nanos + 1};
      continue;
    }
    std::fprintf(stderr, "Failing to write logs to database: %s\n", error->display().c_str());
    return;
  }
}

}  // namespace

Result<void> store_logs(std::vector<Log>& logs) {
  if (logs.empty()) return {};
  auto db = get_node_db();
  if (!db) return std::unexpected(db.error());
  std::vector<docdb::Params> each;
  each.reserve(logs.size());
  for (auto& log : logs) each.push_back(log_params(log));
  const std::string text = "BEGIN;\n" + log_statement() + "\nCOMMIT;";
  for (std::size_t from = 0; from < each.size(); from += kRecordsTogether) {
    const std::span<const docdb::Params> group(each.data() + from, std::min(kRecordsTogether, each.size() - from));
    if (group.size() >= 2 && store_logs_together(*db, group)) continue;
    for (const auto& params : group) store_log_alone(*db, text, params);
  }
  return {};
}

}  // namespace kelv::db::node_db
