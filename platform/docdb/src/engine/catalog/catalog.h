// The catalog: the definitions of one database (tables, fields, indexes, events, functions,
// params), kept in the store as their DEFINE statement texts so that DDL is transactional and
// export can write them back unchanged.
//
// A `Catalog` is immutable once published; a transaction that changes definitions works on its
// own copy (`Catalog::clone`) and the engine publishes it when the transaction commits.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "docdb/ast.h"

namespace docdb::engine {

// One parsed definition, keeping its syntax tree alive.
struct Definition {
  std::string text;                              // the DEFINE statement as written
  std::shared_ptr<const ast::Query> tree;        // parse(text)
  const ast::Statement& stmt() const { return *tree->statements.front(); }
  template <class T>
  const T& as() const { return std::get<T>(stmt().node); }
};
using DefPtr = std::shared_ptr<const Definition>;

struct TableInfo {
  std::string name;
  DefPtr table;  // null for a table that only exists because records were written to it
  std::map<std::string, DefPtr> fields;  // by path name ("a", "a.b", "tags[*]"); parents first
  std::map<std::string, DefPtr> indexes;
  std::map<std::string, DefPtr> events;

  bool schemafull() const;
  bool relation() const;
};

struct Catalog {
  std::map<std::string, std::shared_ptr<const TableInfo>> tables;
  std::map<std::string, DefPtr> functions;  // without "fn::"
  std::map<std::string, DefPtr> params;
  // What the database's catalog version key held when these definitions were read (none: absent).
  // Every definition change writes a new one, so on a store other processes write too, a commit
  // that requires it unchanged never writes with outdated definitions.
  std::optional<std::string> version;

  const TableInfo* table(std::string_view name) const {
    auto it = tables.find(std::string(name));
    return it == tables.end() ? nullptr : it->second.get();
  }
};

// The path name of a field idiom: "a.b", "tags[*]", "a.*".
std::string path_name(const std::vector<ast::Part>& parts);

// Parses a stored definition text; nullptr when it no longer parses.
DefPtr make_definition(std::string text);

// The text written for a table that exists only through its records.
std::string implicit_table_text(std::string_view name);

}  // namespace docdb::engine
