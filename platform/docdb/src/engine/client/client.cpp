// The client handle: connection, credentials, namespace/database selection and requests.
#include "docdb/client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "docdb/parser.h"
#include "encoding/keys.h"
#include "encoding/value_codec.h"
#include "exec/engine.h"
#include "exec/run.h"

namespace docdb {

// The switch has no default, so a compiler that checks enum switches can point out a code added
// without a name. A value outside the enumerators falls through to "Unknown".
std::string_view debug_name(DbErrorCode code) {
  switch (code) {
    case DbErrorCode::Connect: return "Connect";
    case DbErrorCode::Auth: return "Auth";
    case DbErrorCode::NoDatabase: return "NoDatabase";
    case DbErrorCode::Parse: return "Parse";
    case DbErrorCode::Statement: return "Statement";
    case DbErrorCode::FailedTransaction: return "FailedTransaction";
    case DbErrorCode::Conflict: return "Conflict";
    case DbErrorCode::Storage: return "Storage";
    case DbErrorCode::Io: return "Io";
    case DbErrorCode::Decode: return "Decode";
    case DbErrorCode::InvalidArgument: return "InvalidArgument";
  }
  return "Unknown";
}

// Values up to 9223372036854775807 stay exact as Int. Larger ones become Float and may be rounded:
// 9223372036854775809 becomes 9223372036854775808.0. Value::from_json draws the same line.
Value bind_u64(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(v));
  return Value(static_cast<double>(v));
}

// The key is made as a string even when it looks numeric, so "42" names a different record than
// the integer key 42.
Value bind_record(std::string table, std::string key) { return Value(make_record_id(std::move(table), std::move(key))); }

// ---- Response ------------------------------------------------------------------------------

std::map<std::size_t, DbError> Response::take_errors() {
  std::map<std::size_t, DbError> out;
  for (std::size_t i = 0; i < results_.size(); ++i) {
    if (!results_[i]) {
      out.emplace(i, results_[i].error());
      // The slot becomes None instead of being removed, so the other statements keep their indexes
      // and a later check() no longer sees this error.
      results_[i] = Value();
    }
  }
  return out;
}

// Reports the failed statement with the lowest index and leaves the results in place, so they can
// still be taken afterwards. An error already taken out no longer counts.
std::expected<void, DbError> Response::check() const {
  for (const auto& r : results_) {
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// Moves the result out and leaves None behind, so a second take of the same index succeeds with
// None. An error is taken out in the same way. An index past the last statement gives a Decode
// error.
std::expected<Value, DbError> Response::take(std::size_t index) {
  if (index >= results_.size()) {
    return std::unexpected(DbError(DbErrorCode::Decode, "no result for statement " + std::to_string(index)));
  }
  auto r = std::move(results_[index]);
  results_[index] = Value();
  return r;
}

// Evens out the shapes a statement can return: an array gives its elements, None gives an empty
// list, and any other value, Null included, gives a list of one.
std::expected<std::vector<Value>, DbError> Response::take_list(std::size_t index) {
  auto v = take(index);
  if (!v) return std::unexpected(v.error());
  std::vector<Value> out;
  if (auto* a = v->as_array()) {
    out = std::move(*a);
  } else if (!v->is_none()) {
    out.push_back(std::move(*v));
  }
  return out;
}

std::expected<std::vector<nlohmann::json>, DbError> Response::take_json(std::size_t index) {
  auto list = take_list(index);
  if (!list) return std::unexpected(list.error());
  std::vector<nlohmann::json> out;
  out.reserve(list->size());
  for (const auto& v : *list) out.push_back(v.to_json());
  return out;
}

// Goes through take_list, so the whole result of the statement is consumed and the rows after the
// first are dropped. An empty list gives None, which looks the same as a first row that is None.
std::expected<Value, DbError> Response::take_first(std::size_t index) {
  auto list = take_list(index);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return Value();
  return std::move(list->front());
}

// ---- credentials ---------------------------------------------------------------------------

namespace {

// Used for newly written credentials. Sign-in reads the count from the stored record, so changing
// this number leaves existing records usable.
constexpr int kIterations = 60000;

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Gives 64 hex characters for the 32 derived bytes. The salt is hashed as the text passed in, not
// decoded from hex first; creating and checking credentials must both keep to that, or the hashes
// no longer match.
std::string derive(std::string_view password, std::string_view salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), sizeof out, out);
  return hex(out, sizeof out);
}

// Stored form: "pbkdf2-sha256$<iterations>$<salt hex>$<user>$<hash hex>"; the password is never
// stored.
struct Credentials {
  int iterations = 0;
  std::string salt, user, hash;
};

std::optional<Credentials> parse_credentials(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part, which no '$' follows, is added too.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '$') {
      parts.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() < 5 || parts[0] != "pbkdf2-sha256") return std::nullopt;
  Credentials c;
  // Text that does not start with a number gives 0 here, which the check below refuses.
  c.iterations = std::atoi(parts[1].c_str());
  c.salt = parts[2];
  c.hash = parts.back();
  // The user name may hold '$': everything between the salt and the hash.
  c.user = std::string(s.substr(parts[0].size() + parts[1].size() + parts[2].size() + 3,
                                s.size() - c.hash.size() - 1 - (parts[0].size() + parts[1].size() + parts[2].size() + 3)));
  if (c.iterations <= 0) return std::nullopt;
  return c;
}

// Holds one of the session's places for running requests for as long as it lives; the constructor
// blocks while all are taken. A capacity of 0 means no limit. Constructor and destructor both read
// the capacity, so it must not change while a Slot exists, or the count goes out of step. The
// session must outlive the Slot.
class Slot {
 public:
  explicit Slot(engine::Session& s) : s_(s) {
    if (s_.capacity == 0) return;
    std::unique_lock lock(s_.mutex);
    s_.slot_free.wait(lock, [&] { return s_.running.load() < s_.capacity; });
    s_.running.fetch_add(1);
  }
  ~Slot() {
    if (s_.capacity == 0) return;
    {
      // The count changes under the mutex so that a waiter cannot test it, miss this change and
      // then sleep through the notification. Notifying after the unlock lets the woken thread take
      // the mutex at once.
      std::lock_guard lock(s_.mutex);
      s_.running.fetch_sub(1);
    }
    s_.slot_free.notify_one();
  }

 private:
  engine::Session& s_;
};

}  // namespace

// ---- Client --------------------------------------------------------------------------------

std::expected<Client, DbError> Client::connect(std::string_view address, std::size_t capacity) {
  auto engine = engine::Engine::open(address);
  if (!engine) return std::unexpected(engine.error());
  auto session = std::make_shared<engine::Session>();
  session->capacity = capacity;
  return Client(std::move(*engine), std::move(session));
}

std::expected<Client, DbError> Client::connect_signed_in(std::string_view address, std::size_t capacity,
                                                         std::string_view user, std::string_view password) {
  const kv::StoreLogin login{std::string(user), std::string(password)};
  auto engine = engine::Engine::open(address, &login);
  if (!engine) return std::unexpected(engine.error());
  auto session = std::make_shared<engine::Session>();
  session->capacity = capacity;
  Client client(std::move(*engine), std::move(session));
  // A back end that does not check logins itself falls through to signin_root, which compares with
  // the record kept in the store. If that fails, the new client is dropped and the caller gets the
  // error.
  if (client.engine_->store().signed_in()) {
    // The back end checked the login (every call carries it): the session is signed in.
    std::lock_guard lock(client.session_->mutex);
    client.session_->signed_in = true;
    client.session_->version.store(engine::Session::next_version(), std::memory_order_release);
    return client;
  }
  if (auto r = client.signin_root(user, password); !r) return std::unexpected(r.error());
  return client;
}

std::expected<void, DbError> Client::signin_root(std::string_view user, std::string_view password) {
  // Opened for writing, since the branch for a store without credentials puts the record in this
  // same transaction.
  auto tx = engine_->store().begin(false);
  std::string stored;
  auto found = tx->get(enc::kRootKey, &stored);
  if (!found) return std::unexpected(engine::storage_error(found.error()));
  // A record that cannot be parsed, a wrong user and a wrong password share one message, so the
  // answer does not tell which it was.
  auto denied = [] { return DbError(DbErrorCode::Auth, "There was a problem with authentication"); };
  if (*found) {
    auto c = parse_credentials(stored);
    if (!c) return std::unexpected(denied());
    std::string h = derive(password, c->salt, c->iterations);
    // The lengths are compared first because CRYPTO_memcmp reads h.size() bytes from both sides.
    // Its running time does not depend on where the bytes differ.
    bool ok = c->user == user && h.size() == c->hash.size() && CRYPTO_memcmp(h.data(), c->hash.data(), h.size()) == 0;
    if (!ok) return std::unexpected(denied());
  } else {
    // No root record exists yet: the given user and password become the store's root credentials.
    // The 16 random bytes are kept as 32 hex characters, and that text is what derive gets as the
    // salt.
    unsigned char salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) return std::unexpected(DbError(DbErrorCode::Auth, "no randomness for a salt"));
    std::string s = hex(salt, sizeof salt);
    std::string record = "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + s + "$" + std::string(user) + "$" +
                         derive(password, s, kIterations);
    if (auto r = tx->put(enc::kRootKey, record); !r) return std::unexpected(engine::storage_error(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(engine::storage_error(r.error()));
    // Comes after the commit, so the engine is not told of credentials that failed to be stored.
    engine_->credentials_set();
  }
  std::lock_guard lock(session_->mutex);
  session_->signed_in = true;
  // A new version makes the copies that threads keep in selected() stale. It is stored while the
  // mutex is held, so whoever reads the session under the lock gets fields and version that belong
  // together.
  session_->version.store(engine::Session::next_version(), std::memory_order_release);
  return {};
}

// Records the names without looking them up. Empty names are accepted here and refused by the
// first request that needs a selection.
std::expected<void, DbError> Client::use(std::string_view ns, std::string_view db) {
  std::lock_guard lock(session_->mutex);
  session_->ns = std::string(ns);
  session_->db = std::string(db);
  session_->version.store(engine::Session::next_version(), std::memory_order_release);
  return {};
}

namespace {

struct Selected {
  std::string ns, db;
};

// Gives the session's namespace and database after checking the sign-in, and usually avoids the
// mutex through a per-thread copy. The copy is matched by version alone, not by session, so two
// sessions must never carry the same nonzero version. With need_db false, empty names pass.
std::expected<Selected, DbError> selected(engine::Engine& engine, engine::Session& session, bool need_db) {
  // What this thread last read of a session, while that session's version stays the same.
  struct Seen {
    std::uint64_t version = 0;
    Selected selected;
    bool signed_in = false;
  };
  thread_local Seen seen;
  Selected out;
  bool signed_in;
  // Version 0 marks a copy that was never filled, so it never matches. A session whose version is
  // still 0 is therefore read under the lock each time.
  if (seen.version != 0 && seen.version == session.version.load(std::memory_order_acquire)) {
    out = seen.selected;
    signed_in = seen.signed_in;
  } else {
    std::lock_guard lock(session.mutex);
    out.ns = session.ns;
    out.db = session.db;
    signed_in = session.signed_in;
    // Relaxed is enough because the writers store the version under this same mutex.
    seen = Seen{session.version.load(std::memory_order_relaxed), out, signed_in};
  }
  if (!signed_in && engine.has_credentials()) {
    return std::unexpected(DbError(DbErrorCode::Auth, "Not signed in: this store requires root credentials"));
  }
  if (need_db && out.ns.empty()) return std::unexpected(DbError(DbErrorCode::NoDatabase, "Specify a namespace to use"));
  if (need_db && out.db.empty()) return std::unexpected(DbError(DbErrorCode::NoDatabase, "Specify a database to use"));
  return out;
}

}  // namespace

std::expected<Response, DbError> Client::query(std::string_view text, const Params& params) {
  auto parsed = engine_->parse_cache().get(text);
  if (!parsed) return std::unexpected(DbError(DbErrorCode::Parse, parsed.error().display()));
  const ast::Query& q = (*parsed)->query;
  bool has_use = false;
  // A USE statement anywhere in the text lifts the demand for a selection made beforehand, since
  // the text may choose its own.
  for (const auto& s : q.statements) has_use |= std::holds_alternative<ast::UseStmt>(s->node);
  auto sel = selected(*engine_, *session_, !has_use);
  if (!sel) return std::unexpected(sel.error());
  // Taken after parsing and the selection check, so a request that fails there never waits for a
  // place. Being declared before the run, it is released after the run is destroyed.
  Slot slot(*session_);
  engine::Run run(*engine_, sel->ns, sel->db);
  // The parameters outlive the run and nothing changes them meanwhile: viewed, not copied.
  for (const auto& [k, v] : params) run.bind_view(k, &v);
  run.set_source((*parsed)->text);
  return Response(run.execute(q));
}

std::expected<std::optional<kv::RangesMark>, DbError> Client::tables_mark(std::span<const std::string_view> tables) {
  auto sel = selected(*engine_, *session_, true);
  if (!sel) return std::unexpected(sel.error());
  const std::string db = enc::db_prefix(sel->ns, sel->db);
  std::vector<kv::KeyRange> ranges;
  ranges.reserve(tables.size());
  // Each table becomes the key range from its prefix to the prefix's end, in the order given.
  for (const auto table : tables) {
    std::string begin = enc::table_prefix(db, table);
    std::string end = enc::prefix_end(begin);
    ranges.emplace_back(std::move(begin), std::move(end));
  }
  auto r = engine_->store().mark(ranges);
  if (!r) return std::unexpected(engine::storage_error(r.error()));
  return *r;
}

// Reads the record straight from the store in a read transaction, without a Run or a Slot. A
// missing record is None and not an error; bytes that do not decode are a Storage error.
std::expected<Value, DbError> Client::select(const RecordId& id) {
  auto sel = selected(*engine_, *session_, true);
  if (!sel) return std::unexpected(sel.error());
  std::string key = enc::record_key(enc::db_prefix(sel->ns, sel->db), id);
  auto tx = engine_->store().begin(true);
  std::string value;
  auto found = tx->get(key, &value);
  if (!found) return std::unexpected(engine::storage_error(found.error()));
  if (!*found) return Value();
  auto v = enc::decode_record(value);
  if (!v) return std::unexpected(DbError(DbErrorCode::Storage, "a stored record cannot be decoded"));
  return std::move(*v);
}

std::expected<Value, DbError> Client::insert(const RecordId& id, Value content) {
  auto sel = selected(*engine_, *session_, true);
  if (!sel) return std::unexpected(sel.error());
  if (!content.as_object()) return std::unexpected(DbError(DbErrorCode::InvalidArgument, "the content of a record must be an object"));
  engine::Run run(*engine_, sel->ns, sel->db);
  return run.single([&](Env& env) -> engine::Result {
    if (auto t = run.tx(true); !t) return std::unexpected(t.error());
    auto existing = run.read_record(id);
    // Looks first so that an existing record is reported as an error instead of being overwritten.
    if (!existing) return existing;
    if (!existing->is_none()) return std::unexpected(engine::fail("Database record `" + render_record_id(id) + "` already exists"));
    return run.write_record(id, Value(), std::move(content), engine::WriteKind::Create, env);
  });
}

// Applies the writes in order within one single() call and stops at the first that fails. Create
// needs the record to be absent, Update needs it to be present and merges the given fields at the
// top level. Unless the store is shared, the values are moved out of the caller's writes, so these
// should not be read afterwards.
std::expected<void, DbError> Client::write_records(std::span<RecordWrite> writes) {
  auto sel = selected(*engine_, *session_, true);
  if (!sel) return std::unexpected(sel.error());
  Slot slot(*session_);
  engine::Run run(*engine_, sel->ns, sel->db);
  // On a store other processes share the body may run again (definitions changed meanwhile by
  // another process): the values are then copied, not moved, so that a second run has them.
  const bool may_run_again = engine_->store().shared();
  const auto take = [may_run_again](Value& v) -> Value {
    if (may_run_again) return v;
    return std::move(v);
  };
  auto r = run.single([&](Env& env) -> engine::Result {
    if (auto t = run.tx(true); !t) return std::unexpected(t.error());
    for (auto& w : writes) {
      auto stored = run.read_record(w.id);
      if (!stored) return stored;
      if (w.kind == RecordWrite::Kind::Create) {
        if (!stored->is_none())
          return std::unexpected(engine::fail("Database record `" + render_record_id(w.id) + "` already exists"));
        Value content = may_run_again ? Value(w.fields) : Value(std::move(w.fields));
        auto done = run.write_record(w.id, Value(), std::move(content), engine::WriteKind::Create, env);
        if (!done) return done;
        continue;
      }
      if (stored->is_none())
        return std::unexpected(engine::fail("The record `" + render_record_id(w.id) + "` does not exist"));
      // Changes go into a copy, because write_record below also gets the state before the update.
      Value doc = *stored;
      Object* fields_now = doc.as_object();
      if (!fields_now) return std::unexpected(engine::fail("The record `" + render_record_id(w.id) + "` is not an object"));
      Object& object = *fields_now;
      for (auto& [name, given] : w.fields) {
        Value value = take(given);
        if (!w.append_to.empty() && name == w.append_to) {
          const auto it = object.find(name);
          const std::string* before = it == object.end() ? nullptr : it->second.as_string();
          const std::string* added = value.as_string();
          // Joins when both sides are strings: stored "a", separator ", " and given "b" make "a,
          // b". With the field absent or either side of another kind, the given value replaces the
          // old one and no separator is added.
          if (before && added) {
            // Built apart from value, since added points into value and must stay valid until the
            // join is done.
            std::string joined;
            joined.reserve(before->size() + w.separator.size() + added->size());
            joined.append(*before).append(w.separator).append(*added);
            value = Value(std::move(joined));
          }
        }
        // Objects never store None, so a given None removes the field.
        if (value.is_none())
          object.erase(name);
        else
          object.insert_or_assign(name, std::move(value));
      }
      auto done = run.write_record(w.id, *stored, std::move(doc), engine::WriteKind::Update, env);
      if (!done) return done;
    }
    return Value();
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

// Splits the path at '/' and '.', so "/a/b" and "a.b" name the same field. Every step is a field
// name, digits included, and a name that itself holds '/' or '.' cannot be reached.
std::expected<Value, DbError> Client::patch_replace(const RecordId& id, std::string_view path, Value value) {
  auto sel = selected(*engine_, *session_, true);
  if (!sel) return std::unexpected(sel.error());
  std::vector<ast::Part> parts;
  std::string cur;
  std::string_view p = path;
  if (p.starts_with('/')) p.remove_prefix(1);
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/' || p[i] == '.') {
      // Refuses "", "/", "a//b" and "a/" alike: the loop also closes a step at the end of the
      // text, where cur is then empty.
      if (cur.empty()) return std::unexpected(DbError(DbErrorCode::InvalidArgument, "an empty step in the patch path"));
      ast::Part part;
      part.kind = ast::Part::Kind::Field;
      part.name = std::move(cur);
      parts.push_back(std::move(part));
      // A moved-from string has unspecified contents, so it is cleared before the next step is
      // collected.
      cur.clear();
    } else {
      cur.push_back(p[i]);
    }
  }
  engine::Run run(*engine_, sel->ns, sel->db);
  return run.single([&](Env& env) -> engine::Result {
    if (auto t = run.tx(true); !t) return std::unexpected(t.error());
    auto before = run.read_record(id);
    if (!before) return before;
    if (before->is_none()) return std::unexpected(engine::fail("The record `" + render_record_id(id) + "` does not exist"));
    Value doc = *before;
    if (auto r = set_path(doc, parts, std::move(value)); !r) return std::unexpected(r.error());
    return run.write_record(id, *before, std::move(doc), engine::WriteKind::Update, env);
  });
}

}  // namespace docdb
