// Export and import of one database as a text of statements.
//
// Layout of an export (every statement on one line):
//   OPTION IMPORT;
//   DEFINE FUNCTION …;                       user functions
//   DEFINE TABLE …; DEFINE FIELD …; DEFINE INDEX …; DEFINE EVENT …;   per table
//   -- TABLE DATA: <table>
//   INSERT [ {…}, … ];                        up to 1000 records per statement
//   INSERT RELATION [ {…}, … ];               for relation tables, after every other table
// Importing runs the text with OPTION IMPORT in force: events do not fire and definitions that
// exist are replaced.
#include <fstream>
#include <sstream>

#include "docdb/client.h"
#include "docdb/parser.h"
#include "encoding/keys.h"
#include "encoding/value_codec.h"
#include "exec/engine.h"
#include "exec/run.h"
#include "support/atomic_file.h"

namespace docdb {
namespace {

constexpr std::size_t kBatch = 1000;

void section(std::string& out, std::string_view title) {
  out += "-- ------------------------------\n-- ";
  out += title;
  out += "\n-- ------------------------------\n\n";
}

}  // namespace

std::string Client::export_text() {
  std::string ns, dbname;
  {
    std::lock_guard lock(session_->mutex);
    ns = session_->ns;
    dbname = session_->db;
  }
  std::string db = enc::db_prefix(ns, dbname);
  auto tx = engine_->store().begin(true);
  auto catalog = engine::load_catalog(*tx, db);
  std::string out;
  section(out, "OPTION");
  out += "OPTION IMPORT;\n\n";
  if (!catalog) return out;
  const auto& cat = **catalog;
  if (!cat.functions.empty()) {
    section(out, "FUNCTIONS");
    for (const auto& [name, def] : cat.functions) out += def->text + ";\n";
    out += "\n";
  }
  for (const auto& [name, t] : cat.tables) {
    section(out, "TABLE: " + name);
    if (t->table) out += t->table->text + ";\n";
    for (const auto& [n, d] : t->fields) out += d->text + ";\n";
    for (const auto& [n, d] : t->indexes) out += d->text + ";\n";
    for (const auto& [n, d] : t->events) out += d->text + ";\n";
    out += "\n";
  }
  // Ordinary tables first, then relation tables, so that edges import after their ends.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [name, t] : cat.tables) {
      if (t->relation() != (pass == 1)) continue;
      std::string prefix = enc::table_prefix(db, name);
      std::vector<std::string> rows;
      (void)tx->scan(prefix, enc::prefix_end(prefix), {}, [&](std::string_view, std::string_view value) {
        if (auto v = enc::decode_record(value)) rows.push_back(v->render());
        return true;
      });
      if (rows.empty()) continue;
      section(out, "TABLE DATA: " + name);
      for (std::size_t i = 0; i < rows.size(); i += kBatch) {
        out += t->relation() ? "INSERT RELATION [ " : "INSERT [ ";
        for (std::size_t j = i; j < std::min(rows.size(), i + kBatch); ++j) {
          if (j != i) out += ", ";
          out += rows[j];
        }
        out += " ];\n";
      }
      out += "\n";
    }
  }
  return out;
}

std::expected<void, DbError> Client::export_to(const std::filesystem::path& path) {
  {
    std::lock_guard lock(session_->mutex);
    if (session_->ns.empty() || session_->db.empty()) {
      return std::unexpected(DbError(DbErrorCode::NoDatabase, "Specify a namespace and database to export"));
    }
    if (!session_->signed_in && engine_->has_credentials()) {
      return std::unexpected(DbError(DbErrorCode::Auth, "Not signed in: this store requires root credentials"));
    }
  }
  if (auto ec = support::write_file_atomic(path, std::string_view(export_text())); ec) {
    return std::unexpected(DbError(DbErrorCode::Io, "cannot write the export file: " + ec.message()));
  }
  return {};
}

std::expected<void, DbError> Client::import_from(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(DbError(DbErrorCode::Io, "cannot read the import file " + path.string()));
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  // The text runs as an import whether or not it says OPTION IMPORT itself.
  auto response = query("OPTION IMPORT;\n" + text);
  if (!response) return std::unexpected(response.error());
  if (auto c = response->check(); !c) return std::unexpected(c.error());
  return {};
}

}  // namespace docdb
