#include "kelv-db/node_db/log.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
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
  // Entries come in runs of one minute: its text is made once.
  thread_local std::time_t cached_minute = 1;  // never a minute's first second
  thread_local std::string cached_text;
  const std::time_t minute = secs - ((secs % 60) + 60) % 60;
  if (minute == cached_minute) return cached_text;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%d/%m/%Y %H:%M", &tm);
  cached_minute = minute;
  cached_text = out;
  return cached_text;
}

// The application's short id is `key`, without formatting it.
bool short_id_is(const AppId& id, std::string_view key) {
  const auto o = id.organization_id(), p = id.project_id(), n = id.name();
  return key.size() == o.size() + p.size() + n.size() + 2 && key.substr(0, o.size()) == o && key[o.size()] == ':' &&
         key.substr(o.size() + 1, p.size()) == p && key[o.size() + 1 + p.size()] == ':' &&
         key.substr(o.size() + p.size() + 2) == n;
}

// Whether `text` starts with `prefix` (upper case), ASCII letters compared without case.
bool starts_upper(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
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
  // Every record of a busy node passes here: no upper-cased copy of the text is made.
  auto starts = [&](std::string_view p) { return starts_upper(severity, p); };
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
  if (short_id_is(app_id, kRuntimeShortId)) {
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

// Whether `a` and `b` feed the same bytes into the identity hash (compared field by field, which
// is stricter than comparing the joined bytes, so equal here means an equal hash).
bool same_hash_inputs(const Log& a, const Log& b) {
  const auto minute = [](std::int64_t nanos) {
    const std::int64_t secs = nanos >= 0 ? nanos / 1'000'000'000 : (nanos - 999'999'999) / 1'000'000'000;
    return secs - ((secs % 60) + 60) % 60;
  };
  return a.request_id == b.request_id && minute(a.timestamp.nanos) == minute(b.timestamp.nanos) &&
         a.severity == b.severity && a.scope_name == b.scope_name && a.attributes == b.attributes &&
         a.node_id == b.node_id && a.node_name == b.node_name && a.node_version == b.node_version;
}

// The severity mapped onto the schema and the identity hash: once per record, before anything is
// written (the runtime's own hash is a fresh UUID each time). A message mostly holds runs of
// entries that hash alike (a route's request lines of one minute): an entry whose inputs are
// those of the entry hashed before it takes that hash instead of computing it again.
void prepare(std::vector<Log>& logs) {
  const Log* hashed = nullptr;  // the last entry whose hash came from its inputs
  for (auto& log : logs) {
    log.severity = normalize_severity(log.severity);
    if (short_id_is(log.app_id, kRuntimeShortId)) {
      log.set_unique_hash();
      continue;
    }
    if (hashed && same_hash_inputs(log, *hashed)) {
      log.unique_hash = hashed->unique_hash;
      continue;
    }
    log.set_unique_hash();
    hashed = &log;
  }
}

// The stored fields of a prepared record.
docdb::Value fields_of(const Log& log, const std::string& short_id) {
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
  return fields;
}

// The parameters of one prepared record's statement.
docdb::Params log_params(const Log& log) {
  const std::string short_id = log.app_id.application_key();
  return docdb::Params{{"short_app_id", short_id},       {"severity", log.severity},
                       {"node_id", log.node_id},         {"unique_hash", log.unique_hash},
                       {"body", log.body},               {"fields", fields_of(log, short_id)},
                       {"id_time", log.timestamp}};
}

// Records written in one transaction at most: a whole batch of the node's own exporter (up to
// 4,096 entries when it hands them to the node's own collector) in one synced write, so that a
// busy node syncs once per batch and not four times; few enough that a failing group (written
// again one record at a time, which only a taken id or a vanished record causes) costs little.
constexpr std::size_t kRecordsTogether = 4096;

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
  docdb::Params params;  // built in place: a braced list would copy every record once more
  params.emplace_back("entries", docdb::Value(std::move(entries)));
  return !request_failure(db.query(text, params));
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

// ---- what the writer remembers of the merge window ----
//
// Looking for the merge candidate in the store costs a scan of every record of the last ten
// seconds, for every entry. The runtime pool is the only writer of its node's records, so it can
// remember the records it wrote that can still be merged into, and decide merge or new record
// itself. What it remembers starts from the store (the records of the window, and any with a
// later id time, that an earlier process wrote), so that a restart still merges into them; it is
// dropped whenever a write went another way than planned (the store is then read again).

constexpr std::int64_t kMergeWindow = 10'000'000'000;
// Records remembered at most; past it (a sender stamping its entries far ahead) the writer asks
// the store again for a while instead of growing without bound.
constexpr std::size_t kMaxRemembered = 2'000'000;
constexpr std::int64_t kForgetfulSpan = kMergeWindow;

std::int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The length `string::len` gives the body: its characters (bytes that do not continue one).
std::size_t text_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string merge_key(std::string_view short_id, std::string_view hash) {
  std::string key;
  key.reserve(short_id.size() + 1 + hash.size());
  key.append(short_id).push_back('\0');
  key.append(hash);
  return key;
}

// One record that can be merged into. Its id is the id time and the merging entry's short id,
// severity and node (the hash covers the latter two); a record read from the store keeps the id
// it was read with.
struct Known {
  std::int64_t id_time = 0;  // the time part of the id
  std::size_t length = 0;    // of the body, as string::len counts it
  int planned = -1;          // the write of the batch being planned that makes or changes it
  std::shared_ptr<const docdb::RecordId> read;
};

docdb::RecordId record_id(std::int64_t id_time, const std::string& short_id, const Log& log) {
  return docdb::RecordId{"log", docdb::Array{docdb::Value(docdb::Datetime{id_time}), docdb::Value(short_id),
                                             docdb::Value(log.severity), docdb::Value(log.node_id)}};
}

struct Remembered {
  std::mutex mutex;
  std::uint64_t generation = 0;
  bool warm = false;
  std::int64_t ask_store_until = 0;  // after too many records: no memory until then
  std::unordered_map<std::string, std::vector<Known>> by_key;
  std::size_t count = 0;
  std::int64_t next_sweep = 0;
  std::int64_t last_now = 0;

  void forget() {
    warm = false;
    by_key.clear();
    count = 0;
    next_sweep = 0;
  }
  // Drops the records whose id time has left the window for good.
  void sweep(std::int64_t now) {
    if (now < next_sweep) return;
    next_sweep = now + 1'000'000'000;
    for (auto it = by_key.begin(); it != by_key.end();) {
      auto& list = it->second;
      const auto before = list.size();
      std::erase_if(list, [&](const Known& k) { return k.id_time < now - kMergeWindow; });
      count -= before - list.size();
      it = list.empty() ? by_key.erase(it) : std::next(it);
    }
  }
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

// Reads the records that can still be merged into: every id time from a little before the window
// on (later ones too: an entry may be stamped ahead of the clock). The runtime's own never merge.
bool warm_up(docdb::Client& db, Remembered& mem) {
  mem.forget();
  auto response = db.query(
      "SELECT id, unique_hash, app_id_short, string::len(body ?? '') AS length FROM log:[time::now() - 11s]..;");
  if (!response || !response->check()) return false;
  auto rows = response->take_list(0);
  if (!rows) return false;
  for (const auto& row : *rows) {
    const auto* object = row.as_object();
    if (!object) continue;
    auto field = [&](std::string_view name) -> const docdb::Value* {
      auto it = object->find(name);
      return it == object->end() ? nullptr : &it->second;
    };
    const auto* id = field("id");
    const auto* hash = field("unique_hash");
    const auto* app = field("app_id_short");
    const auto* length = field("length");
    if (!id || !id->as_record() || !hash || !hash->as_string() || !app || !app->as_string() || !length ||
        !length->as_int())
      continue;
    if (*app->as_string() == kRuntimeShortId) continue;
    const auto* key = std::get_if<docdb::Array>(&id->as_record()->key);
    if (!key || key->empty() || !(*key)[0].as_datetime()) continue;
    mem.by_key[merge_key(*app->as_string(), *hash->as_string())].push_back(
        Known{(*key)[0].as_datetime()->nanos, static_cast<std::size_t>(*length->as_int()), -1,
              std::make_shared<const docdb::RecordId>(*id->as_record())});
    ++mem.count;
  }
  mem.warm = true;
  return true;
}

// One write of a planned batch: a new record, or lines appended to a record already stored. The
// fields are those of its last line, built only when the write is sent: of a run of lines merged
// in memory only the last one's fields are ever stored.
struct Write {
  bool create = true;
  docdb::RecordId id;
  const Log* last = nullptr;  // the line whose fields the record takes
  std::string short_id;       // the short id of `last`'s application
  std::string body;           // create: the whole body; append: the lines to add
};

// The newest remembered record of the window, as the store's range over the last ten seconds
// would find it (id times from now - 10 s, before now).
Known* candidate(std::vector<Known>& list, std::int64_t now) {
  Known* best = nullptr;
  for (auto& k : list)
    if (k.id_time >= now - kMergeWindow && k.id_time < now && (!best || k.id_time > best->id_time)) best = &k;
  return best;
}

// Decides, for each record in order, merge or new record, merging lines of the batch into one
// write in memory; `changed` holds the remembered lists as they are after the batch.
std::vector<Write> plan(std::span<const Log> logs, Remembered& mem,
                        std::unordered_map<std::string, std::vector<Known>>& changed) {
  std::vector<Write> writes;
  writes.reserve(logs.size());
  // The lines of a message mostly name one application: its short id is made once per run.
  std::string short_id;
  const std::string* short_id_of = nullptr;  // the AppId text `short_id` was made from
  // A route's lines come in runs that share the hash too (see `prepare`): the run's list is
  // looked up once, not by a key made and hashed for every line.
  std::vector<Known>* run = nullptr;
  const std::string* run_hash = nullptr;
  for (const Log& log : logs) {
    if (!short_id_of || *short_id_of != log.app_id.text()) {
      short_id = log.app_id.application_key();
      short_id_of = &log.app_id.text();
      run = nullptr;
    }
    const std::size_t length = text_length(log.body);
    auto make = [&]() {
      writes.push_back(Write{true, record_id(log.timestamp.nanos, short_id, log), &log, short_id, log.body});
    };
    if (short_id == kRuntimeShortId) {
      make();
      continue;
    }
    if (!run || *run_hash != log.unique_hash) {
      const std::string key = merge_key(short_id, log.unique_hash);
      auto found = changed.find(key);
      if (found == changed.end()) {
        auto stored = mem.by_key.find(key);
        found = changed.emplace(key, stored == mem.by_key.end() ? std::vector<Known>{} : stored->second).first;
      }
      run = &found->second;  // the map's values stay put as it grows
      run_hash = &log.unique_hash;
    }
    auto& list = *run;
    Known* into = candidate(list, now_nanos());
    if (into && into->length + 1 + length <= kMaxMergedBody) {
      into->length += 1 + length;
      if (into->planned < 0) {
        into->planned = static_cast<int>(writes.size());
        writes.push_back(
            Write{false, into->read ? *into->read : record_id(into->id_time, short_id, log), &log, short_id, log.body});
      } else {
        Write& w = writes[static_cast<std::size_t>(into->planned)];
        w.last = &log;
        w.body.append("\n").append(log.body);
      }
      continue;
    }
    list.push_back(Known{log.timestamp.nanos, length, static_cast<int>(writes.size()), nullptr});
    make();
  }
  return writes;
}

// The planned writes in one transaction, as record writes with their values at hand: what the
// statements `CREATE type::thing('log', key) CONTENT fields` and `UPDATE id SET <each field>,
// body = string::concat(body, '\n', lines)` would store, with nothing to parse or evaluate. An
// append to a record that is not there any more (the memory was wrong) fails it, so that nothing
// of it is kept.
bool write_planned(docdb::Client& db, std::vector<Write>& writes) {
  std::vector<docdb::RecordWrite> batch;
  batch.reserve(writes.size());
  for (auto& w : writes) {
    docdb::Value fields = fields_of(*w.last, w.short_id);
    docdb::Object& object = *fields.as_object();
    object.insert_or_assign("body", docdb::Value(std::move(w.body)));
    auto& write = batch.emplace_back();
    write.id = std::move(w.id);
    if (w.create) {
      write.kind = docdb::RecordWrite::Kind::Create;
    } else {
      write.kind = docdb::RecordWrite::Kind::Update;
      // Every field is set, an absent scope name too: the record takes the last line's fields.
      object.try_emplace("scope_name", docdb::Value());
      write.append_to = "body";
      write.separator = "\n";
    }
    write.fields = std::move(object);
  }
  return db.write_records(batch).has_value();
}

}  // namespace

Result<void> store_logs(std::vector<Log>& logs) {
  if (logs.empty()) return {};
  auto db = get_node_db();
  if (!db) return std::unexpected(db.error());
  prepare(logs);

  auto& mem = remembered();
  std::lock_guard lock(mem.mutex);
  if (const auto generation = node_db_generation(); generation != mem.generation) {
    mem.forget();
    mem.ask_store_until = 0;
    mem.generation = generation;
  }
  for (std::size_t from = 0; from < logs.size(); from += kRecordsTogether) {
    const std::span<const Log> group(logs.data() + from, std::min(kRecordsTogether, logs.size() - from));
    const auto now = now_nanos();
    // A clock set back brings records into the window again that were let go: read them again.
    if (now < mem.last_now) mem.forget();
    mem.last_now = now;
    if (!mem.warm && now >= mem.ask_store_until && !warm_up(*db, mem)) mem.forget();
    if (mem.warm && mem.count > kMaxRemembered) {
      mem.forget();
      mem.ask_store_until = now + kForgetfulSpan;
    }
    bool planned_failed = false;
    if (mem.warm) {
      mem.sweep(now);
      std::unordered_map<std::string, std::vector<Known>> changed;
      auto writes = plan(group, mem, changed);
      if (write_planned(*db, writes)) {
        for (auto& [key, list] : changed) {
          auto& stored = mem.by_key[key];
          mem.count += list.size() - stored.size();
          for (auto& k : list) k.planned = -1;
          stored = std::move(list);
        }
        continue;
      }
      // Some write went another way than planned (a taken id, a record gone): the store's own
      // look-up decides again below, and the memory is read again afterwards.
      mem.forget();
      planned_failed = true;
    }
    std::vector<docdb::Params> each;
    each.reserve(group.size());
    for (const auto& log : group) each.push_back(log_params(log));
    if (!planned_failed && group.size() >= 2 && store_logs_together(*db, each)) continue;
    static const std::string text = "BEGIN;\n" + log_statement() + "\nCOMMIT;";
    for (auto& params : each) store_log_alone(*db, text, std::move(params));
  }
  return {};
}

}  // namespace kelv::db::node_db
