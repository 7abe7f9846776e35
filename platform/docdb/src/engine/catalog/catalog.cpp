/*
 * Turns stored definition texts into parsed, shared definitions and reads table properties back
 * out of their syntax trees. The text is parsed once in make_definition; schemafull and relation
 * then look at the tree it keeps.
 */
#include "catalog/catalog.h"

#include "docdb/parser.h"

namespace docdb::engine {

bool TableInfo::schemafull() const {
  return table && table->as<ast::DefineTableStmt>().schemafull.value_or(false);
}

bool TableInfo::relation() const {
  return table && table->as<ast::DefineTableStmt>().type == ast::DefineTableStmt::TableType::Relation;
}

std::string path_name(const std::vector<ast::Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    switch (p.kind) {
      case ast::Part::Kind::Field:
        if (!out.empty()) out.push_back('.');
        out += p.name;
        break;
      case ast::Part::Kind::All: out += "[*]"; break;
      case ast::Part::Kind::Last: out += "[$]"; break;
      // Other part kinds share this mark, so paths that differ only in such a part get the same
      // name.
      default: out += "[?]"; break;
    }
  }
  return out;
}

DefPtr make_definition(std::string text) {
  auto q = parse(text);
  // Exactly one statement is required, because Definition::stmt() reads just the front one.
  if (!q || q->statements.size() != 1) return nullptr;
  auto def = std::make_shared<Definition>();
  def->text = std::move(text);
  def->tree = std::make_shared<const ast::Query>(std::move(*q));
  return def;
}

std::string implicit_table_text(std::string_view name) {
  return "DEFINE TABLE " + escape_ident(name) + " TYPE ANY SCHEMALESS PERMISSIONS NONE";
}

}  // namespace docdb::engine
