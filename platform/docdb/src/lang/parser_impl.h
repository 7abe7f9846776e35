// The recursive-descent parser shared by parser_expr.cpp (expressions, types, paths) and
// parser_stmt.cpp (statements). Private to the language layer.
//
// Failures unwind with a `ParseFailure` that `parse()` turns into a LangError; nothing thrown
// leaves the library.
#pragma once

#include <string>
#include <string_view>

#include "docdb/ast.h"
#include "docdb/error.h"
#include "docdb/lexer.h"
#include "docdb/parser.h"

namespace docdb::detail {

struct ParseFailure {
  LangError error;
};

class Parser {
 public:
  Parser(std::string_view text, ParseLimits limits);

  ast::Query parse_query();
  ast::ExprPtr parse_lone_expression();
  ast::Type parse_lone_type();

  // ---- tokens ----
  const Token& tok() const { return tok_; }
  const Token& peek();
  void advance();
  bool at(Tok kind) const { return tok_.kind == kind; }
  bool eat(Tok kind);
  void expect(Tok kind, std::string_view what);
  // Keywords: identifiers compared without regard to case; never an escaped identifier.
  bool is_kw(std::string_view kw) const { return is_kw(tok_, kw); }
  static bool is_kw(const Token& t, std::string_view kw);
  bool eat_kw(std::string_view kw);
  void expect_kw(std::string_view kw);
  [[noreturn]] void fail_expected(std::string_view what) const;
  [[noreturn]] void fail_at(std::uint32_t pos, std::string_view message) const;
  void refuse_access_definitions() const;
  std::string ident(std::string_view what);  // a name (plain or escaped)
  std::string string_of(const Token& t) const;

  // ---- depth ----
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser);
    ~DepthGuard() { --p.depth_; }
  };

  // ---- expressions (parser_expr.cpp) ----
  ast::ExprPtr parse_expr(int min_bp = 0);
  ast::ExprPtr parse_unary();
  ast::ExprPtr parse_primary(bool allow_graph = true);
  // An expression or, when a statement keyword starts it, that statement as a Subquery.
  ast::ExprPtr parse_value_or_stmt();
  ast::ExprPtr parse_postfix(ast::ExprPtr base, bool allow_graph);
  bool parse_part(std::vector<ast::Part>& parts, bool allow_graph);
  ast::Part parse_graph_part();
  ast::ExprPtr parse_if();
  ast::ExprPtr parse_brace();  // object or block
  ast::Block parse_block();    // `{ stmt; … }` (the `{` is the current token)
  ast::ExprPtr parse_object_after_brace(std::uint32_t pos);
  ast::ExprPtr parse_record_id(std::string table, std::uint32_t pos);
  ast::ExprPtr parse_record_key(std::uint32_t key_pos);
  ast::ExprPtr parse_call(std::string name, std::uint32_t pos);
  ast::Type parse_type();
  ast::Idiom parse_plain_idiom(std::string_view what);  // a.b[*].c, for fields and aliases
  static bool starts_statement(const Token& t);
  // The first token of the text after the current one, without moving: used to tell an object
  // from a block.
  Token lookahead2();

  // ---- statements (parser_stmt.cpp) ----
  ast::StmtPtr parse_statement();
  ast::Statement::Node parse_statement_node();
  ast::SelectStmt parse_select();
  ast::CreateStmt parse_create();
  ast::UpdateStmt parse_update(bool upsert);
  ast::DeleteStmt parse_delete();
  ast::InsertStmt parse_insert();
  ast::RelateStmt parse_relate();
  ast::Statement::Node parse_define();
  ast::RemoveStmt parse_remove();
  std::vector<ast::ExprPtr> parse_targets();
  void parse_data(ast::Data& data);
  void parse_output(ast::Output& out);
  std::vector<ast::Assignment> parse_assignments();
  std::vector<ast::Field> parse_fields(bool value);
  ast::Existence parse_existence(bool remove);
  void skip_permissions(std::string& text);
  void skip_optional_clauses();  // TIMEOUT d, PARALLEL, EXPLAIN [FULL]

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  ParseLimits limits_;
  Lexer lex_;
  Token tok_;
  Token peek_;
  bool has_peek_ = false;
  unsigned depth_ = 0;
  friend struct DepthGuard;
};

}  // namespace docdb::detail
