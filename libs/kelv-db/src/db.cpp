/*
 * Holds the process-wide database clients and brings them up at start. init_db checks the options,
 * opens one or two connections, installs them in the shared State, then clears if asked, migrates
 * and inserts the region's row. Other code reaches the stores through get_db and get_node_db,
 * which hand out a client under a shared lock and return an error until init_db has installed one.
 * When both connection strings are equal, a single client serves both databases.
 */
#include "kelv-db/db.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "kelv-db/app_db.h"
#include "kelv-db/clear.h"
#include "kelv-db/migrations.h"
#include "kelv-db/storage_move.h"
#include "telemetry/log.h"
#include "support/ascii.h"
#include "support/debug_text.h"

namespace kelv::db {

namespace {

// The mutex guards mode, app and node as one unit, so a reader cannot see a mode whose client is
// not in place yet. In Shared mode node stays empty and app answers for both.
struct State {
  std::shared_mutex mutex;
  DatabaseMode mode = DatabaseMode::Uninitialized;
  std::optional<docdb::Client> app;
  std::optional<docdb::Client> node;
  // Bumped whenever the clients are replaced: what a writer remembers of the store it wrote to
  // is then about another store.
  std::atomic<std::uint64_t> generation{0};
};

State& state() {
  // Built on first use, which the language makes safe against several threads arriving at once.
  static State s;
  return s;
}

// Signs in only when user and password are both non-empty, then selects the namespace and
// database, so a client that is returned is ready for queries. The argument `which` serves only to
// word the warning.
Result<docdb::Client> open(const std::string& conn, std::uint64_t capacity, const std::string& user,
                           const std::string& password, const std::string& ns, const std::string& name,
                           std::string_view which) {
  // With both set, the sign-in: etcd's own authentication on an etcd store, the database's root
  // user on the others.
  const bool login = !user.empty() && !password.empty();
  auto client = login ? docdb::Client::connect_signed_in(conn, capacity, user, password)
                      : docdb::Client::connect(conn, capacity);
  if (!client) {
    // A refused sign-in gets its own code, so the operator can tell wrong credentials from an
    // unreachable store.
    const auto code = client.error().code() == docdb::DbErrorCode::Auth ? ErrorCode::FailedToLogin : ErrorCode::FailedToConnect;
    return std::unexpected(Error::engine(code, client.error()));
  }
  if (!login && (!user.empty() || !password.empty())) {
    telemetry::warn(
        "kelv_db::db",
        fmt::format("Only one of the {0} user and password is set; connecting to the {0} without signing in", which));
  }
  if (auto r = client->use(ns, name); !r)
    return std::unexpected(Error::engine(ErrorCode::FailedToSetNsAndDb, r.error()));
  return std::move(*client);
}

// Checks the syntax only. "1h30m" passes as 1 h and 30 m; "30" fails for want of a unit, and "h"
// for want of digits.
bool is_duration_literal(std::string_view text) {
  // One or more <digits><unit> pairs: 30d, 1h30m, 500ms.
  static constexpr std::string_view kUnits[] = {"ns", "us", "µs", "ms", "s", "m", "h", "d", "w", "y"};
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (digits == 0) return false;
    std::string_view best;
    // The longest matching unit must win. In "500ms" both "m" and "ms" match; taking "m" would
    // leave "s" without digits and reject a valid duration.
    for (auto u : kUnits)
      if (text.substr(i).starts_with(u) && u.size() > best.size()) best = u;
    if (best.empty()) return false;
    i += best.size();
  }
  return true;
}

// Upper-cases the first character and leaves the rest as it is, so "eu-west" becomes "Eu-west".
// Text that is empty after trimming gives an empty string, which region_names uses to detect a
// missing part.
std::string capitalise(std::string_view part) {
  const std::string_view text = support::ascii::trim(part);
  auto trimmed = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (trimmed.isEmpty()) return {};
  // Length in UTF-16 units, one or two, so a character stored as a surrogate pair is not cut in
  // half.
  int32_t first_len = U16_LENGTH(trimmed.char32At(0));
  icu::UnicodeString first(trimmed, 0, first_len);
  // The root locale: the default one follows the environment, and a Turkish one makes "i" a dotted "İ".
  first.toUpper(icu::Locale::getRoot());
  icu::UnicodeString rest(trimmed, first_len);
  std::string out;
  (first + rest).toUTF8String(out);
  return out;
}

}  // namespace

bool is_plain_identifier(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Splits at the first dash only: "kelv-eu-west" gives provider "Kelv" and region "Eu-west". The
// identifier check covers the whole text, so spaces and quotes are rejected before the split.
Result<RegionNames> region_names(std::string_view region) {
  auto dash = region.find('-');
  if (dash == std::string_view::npos || !is_plain_identifier(region))
    return std::unexpected(Error::text(ErrorCode::InvalidRegion, std::string(region)));
  RegionNames names{capitalise(region.substr(0, dash)), capitalise(region.substr(dash + 1))};
  // Both parts are needed: "kelv-" or "-eu" names no provider or no region.
  if (names.provider.empty() || names.region.empty())
    return std::unexpected(Error::text(ErrorCode::InvalidRegion, std::string(region)));
  return names;
}

Result<void> check_start_options(std::string_view domain, std::string_view region, const TrackedDatabase& options) {
  // Only the success of the parse matters here; init_db parses the region again when it needs the
  // names.
  if (auto r = region_names(region); !r) return std::unexpected(r.error());
  if (!is_plain_identifier(domain))
    return std::unexpected(
        Error::text(ErrorCode::MigrationsFailed,
                    fmt::format("the option `domain` must be a host name of letters, digits, '_', '.' and '-', not {}",
                                support::debug_quoted(domain))));
  const auto& retention = options.node_db_delete_logs_older_than.value;
  if (!is_duration_literal(retention))
    return std::unexpected(Error::text(
        ErrorCode::MigrationsFailed,
        fmt::format("the option `node-db-delete-logs-older-than` must be a duration such as 30d or 12h, not {}",
                    support::debug_quoted(retention))));
  return {};
}

// The client is copied out while the lock is held, and the caller queries after it is released, so
// a long query does not hold up init_db or reset_databases.
Result<docdb::Client> get_db() {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  if (s.mode == DatabaseMode::Uninitialized || !s.app) return std::unexpected(Error::not_initialised());
  return *s.app;
}

// The mode decides which client answers: the node client in Separate mode, the application client
// in Shared mode. Callers need not know which layout is in use.
Result<docdb::Client> get_node_db() {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  switch (s.mode) {
    case DatabaseMode::Separate:
      if (s.node) return *s.node;
      break;
    case DatabaseMode::Shared:
      if (s.app) return *s.app;
      break;
    default:
      break;
  }
  return std::unexpected(Error::not_initialised());
}

// Reads without taking the mutex, which the atomic counter allows. A caller compares the value
// with one it kept earlier; a difference means the clients were replaced or reset in between.
std::uint64_t node_db_generation() { return state().generation.load(); }

DatabaseMode database_mode() {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.mode;
}

// Everything changes under one exclusive lock, so later calls to get_db and get_node_db return the
// not-initialised error until init_db succeeds in installing clients again.
void reset_databases() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.mode = DatabaseMode::Uninitialized;
  s.generation.fetch_add(1);
  s.app.reset();
  s.node.reset();
}

Result<void> init_db(std::string_view domain, std::string_view region, const TrackedDatabase& o, bool verbose) {
  if (auto r = check_start_options(domain, region, o); !r) return r;
  if (auto r = check_old_store(o); !r) return r;

  // Both clients are opened into locals first. If either fails, the function returns with the
  // installed state untouched.
  auto app = open(o.app_db_conn.value, o.app_db_capacity.value, o.app_db_user.value, o.app_db_password.value,
                  o.app_db_namespace.value, o.app_db_name.value, "application database");
  if (!app) return std::unexpected(app.error());
  std::optional<docdb::Client> node;
  DatabaseMode mode = DatabaseMode::Shared;
  // The comparison is of the text alone. When the strings are equal, the node database's own user,
  // password, namespace and name are not used.
  if (o.node_db_conn.value != o.app_db_conn.value) {
    auto n = open(o.node_db_conn.value, o.node_db_capacity.value, o.node_db_user.value, o.node_db_password.value,
                  o.node_db_namespace.value, o.node_db_name.value, "node database");
    if (!n) return std::unexpected(n.error());
    node = std::move(*n);
    mode = DatabaseMode::Separate;
  }
  {
    // The inner block ends the exclusive lock before the steps below. They call get_db and
    // database_mode, which lock the same non-recursive mutex and would otherwise deadlock.
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.app = std::move(*app);
    s.node = std::move(node);
    s.mode = mode;
    s.generation.fetch_add(1);
  }

  // Clearing has to come before the migrations, which would otherwise have their fresh tables
  // dropped again. From here on an error leaves the new clients installed.
  if (o.app_db_clear.value || o.node_db_clear.value) {
    if (auto r = clear_database(o.app_db_clear.value, o.node_db_clear.value, verbose); !r) return r;
  }
  if (auto r = migrations::run_migrations(domain, o, verbose); !r) return r;
  // After the schema: the counts' events read the tables it defines.
  if (auto r = build_organization_counts(); !r) return r;

  auto names = region_names(region);
  if (!names) return std::unexpected(names.error());
  auto client = get_db();
  if (!client) return std::unexpected(client.error());
  // Nodes of one region starting together on a shared store all insert its row; the insert is
  // idempotent, so one that lost to another's commit is simply run again.
  for (int attempt = 1;; ++attempt) {
    // The id keeps the region as given while the names are capitalised: "kelv-eu" is stored with
    // name "Eu" and provider "Kelv".
    auto response = client->query(
        "BEGIN; INSERT IGNORE INTO region (id, name, provider) VALUES($runtime_region,$region,$provider); COMMIT;",
        {{"runtime_region", docdb::Value(std::string(region))},
         {"region", docdb::Value(names->region)},
         {"provider", docdb::Value(names->provider)}});
    std::optional<Error> failure;
    if (!response) failure = Error::engine(ErrorCode::QueryFailed, response.error());
    else if (auto r = response->check(); !r) failure = Error::engine(ErrorCode::QueryFailed, r.error());
    if (!failure) return {};
    // Sleeps and returns true only for a lost commit with attempts left; a different error, or the
    // thirtieth failure, ends the loop here.
    if (!wait_to_retry_lost_commit(*failure, attempt)) return std::unexpected(std::move(*failure));
  }
}

}  // namespace kelv::db
