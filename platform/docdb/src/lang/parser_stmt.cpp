// Statements, and the entry points of the parser.
#include <algorithm>
#include <fmt/format.h>

#include "parser_impl.h"

namespace docdb::detail {
namespace {

using namespace ast;

// Wraps a node and its source offset in a heap-allocated Expr. parse_insert uses it for the INTO
// target, which it builds by hand instead of going through the expression parser.
ExprPtr make_expr(Expr::Node node, std::uint32_t pos) {
  auto e = std::make_unique<Expr>();
  e->node = std::move(node);
  e->pos = pos;
  return e;
}

// A target written as a bare name (`FROM audit`, `UPDATE project`) names a table.
ExprPtr as_target(ExprPtr e) {
  // Rewrites just an idiom of exactly one plain field, with neither a start expression nor
  // at_start: audit becomes the table audit, while audit.x has two parts and stays a path. Other
  // node kinds pass through untouched.
  if (auto* idiom = std::get_if<Idiom>(&e->node)) {
    if (!idiom->start && !idiom->at_start && idiom->parts.size() == 1 && idiom->parts[0].kind == Part::Kind::Field) {
      // The name is moved into a local first because assigning to e->node destroys the Idiom that
      // owns it. The Expr itself stays, so its pos still points at the name.
      std::string name = std::move(idiom->parts[0].name);
      e->node = Table{std::move(name)};
    }
  }
  return e;
}

}  // namespace

// Records the statement's source range as offsets [pos, end) and takes one level of nesting while
// it is being parsed. The guard's destructor gives the level back on return and also when a
// ParseFailure unwinds through here.
StmtPtr Parser::parse_statement() {
  DepthGuard guard(*this);
  auto stmt = std::make_unique<Statement>();
  stmt->pos = tok_.pos;
  stmt->node = parse_statement_node();
  // End: just past the last token of the statement, which is where the current token begins
  // less the whitespace before it.
  std::uint32_t end = tok_.pos;
  // The first test stops the scan at the statement's own start, which also keeps end - 1 from
  // wrapping below zero. In "BREAK ;" the current token is the ';' at 6, text_[5] is a space, so
  // end becomes 5, just past BREAK.
  while (end > stmt->pos &&
         (text_[end - 1] == ' ' || text_[end - 1] == '\n' || text_[end - 1] == '\t' || text_[end - 1] == '\r'))
    --end;
  stmt->end = end;
  return stmt;
}

// Chooses by the first token. The is_kw branches leave the keyword in place for the method they
// call, which consumes it; the eat_kw branches have consumed it already. What matches no branch
// falls through to an expression statement, so a name spelled like one of these keywords must be
// escaped to be read as a name here.
Statement::Node Parser::parse_statement_node() {
  if (tok_.kind == Tok::Ident && !tok_.escaped) {
    if (is_kw("SELECT")) return parse_select();
    if (is_kw("CREATE")) return parse_create();
    if (is_kw("UPDATE")) return parse_update(false);
    if (is_kw("UPSERT")) return parse_update(true);
    if (is_kw("DELETE")) return parse_delete();
    if (is_kw("INSERT")) return parse_insert();
    if (is_kw("RELATE")) return parse_relate();
    if (is_kw("DEFINE")) return parse_define();
    if (is_kw("REMOVE")) return parse_remove();
    // Live queries need a notification channel this embedded engine does not have; refuse them
    // plainly rather than accept a query that would never report anything.
    if ((is_kw("LIVE") && peek().kind == Tok::Ident) || (is_kw("KILL") && peek().kind != Tok::Eq)) {
      // LIVE counts as a keyword when an identifier follows, KILL unless '=' follows. An
      // expression such as live + 1 therefore still reaches the expression fallback at the end.
      fail_at(tok_.pos, "live queries (LIVE SELECT, KILL) are not supported");
    }
    if (eat_kw("LET")) {
      LetStmt let;
      if (!at(Tok::Param)) fail_expected("a parameter name after LET");
      // The name is copied out before advance(), which replaces the current token.
      let.name = std::string(tok_.text);
      advance();
      if (eat(Tok::Colon)) let.type = parse_type();
      expect(Tok::Eq, "'=' after the parameter");
      // The value may itself be a statement, as in LET $r = SELECT * FROM t, and is then held as a
      // subquery.
      let.value = parse_value_or_stmt();
      return let;
    }
    if (eat_kw("FOR")) {
      ForStmt f;
      if (!at(Tok::Param)) fail_expected("a parameter name after FOR");
      f.param = std::string(tok_.text);
      advance();
      expect_kw("IN");
      f.iterable = parse_expr();
      // parse_block wants the '{' to be its current token, so it is checked here but not consumed.
      if (!at(Tok::LBrace)) fail_expected("'{' opening the loop body");
      f.body = parse_block();
      return f;
    }
    if (eat_kw("RETURN")) {
      ReturnStmt r;
      // A bare RETURN is recognised by what may follow a finished statement: ';', '}', ')' or the
      // end of the text. The value then stays unset, where parsing an expression would fail.
      if (!at(Tok::Semi) && !at(Tok::RBrace) && !at(Tok::Eof) && !at(Tok::RParen)) r.value = parse_value_or_stmt();
      return r;
    }
    if (eat_kw("BREAK")) return BreakStmt{};
    if (eat_kw("CONTINUE")) return ContinueStmt{};
    if (eat_kw("THROW")) return ThrowStmt{parse_expr()};
    if (eat_kw("BEGIN")) {
      // The word is optional, so the result of eat_kw is ignored on purpose, here and in the two
      // branches below.
      eat_kw("TRANSACTION");
      return BeginStmt{};
    }
    if (eat_kw("COMMIT")) {
      eat_kw("TRANSACTION");
      return CommitStmt{};
    }
    if (eat_kw("CANCEL")) {
      eat_kw("TRANSACTION");
      return CancelStmt{};
    }
    if (eat_kw("OPTION")) {
      OptionStmt o;
      o.name = ident("an option name");
      // Folded to upper case so that one spelling reaches the syntax tree. The cast is needed
      // because std::toupper is undefined for negative char values.
      for (auto& c : o.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Without '=' the option keeps the value that OptionStmt starts with.
      if (eat(Tok::Eq)) {
        if (eat_kw("true"))
          o.value = true;
        else if (eat_kw("false"))
          o.value = false;
        else
          fail_expected("true or false");
      }
      return o;
    }
    if (eat_kw("USE")) {
      UseStmt u;
      bool any = false;
      // The two parts may come in either order, and a repeated part overwrites the earlier one.
      // The flag makes a USE that names neither fail.
      for (;;) {
        if (eat_kw("NS") || eat_kw("NAMESPACE")) {
          u.ns = ident("a namespace name");
        } else if (eat_kw("DB") || eat_kw("DATABASE")) {
          u.db = ident("a database name");
        } else {
          break;
        }
        any = true;
      }
      if (!any) fail_expected("NS or DB");
      return u;
    }
    if (eat_kw("INFO")) {
      InfoStmt info;
      expect_kw("FOR");
      if (eat_kw("ROOT") || eat_kw("KV"))
        info.level = InfoStmt::Level::Root;
      else if (eat_kw("NS") || eat_kw("NAMESPACE"))
        info.level = InfoStmt::Level::Ns;
      else if (eat_kw("DB") || eat_kw("DATABASE"))
        info.level = InfoStmt::Level::Db;
      else if (eat_kw("TABLE") || eat_kw("TB")) {
        info.level = InfoStmt::Level::Table;
        info.table = ident("a table name");
      } else
        fail_expected("ROOT, NS, DB or TABLE");
      if (eat_kw("STRUCTURE")) info.structure = true;
      return info;
    }
  }
  // `$name = value` is a LET.
  if (at(Tok::Param) && peek().kind == Tok::Eq) {
    LetStmt let;
    let.name = std::string(tok_.text);
    advance();
    advance();
    let.value = parse_value_or_stmt();
    return let;
  }
  return ExprStmt{parse_expr()};
}

// Accepts these clauses in any order, repeated or absent, and checks their syntax. Nothing is
// stored in the statement, so they have no influence on what is built from the tree. The empty
// branch for PARALLEL is complete: eat_kw has already consumed the word.
void Parser::skip_optional_clauses() {
  for (;;) {
    if (eat_kw("TIMEOUT")) {
      if (!at(Tok::Duration)) fail_expected("a duration after TIMEOUT");
      advance();
    } else if (eat_kw("PARALLEL")) {
    } else if (eat_kw("EXPLAIN")) {
      eat_kw("FULL");
    } else {
      return;
    }
  }
}

// Parses one or more targets separated by commas. as_target is applied to each, so the bare names
// in FROM audit, project become tables and not field paths.
std::vector<ExprPtr> Parser::parse_targets() {
  std::vector<ExprPtr> out;
  do {
    out.push_back(as_target(parse_value_or_stmt()));
  } while (eat(Tok::Comma));
  return out;
}

// With value set, exactly one expression is read and '*' gets no special treatment; this is the
// SELECT VALUE form. Otherwise it reads a comma list in which '*' and named fields may be mixed.
// parse_output uses the second form for RETURN.
std::vector<Field> Parser::parse_fields(bool value) {
  std::vector<Field> fields;
  do {
    Field f;
    if (!value && at(Tok::Star)) {
      advance();
      f.all = true;
    } else {
      f.expr = parse_value_or_stmt();
      if (eat_kw("AS")) f.alias = parse_plain_idiom("an alias after AS");
    }
    fields.push_back(std::move(f));
    // Leaves before the comma test, so a second field after SELECT VALUE is not consumed and
    // parse_select then fails on its missing FROM.
    if (value) break;
  } while (eat(Tok::Comma));
  return fields;
}

namespace {

// Whether two idioms name the same plain path (fields, `.*`/`[*]`, `[$]`).
bool same_path(const Idiom& a, const Idiom& b) {
  // A path that starts from an expression or from at_start is not comparable by its parts alone,
  // so it matches nothing, not even an identical one.
  if (a.start || b.start || a.at_start || b.at_start || a.parts.size() != b.parts.size()) return false;
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    const auto& x = a.parts[i];
    const auto& y = b.parts[i];
    // Testing x alone is enough, since the next line requires y to have the same kind. A part of
    // another kind, such as a filter, makes the paths count as different.
    bool plain = x.kind == Part::Kind::Field || x.kind == Part::Kind::All || x.kind == Part::Kind::Last;
    if (!plain || x.kind != y.kind || x.name != y.name) return false;
  }
  return true;
}

std::string path_text(const Idiom& idiom) {
  std::string out;
  for (const auto& p : idiom.parts) {
    switch (p.kind) {
      // The dot goes between parts and not in front of the first: the parts a, [*], b give a[*].b.
      case Part::Kind::Field: out += (out.empty() ? "" : ".") + p.name; break;
      case Part::Kind::All: out += "[*]"; break;
      case Part::Kind::Last: out += "[$]"; break;
      default: out += "[…]"; break;
    }
  }
  // Names are the text's own, not values; still, an error never carries a long stretch of it.
  if (out.size() > 64) out = out.substr(0, 64) + "…";
  return out;
}

}  // namespace

// After FROM, the clauses are taken in whatever order they come until a token fits none of them;
// that token is left for the caller. A repeated WHERE, LIMIT or START replaces the earlier one,
// while SPLIT, GROUP, ORDER and FETCH lists grow. The two SPLIT checks run after the loop because
// GROUP may come before or after SPLIT.
SelectStmt Parser::parse_select() {
  const std::uint32_t start = tok_.pos;
  expect_kw("SELECT");
  SelectStmt s;
  // Runs parallel to s.split: split_at[i] is the offset of s.split[i], kept so that the check
  // after the loop can point its error at the right path. Both must be pushed together.
  std::vector<std::uint32_t> split_at;
  s.value = eat_kw("VALUE");
  s.fields = parse_fields(s.value);
  if (eat_kw("OMIT")) {
    do s.omit.push_back(parse_plain_idiom("a field to omit"));
    while (eat(Tok::Comma));
  }
  expect_kw("FROM");
  s.only = eat_kw("ONLY");
  s.from = parse_targets();
  for (;;) {
    if (eat_kw("WHERE")) {
      s.cond = parse_expr();
    } else if (eat_kw("SPLIT")) {
      eat_kw("ON");
      do {
        split_at.push_back(tok_.pos);
        s.split.push_back(parse_plain_idiom("a field to split on"));
      } while (eat(Tok::Comma));
    } else if (eat_kw("GROUP")) {
      if (eat_kw("ALL")) {
        s.group_all = true;
      } else {
        eat_kw("BY");
        do s.group.push_back(parse_plain_idiom("a field to group by"));
        while (eat(Tok::Comma));
      }
    } else if (eat_kw("ORDER")) {
      eat_kw("BY");
      do {
        OrderItem item;
        // The parenthesis decides: rand() asks for random order, while a plain rand is sorted on
        // as a field of that name.
        if (is_kw("rand") && peek().kind == Tok::LParen) {
          advance();
          advance();
          expect(Tok::RParen, "')'");
          item.random = true;
        } else {
          item.path = parse_plain_idiom("a field to order by");
          // The modifiers are tested in this fixed order, so COLLATE comes before NUMERIC and both
          // before the direction. ASC is consumed but stored nowhere, as it is what desc being
          // unset means.
          if (eat_kw("COLLATE")) item.collate = true;
          if (eat_kw("NUMERIC")) item.numeric = true;
          if (eat_kw("DESC"))
            item.desc = true;
          else
            eat_kw("ASC");
        }
        s.order.push_back(std::move(item));
      } while (eat(Tok::Comma));
    } else if (eat_kw("LIMIT")) {
      eat_kw("BY");
      s.limit = parse_expr();
    } else if (eat_kw("START")) {
      eat_kw("AT");
      s.start = parse_expr();
    } else if (eat_kw("FETCH")) {
      do s.fetch.push_back(parse_plain_idiom("a field to fetch"));
      while (eat(Tok::Comma));
    } else if (is_kw("TIMEOUT") || is_kw("PARALLEL") || is_kw("EXPLAIN")) {
      skip_optional_clauses();
    } else {
      break;
    }
  }
  // A split field has to be part of the output: `*`, a field selected by that path, or an alias.
  for (std::size_t i = 0; i < s.split.size(); ++i) {
    const auto& split = s.split[i];
    // SELECT tags AS t FROM x passes with SPLIT t, through the alias, and with SPLIT tags, through
    // the selected path. SELECT name FROM x SPLIT tags matches neither and fails at tags.
    bool selected = std::any_of(s.fields.begin(), s.fields.end(), [&](const Field& f) {
      if (f.all) return true;
      if (f.alias && same_path(*f.alias, split)) return true;
      const auto* id = f.expr ? std::get_if<Idiom>(&f.expr->node) : nullptr;
      return id != nullptr && same_path(*id, split);
    });
    if (!selected) fail_at(split_at[i], "Missing split idiom `\"" + path_text(split) + "\"` in statement selection");
  }
  // Reported at the SELECT keyword, since the conflict lies between two clauses and not at one
  // token.
  if (!s.split.empty() && (s.group_all || !s.group.empty())) fail_at(start, "SPLIT and GROUP are mutually exclusive");
  return s;
}

// Reads one or more assignments such as a.b = 1, c += 2. It serves both SET and the ON DUPLICATE
// KEY UPDATE part of INSERT, so a change to the operators affects both.
std::vector<Assignment> Parser::parse_assignments() {
  std::vector<Assignment> out;
  do {
    Assignment a;
    a.target = parse_plain_idiom("a field name");
    if (eat(Tok::Eq))
      a.op = AssignOp::Set;
    else if (eat(Tok::PlusEq))
      a.op = AssignOp::Add;
    else if (eat(Tok::MinusEq))
      a.op = AssignOp::Sub;
    else
      fail_expected("'=', '+=' or '-='");
    a.value = parse_value_or_stmt();
    out.push_back(std::move(a));
  } while (eat(Tok::Comma));
  return out;
}

// Takes at most one data clause. If none of the keywords is there, nothing is consumed and data
// keeps its initial kind, which is how CREATE person without a clause gets through.
void Parser::parse_data(Data& data) {
  if (eat_kw("SET")) {
    data.kind = Data::Kind::Set;
    data.set = parse_assignments();
  } else if (eat_kw("UNSET")) {
    data.kind = Data::Kind::Unset;
    do data.unset.push_back(parse_plain_idiom("a field name"));
    while (eat(Tok::Comma));
  } else if (eat_kw("MERGE")) {
    data.kind = Data::Kind::Merge;
    data.value = parse_value_or_stmt();
  } else if (eat_kw("CONTENT")) {
    data.kind = Data::Kind::Content;
    data.value = parse_value_or_stmt();
  } else if (eat_kw("REPLACE")) {
    data.kind = Data::Kind::Replace;
    data.value = parse_value_or_stmt();
  }
}

// Optional: without RETURN it consumes nothing and leaves out as it was. The keywords are tried
// before the field list, so a field called before or diff has to be escaped to be returned by
// name.
void Parser::parse_output(Output& out) {
  if (!eat_kw("RETURN")) return;
  if (eat_kw("NONE"))
    out.kind = Output::Kind::None;
  else if (eat_kw("NULL"))
    out.kind = Output::Kind::Null;
  else if (eat_kw("BEFORE"))
    out.kind = Output::Kind::Before;
  else if (eat_kw("AFTER"))
    out.kind = Output::Kind::After;
  else if (eat_kw("DIFF"))
    out.kind = Output::Kind::Diff;
  else {
    out.kind = Output::Kind::Fields;
    out.fields = parse_fields(false);
  }
}

// The order is fixed: targets, data, RETURN, then the optional clauses. A clause out of place is
// left unread and makes the caller fail.
CreateStmt Parser::parse_create() {
  expect_kw("CREATE");
  CreateStmt c;
  c.only = eat_kw("ONLY");
  c.what = parse_targets();
  parse_data(c.data);
  parse_output(c.output);
  skip_optional_clauses();
  return c;
}

UpdateStmt Parser::parse_update(bool upsert) {
  // Consumed without a check, so the caller must have seen one of the two keywords already, as
  // parse_statement_node has; called elsewhere, this would swallow an unrelated token.
  advance();  // UPDATE / UPSERT
  UpdateStmt u;
  u.upsert = upsert;
  u.only = eat_kw("ONLY");
  u.what = parse_targets();
  parse_data(u.data);
  // The condition is read after the data clause, so UPDATE t SET a = 1 WHERE b is accepted and the
  // reverse order is not.
  if (eat_kw("WHERE")) u.cond = parse_expr();
  parse_output(u.output);
  skip_optional_clauses();
  return u;
}

DeleteStmt Parser::parse_delete() {
  expect_kw("DELETE");
  DeleteStmt d;
  // FROM is optional and comes before ONLY, so DELETE t and DELETE FROM ONLY t:1 both parse.
  eat_kw("FROM");
  d.only = eat_kw("ONLY");
  d.what = parse_targets();
  if (eat_kw("WHERE")) d.cond = parse_expr();
  parse_output(d.output);
  skip_optional_clauses();
  return d;
}

// Builds one of two shapes: columns with rows for the VALUES form, or data for everything else.
// Code that reads an InsertStmt has to tell them apart, because the unused side stays empty.
// Without INTO, into stays null as well.
InsertStmt Parser::parse_insert() {
  expect_kw("INSERT");
  InsertStmt ins;
  ins.relation = eat_kw("RELATION");
  ins.ignore = eat_kw("IGNORE");
  if (eat_kw("INTO")) {
    std::uint32_t pos = tok_.pos;
    // The position is taken before the token is consumed. A parameter leaves the table to be found
    // when the query runs; otherwise a name is required.
    if (at(Tok::Param)) {
      ins.into = make_expr(Param{std::string(tok_.text)}, pos);
      advance();
    } else {
      ins.into = make_expr(Table{ident("a table name after INTO")}, pos);
    }
  }
  if (at(Tok::LParen)) {
    // (a, b) VALUES (…), (…)
    advance();
    do ins.columns.push_back(parse_plain_idiom("a field name"));
    while (eat(Tok::Comma));
    expect(Tok::RParen, "')'");
    expect_kw("VALUES");
    do {
      expect(Tok::LParen, "'(' opening a row of values");
      std::vector<ExprPtr> row;
      // Testing for ')' at the top allows a trailing comma, as in (1, 2,), and lets an empty row
      // through to the size check.
      while (!at(Tok::RParen)) {
        row.push_back(parse_expr());
        if (!eat(Tok::Comma)) break;
      }
      expect(Tok::RParen, "',' or ')'");
      // Guarantees that value k of a row belongs to column k, so later code can walk both
      // together. (a, b) VALUES (1) fails with "a row of 1 values for 2 fields".
      if (row.size() != ins.columns.size())
        fail_at(tok_.pos, fmt::format("a row of {} values for {} fields", row.size(), ins.columns.size()));
      ins.rows.push_back(std::move(row));
    } while (eat(Tok::Comma));
  } else {
    ins.data = parse_value_or_stmt();
  }
  if (eat_kw("ON")) {
    expect_kw("DUPLICATE");
    expect_kw("KEY");
    expect_kw("UPDATE");
    ins.on_duplicate = parse_assignments();
  }
  parse_output(ins.output);
  skip_optional_clauses();
  return ins;
}

// Reads from->kind->to or its mirror image, and stores both the same way round, so the rest of the
// engine sees a single direction.
RelateStmt Parser::parse_relate() {
  expect_kw("RELATE");
  RelateStmt r;
  r.only = eat_kw("ONLY");
  // Graph steps are switched off for the three operands. With them on, the first arrow would be
  // taken as a path leading on from the record, and no arrow would be left for the check below.
  r.from = parse_primary(false);
  if (!at(Tok::ArrowOut) && !at(Tok::ArrowIn)) fail_expected("'->' or '<-'");
  // Remembered before advance() drops the arrow, because the second arrow has to point the same
  // way as the first.
  bool reverse = at(Tok::ArrowIn);
  advance();
  r.kind = as_target(parse_primary(false));
  if (!eat(reverse ? Tok::ArrowIn : Tok::ArrowOut)) fail_expected(reverse ? "'<-'" : "'->'");
  r.to = parse_primary(false);
  // book:2<-wrote<-person:1 becomes from person:1 to book:2, the same as person:1->wrote->book:2.
  if (reverse) std::swap(r.from, r.to);
  r.unique = eat_kw("UNIQUE");
  parse_data(r.data);
  parse_output(r.output);
  skip_optional_clauses();
  return r;
}

// Reads the optional words between the kind and the name. REMOVE knows only IF EXISTS; DEFINE
// knows IF NOT EXISTS and OVERWRITE, so IF EXISTS there fails for want of NOT. It must be called
// before the name is read.
Existence Parser::parse_existence(bool remove) {
  if (remove) {
    if (eat_kw("IF")) {
      expect_kw("EXISTS");
      return Existence::IfExists;
    }
    return Existence::Default;
  }
  if (eat_kw("IF")) {
    expect_kw("NOT");
    expect_kw("EXISTS");
    return Existence::IfNotExists;
  }
  if (eat_kw("OVERWRITE")) return Existence::Overwrite;
  return Existence::Default;
}

// Call it once PERMISSIONS has been consumed. The clause is parsed to check its syntax and to find
// its end, then handed back as source text. DEFINE TABLE stores that text, while fields and
// functions drop it.
void Parser::skip_permissions(std::string& text) {
  // PERMISSIONS NONE | FULL | FOR select, create [WHERE cond | NONE | FULL] …
  std::uint32_t start = tok_.pos;
  if (eat_kw("NONE") || eat_kw("FULL")) {
  } else {
    // Each round reads one FOR group with its list of actions and its rule. The parsed condition
    // is thrown away, as only the position after it is needed, and a comma between groups is
    // optional.
    while (eat_kw("FOR")) {
      do {
        if (!(eat_kw("select") || eat_kw("create") || eat_kw("update") || eat_kw("delete")))
          fail_expected("select, create, update or delete");
      } while (eat(Tok::Comma));
      if (eat_kw("WHERE"))
        (void)parse_expr();
      else if (!(eat_kw("NONE") || eat_kw("FULL")))
        fail_expected("WHERE, NONE or FULL");
      eat(Tok::Comma);
    }
  }
  // The current token starts after any whitespace that follows the clause, which is why the copied
  // text is trimmed at its end.
  std::uint32_t end = tok_.pos;
  text = std::string(text_.substr(start, end - start));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
}

namespace {

// Consumes nothing when there is no COMMENT, so it can stand as a condition in the else-if chains
// of parse_define. The string is taken before advance(), since p.tok() refers to the token that
// advance() replaces.
std::optional<std::string> parse_comment(Parser& p) {
  if (!p.eat_kw("COMMENT")) return std::nullopt;
  if (!p.at(Tok::String)) p.fail_expected("a string after COMMENT");
  std::string s = p.string_of(p.tok());
  p.advance();
  return s;
}

// Reads ON [TABLE] name, the part that ties a field, index or event to its table. The table is
// required; leaving it out is a syntax error.
void on_table(Parser& p, std::string& table) {
  p.expect_kw("ON");
  p.eat_kw("TABLE");
  table = p.ident("a table name");
}

}  // namespace

// One branch for each kind of definition. They share a pattern: existence words, name, ON where it
// applies, then trailing clauses in a loop that ends at the first token it doesn't know. That
// token stays unread, and whoever asked for the statement decides whether it may follow.
Statement::Node Parser::parse_define() {
  expect_kw("DEFINE");
  if (eat_kw("TABLE")) {
    DefineTableStmt t;
    t.existence = parse_existence(false);
    t.name = ident("a table name");
    for (;;) {
      if (eat_kw("DROP")) {
        t.drop = true;
      } else if (eat_kw("SCHEMAFULL") || eat_kw("SCHEMAFUL")) {
        t.schemafull = true;
      } else if (eat_kw("SCHEMALESS")) {
        t.schemafull = false;
      } else if (eat_kw("TYPE")) {
        if (eat_kw("ANY")) {
          t.type = DefineTableStmt::TableType::Any;
        } else if (eat_kw("NORMAL")) {
          t.type = DefineTableStmt::TableType::Normal;
        } else if (eat_kw("RELATION")) {
          t.type = DefineTableStmt::TableType::Relation;
          // FROM a|b TO c yields two source tables and one target. A repeated FROM or TO adds to
          // its list and does not replace it.
          for (;;) {
            if (eat_kw("FROM") || eat_kw("IN")) {
              t.from.push_back(ident("a table name"));
              while (eat(Tok::Pipe)) t.from.push_back(ident("a table name"));
            } else if (eat_kw("TO") || eat_kw("OUT")) {
              t.to.push_back(ident("a table name"));
              while (eat(Tok::Pipe)) t.to.push_back(ident("a table name"));
            } else if (eat_kw("ENFORCED")) {
              t.enforced = true;
            } else {
              break;
            }
          }
        } else {
          fail_expected("ANY, NORMAL or RELATION");
        }
      } else if (eat_kw("PERMISSIONS")) {
        skip_permissions(t.permissions);
      } else if (auto c = parse_comment(*this)) {
        t.comment = std::move(c);
      } else if (eat_kw("CHANGEFEED")) {
        // The change feed clause is checked and then dropped; no field of the statement receives
        // it.
        if (!at(Tok::Duration)) fail_expected("a duration after CHANGEFEED");
        advance();
        // ORIGINAL is demanded only once INCLUDE has been consumed. The comma operator supplies
        // the true that && needs, since expect_kw returns nothing.
        eat_kw("INCLUDE") && (expect_kw("ORIGINAL"), true);
      } else {
        break;
      }
    }
    return t;
  }
  if (eat_kw("FIELD")) {
    DefineFieldStmt f;
    f.existence = parse_existence(false);
    // The name is a path and not a single identifier, so nested fields such as address.city or
    // tags[*] can be defined.
    f.name = parse_plain_idiom("a field name");
    on_table(*this, f.table);
    for (;;) {
      if (eat_kw("FLEXIBLE") || eat_kw("FLEXI") || eat_kw("FLEX")) {
        f.flexible = true;
      } else if (eat_kw("TYPE")) {
        f.type = parse_type();
      } else if (eat_kw("DEFAULT")) {
        // ALWAYS has to be tested before the value, or it would be read as the start of the
        // default expression.
        f.default_always = eat_kw("ALWAYS");
        f.default_value = parse_value_or_stmt();
      } else if (eat_kw("VALUE")) {
        f.value = parse_value_or_stmt();
      } else if (eat_kw("ASSERT")) {
        f.assert_cond = parse_expr();
      } else if (eat_kw("READONLY")) {
        f.readonly = true;
      } else if (eat_kw("PERMISSIONS")) {
        // The text is needed by the signature only; field permissions are not kept.
        std::string ignored;
        skip_permissions(ignored);
      } else if (auto c = parse_comment(*this)) {
        f.comment = std::move(c);
      } else {
        break;
      }
    }
    return f;
  }
  if (eat_kw("INDEX")) {
    DefineIndexStmt ix;
    ix.existence = parse_existence(false);
    ix.name = ident("an index name");
    on_table(*this, ix.table);
    if (!eat_kw("FIELDS") && !eat_kw("COLUMNS")) fail_expected("FIELDS");
    do ix.fields.push_back(parse_plain_idiom("a field name"));
    while (eat(Tok::Comma));
    for (;;) {
      if (eat_kw("UNIQUE"))
        ix.unique = true;
      else if (auto c = parse_comment(*this))
        ix.comment = std::move(c);
      else
        break;
    }
    return ix;
  }
  if (eat_kw("EVENT")) {
    DefineEventStmt ev;
    ev.existence = parse_existence(false);
    ev.name = ident("an event name");
    on_table(*this, ev.table);
    // WHEN is optional and leaves the condition null, whereas THEN needs at least one action.
    // Several actions are separated by commas.
    if (eat_kw("WHEN")) ev.when = parse_expr();
    expect_kw("THEN");
    do ev.then.push_back(parse_value_or_stmt());
    while (eat(Tok::Comma));
    if (auto c = parse_comment(*this)) ev.comment = std::move(c);
    return ev;
  }
  if (eat_kw("FUNCTION")) {
    DefineFunctionStmt fn;
    fn.existence = parse_existence(false);
    // The prefix fn is checked and dropped: fn::math::add is stored as math::add. parse_remove
    // strips it in the same way, so both statements arrive at the same name.
    if (!is_kw("fn")) fail_expected("a function name starting with fn::");
    advance();
    expect(Tok::ColonColon, "'::' after fn");
    fn.name = ident("a function name");
    while (eat(Tok::ColonColon)) fn.name += "::" + ident("a function name");
    expect(Tok::LParen, "'(' opening the parameters");
    // Testing for ')' first allows an empty list and a trailing comma. A type is required for each
    // parameter, while the return type after the list is optional.
    while (!at(Tok::RParen)) {
      if (!at(Tok::Param)) fail_expected("a parameter");
      FunctionParam param;
      param.name = std::string(tok_.text);
      advance();
      expect(Tok::Colon, "':' and a type after the parameter");
      param.type = parse_type();
      fn.params.push_back(std::move(param));
      if (!eat(Tok::Comma)) break;
    }
    expect(Tok::RParen, "',' or ')'");
    if (eat(Tok::ArrowOut)) fn.returns = parse_type();
    if (!at(Tok::LBrace)) fail_expected("'{' opening the function body");
    fn.body = parse_block();
    for (;;) {
      if (auto c = parse_comment(*this)) {
        fn.comment = std::move(c);
      } else if (eat_kw("PERMISSIONS")) {
        std::string ignored;
        skip_permissions(ignored);
      } else {
        break;
      }
    }
    return fn;
  }
  // Has to come before the general failure, which does not return; that is also why no return
  // statement follows it.
  refuse_access_definitions();
  fail_expected("TABLE, FIELD, INDEX, EVENT or FUNCTION after DEFINE");
}

// Only root signs in to this engine: definitions of other users and of ways to sign in are
// refused by name rather than with a bare syntax error.
void Parser::refuse_access_definitions() const {
  // Looks at the current token without consuming it and returns normally when none of the words
  // match, so the callers follow it with a failure of their own.
  for (const char* kw : {"USER", "ACCESS", "SCOPE", "TOKEN"}) {
    if (is_kw(kw)) fail_at(tok_.pos, "users and access methods are not supported (only root signs in)");
  }
}

// Mirrors parse_define in its kinds and adds namespaces and databases. In the branches, IF EXISTS
// is read before the name.
RemoveStmt Parser::parse_remove() {
  expect_kw("REMOVE");
  RemoveStmt r;
  if (eat_kw("TABLE")) {
    r.what = RemoveStmt::What::Table;
    r.if_exists = parse_existence(true) == Existence::IfExists;
    r.name = ident("a table name");
  } else if (eat_kw("FIELD")) {
    r.what = RemoveStmt::What::Field;
    r.if_exists = parse_existence(true) == Existence::IfExists;
    r.field = parse_plain_idiom("a field name");
    on_table(*this, r.table);
  } else if (eat_kw("INDEX") || is_kw("EVENT")) {
    bool event = eat_kw("EVENT");
    r.what = event ? RemoveStmt::What::Event : RemoveStmt::What::Index;
    r.if_exists = parse_existence(true) == Existence::IfExists;
    r.name = ident(event ? "an event name" : "an index name");
    on_table(*this, r.table);
  } else if (eat_kw("FUNCTION")) {
    r.what = RemoveStmt::What::Function;
    r.if_exists = parse_existence(true) == Existence::IfExists;
    if (!is_kw("fn")) fail_expected("a function name starting with fn::");
    advance();
    expect(Tok::ColonColon, "'::' after fn");
    r.name = ident("a function name");
    while (eat(Tok::ColonColon)) r.name += "::" + ident("a function name");
    // The name may be followed by an empty pair of parentheses, so fn::add and fn::add() remove
    // the same function. Parameters are not accepted there.
    if (eat(Tok::LParen)) expect(Tok::RParen, "')'");
  } else if (eat_kw("NAMESPACE") || eat_kw("NS")) {
    r.what = RemoveStmt::What::Namespace;
    r.if_exists = parse_existence(true) == Existence::IfExists;
    r.name = ident("a namespace name");
  } else if (eat_kw("DATABASE") || eat_kw("DB")) {
    r.what = RemoveStmt::What::Database;
    r.if_exists = parse_existence(true) == Existence::IfExists;
    r.name = ident("a database name");
  } else {
    refuse_access_definitions();
    fail_expected("TABLE, FIELD, INDEX, EVENT or FUNCTION after REMOVE");
  }
  return r;
}

// ---- entry points --------------------------------------------------------------------------

Query Parser::parse_query() {
  // Extra semicolons are skipped, so "a;;b;" gives two statements, and an empty text gives a query
  // with none and no error. Between two statements a ';' is required, also after a closing '}';
  // the last one may end with the text.
  Query q;
  for (;;) {
    while (eat(Tok::Semi)) {
    }
    if (at(Tok::Eof)) break;
    q.statements.push_back(parse_statement());
    if (eat(Tok::Semi)) continue;
    if (at(Tok::Eof)) break;
    fail_expected("';' between statements");
  }
  return q;
}

ExprPtr Parser::parse_lone_expression() {
  auto e = parse_value_or_stmt();
  // The whole text has to be used up: "1 2" fails at the 2 instead of yielding 1 and dropping the
  // rest.
  if (!at(Tok::Eof)) fail_expected("the end of the expression");
  return e;
}

Type Parser::parse_lone_type() {
  auto t = parse_type();
  if (!at(Tok::Eof)) fail_expected("the end of the type");
  return t;
}

}  // namespace docdb::detail

namespace docdb {

std::expected<ast::Query, LangError> parse(std::string_view text, ParseLimits limits) {
  try {
    // The parser is built inside the try, so a failure during its setup becomes a LangError too.
    // It works on a view, so text has to stay alive until the call returns, and the offsets in the
    // result refer to that same text.
    detail::Parser p(text, limits);
    return p.parse_query();
  } catch (detail::ParseFailure& f) {
    // Caught by non-const reference so that the error can be moved out instead of copied.
    return std::unexpected(std::move(f.error));
  }
}

std::expected<ast::ExprPtr, LangError> parse_expression(std::string_view text, ParseLimits limits) {
  try {
    detail::Parser p(text, limits);
    return p.parse_lone_expression();
  } catch (detail::ParseFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

std::expected<ast::Type, LangError> parse_type(std::string_view text) {
  try {
    // Takes no limits from the caller, unlike the two functions above; the defaults of ParseLimits
    // apply.
    detail::Parser p(text, ParseLimits{});
    return p.parse_lone_type();
  } catch (detail::ParseFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace docdb
