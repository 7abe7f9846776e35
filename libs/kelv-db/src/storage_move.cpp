/*
 * Works out where the current store and its predecessor lie from a connection address, refuses a
 * start that would pass over an unusable old store, and rewrites a database dump into three
 * sections. check_old_store turns the path chosen by old_store_to_move into an error; without a
 * path the start goes on. sanitize_dump is independent of those checks and works on text alone:
 * one pass collects the relation tables, a second sorts the lines. None of the functions changes
 * anything on disk.
 */
#include "kelv-db/storage_move.h"
#include "support/ascii.h"

#include <fmt/format.h>

#include <cctype>
#include <set>
#include <system_error>
#include <vector>

namespace kelv::db {

namespace fs = std::filesystem;

std::string address_path(std::string_view address) {
  auto start = address.find("://");
  if (start == std::string_view::npos) return {};
  auto rest = address.substr(start + 3);
  auto end = rest.find("://");
  return std::string(end == std::string_view::npos ? rest : rest.substr(0, end));
}

StoragePaths storage_paths(std::string_view app_db_conn) {
  StoragePaths p;
  p.v2_address = std::string(app_db_conn);
  p.v1_connection = p.v2_address;
  // Stepping on by 2 skips the `db` just written, so a replacement is never matched again:
  // `db-v2-v2` becomes `db-v2`, not `db`. Every occurrence in the address is replaced, in parent
  // folders too.
  for (std::size_t pos = 0; (pos = p.v1_connection.find("db-v2", pos)) != std::string::npos; pos += 2)
    p.v1_connection.replace(pos, 5, "db");
  p.v2_path = address_path(p.v2_address);
  p.v1_path = address_path(p.v1_connection);
  return p;
}

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

bool empty_folder(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return false;
  return fs::directory_iterator(p, ec) == fs::directory_iterator();
}

// A RocksDB folder of this engine.
bool our_store(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p / "CURRENT", ec) && fs::exists(p / "IDENTITY", ec);
}

}  // namespace

std::optional<fs::path> old_store_to_move(const kelv::runtime_conf::TrackedDatabase& o) {
  // Separate application and node stores rule out the old layout before the disk is looked at.
  if (o.app_db_conn.value != o.node_db_conn.value) return std::nullopt;
  // An address written anywhere, even the default's own text, is a choice: the move is off.
  if (o.app_db_conn.source != kelv::runtime_conf::ConfigSource::Default || o.app_db_conn_configured)
    return std::nullopt;
  auto paths = storage_paths(o.app_db_conn.value);
  // An address without `db-v2` gives two equal paths, and then one of these two tests always
  // holds, so nothing is reported.
  if (path_exists(paths.v2_path) || !path_exists(paths.v1_path)) return std::nullopt;
  // The folder `db` is also the command-line tool's database folder: absent or empty is fine.
  if (empty_folder(paths.v1_path) || our_store(paths.v1_path)) return std::nullopt;
  return paths.v1_path;
}

Result<void> check_old_store(const kelv::runtime_conf::TrackedDatabase& options) {
  auto old = old_store_to_move(options);
  if (!old) return {};
  return std::unexpected(Error::text(
      ErrorCode::MigrationsFailed,
      fmt::format(
          "Found a database folder of an earlier release at {} that this release cannot read or move. Export "
          "its data with the earlier release, or start with an explicitly configured `app-db-conn` (the default "
          "is {}) to use a new store and leave the old folder untouched.",
          old->string(), options.app_db_conn.value)));
}

namespace {

using support::ascii::trim;

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Trailing blanks leave i and j both at the end; the test keeps an empty word out. The words
    // are views into `s` and must not outlive it.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool ends_insert(std::string_view trimmed) {
  return trimmed.size() >= 2 && trimmed.ends_with("];");
}

}  // namespace

std::string sanitize_dump(std::string_view dump) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < dump.size()) {
    auto nl = dump.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? dump.substr(start) : dump.substr(start, nl - start);
    // The carriage return goes only where a newline followed it; a last line without a newline is
    // kept as it stands.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  // The relation names must be complete before any row is sorted, since a plain INSERT is known as
  // edge data only by its table. `DEFINE TABLE likes TYPE RELATION` adds word 2, `likes`.
  std::set<std::string, std::less<>> relations;
  for (auto line : lines) {
    auto t = trim(line);
    if (!t.starts_with("DEFINE TABLE")) continue;
    auto w = words(t);
    if ((w.size() >= 5 && w[3] == "TYPE" && iequals(w[4], "RELATION")) || (w.size() >= 4 && w[3] == "RELATION"))
      relations.emplace(w[2]);
  }

  // Compared as case-sensitive prefixes of the trimmed line. `in` and `out` are listed bare, in
  // double quotes and in backticks.
  static const std::string_view kDropped[] = {
      "DEFINE FIELD in ON ",
      "DEFINE FIELD out ON ",
      "DEFINE FIELD \"in\" ON ",
      "DEFINE FIELD \"out\" ON ",
      "DEFINE FIELD `in` ON ",
      "DEFINE FIELD `out` ON ",
      "DEFINE FIELD capabilities.allowed_outgoing_urls[*] ON application_region",
      "DEFINE FIELD env[*] ON application_region",
      "DEFINE FIELD ip_addresses[*] ON node",
      "DEFINE FIELD attributes[*] ON metric",
      "DEFINE FIELD attributes[*] ON log",
      "DEFINE FIELD arguments[*] ON job",
      "DEFINE FIELD values[*] ON audit",
      "DEFINE FIELD triggers[*] ON application_region",
      "DEFINE FIELD triggers[*].cors.allow_headers[*] ON application_region",
      "DEFINE FIELD triggers[*].cors.allow_origin[*] ON application_region",
  };

  enum class State { Outside, Node, Edge } state = State::Outside;
  std::string current;
  std::vector<std::string_view> definitions, nodes, edges;
  for (auto line : lines) {
    auto t = trim(line);
    // Lines of an open INSERT are copied before any other test, so row text that looks like a
    // definition or a table heading is neither dropped nor interpreted.
    if (state != State::Outside) {
      (state == State::Node ? nodes : edges).push_back(line);
      if (ends_insert(t)) state = State::Outside;
      continue;
    }
    // `-- TABLE DATA: likes` sets `current` to `likes`. The heading itself falls through to the
    // definitions.
    if (t.starts_with("-- TABLE DATA:")) {
      auto colon = t.find(':');
      auto rest = t.substr(colon + 1);
      auto next = rest.find(':');
      current = std::string(trim(next == std::string_view::npos ? rest : rest.substr(0, next)));
    }
    if (t.starts_with("DEFINE FIELD")) {
      bool dropped = false;
      for (auto prefix : kDropped)
        if (t.starts_with(prefix)) dropped = true;
      if (dropped) continue;
    }
    if (t.starts_with("INSERT")) {
      bool edge = t.starts_with("INSERT RELATION") || relations.contains(current);
      (edge ? edges : nodes).push_back(line);
      // An INSERT that closes on its own line never changes the state.
      if (!ends_insert(t)) state = edge ? State::Edge : State::Node;
      continue;
    }
    definitions.push_back(line);
  }

  auto join = [](const std::vector<std::string_view>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += '\n';
      out += v[i];
    }
    return out;
  };
  std::string out;
  out.reserve(dump.size() + 2048);
  // Definitions come before rows, and node rows before the edges that link them. All three
  // headings are written even when a section is empty.
  out += "-- MIGRATION: DEFINITIONS\n";
  out += join(definitions);
  out += "\n\n-- MIGRATION: NODE DATA\n";
  out += join(nodes);
  out += "\n\n-- MIGRATION: EDGE DATA\n";
  out += join(edges);
  return out;
}

}  // namespace kelv::db
