// The planner: the access path of a table source.
#pragma once

#include <vector>

#include "exec/run.h"

namespace docdb::engine {

// Each rule can be switched off (tests compare results with and without it).
struct PlannerSwitches {
  bool record_ids = true;
  bool index_equality = true;
  bool edges = true;
  bool index_order = true;
};
PlannerSwitches& planner_switches();

struct Plan {
  enum class Kind { Scan, Ids, IndexOrder };
  Kind kind = Kind::Scan;
  std::vector<RecordId> ids;         // Ids
  const TableInfo* table = nullptr;  // IndexOrder
  const Definition* index = nullptr;
  bool reverse = false;
};

// `field = constant` terms of a WHERE conjunction.
struct Equality {
  std::string field;
  const ast::Expr* value;
};
std::vector<Equality> equalities(const ast::Expr* cond);
// The terms of a WHERE conjunction an index can answer: `field = constant`,
// `field CONTAINS constant` and `field IN constant`.
struct IndexTerm {
  enum class Kind { Equal, Contains, Inside };
  std::string field;
  const ast::Expr* value;
  Kind kind;
};
std::vector<IndexTerm> index_terms(const ast::Expr* cond);
bool is_constant(const ast::Expr& e);
const ast::Idiom* field_path(const ast::Expr& e);
// Where a projection `expr [AS alias]` writes its value in the output object.
std::vector<ast::Part> output_path(const ast::Field& f);

std::expected<Plan, LangError> plan_table(Run& run, const std::string& table, const ast::SelectStmt& s, Env& env,
                                          std::int64_t limit);
// The same for the WHERE of UPDATE/DELETE (no ordering).
std::expected<Plan, LangError> plan_where(Run& run, const std::string& table, const ast::Expr* cond, Env& env);

}  // namespace docdb::engine
