#include "exec/plan.h"

#include "encoding/keys.h"

namespace docdb::engine {

std::expected<Plan, LangError> plan_where(Run& run, const std::string& table, const ast::Expr* cond, Env& env) {
  Plan plan;
  auto eqs = equalities(cond);
  const auto& sw = planner_switches();
  // 1. record ids
  if (sw.record_ids) {
    for (const auto& e : eqs) {
      if (e.field != "id") continue;
      auto v = evaluate(*e.value, env);
      if (!v) return std::unexpected(v.error());
      plan.kind = Plan::Kind::Ids;
      if (const auto* id = v->as_record(); id && id->table == table) plan.ids.push_back(*id);
      return plan;
    }
  }
  const TableInfo* info = run.catalog().table(table);
  if (info == nullptr) return plan;
  // 2. index equality: the index whose leading fields are covered by the most equalities.
  if (sw.index_equality && !eqs.empty()) {
    const Definition* best = nullptr;
    std::vector<const ast::Expr*> best_values;
    bool best_full = false;
    for (const auto& [name, def] : info->indexes) {
      const auto& ix = def->as<ast::DefineIndexStmt>();
      std::vector<const ast::Expr*> values;
      for (const auto& f : ix.fields) {
        std::string fname = path_name(f.parts);
        const ast::Expr* found = nullptr;
        for (const auto& e : eqs) {
          if (e.field == fname) found = e.value;
        }
        if (found == nullptr) break;
        values.push_back(found);
      }
      if (values.empty()) continue;
      bool full = values.size() == ix.fields.size();
      if (best == nullptr || (full && !best_full) || (full == best_full && values.size() > best_values.size())) {
        best = def.get();
        best_values = values;
        best_full = full;
      }
    }
    if (best != nullptr) {
      std::vector<Value> vals;
      for (const auto* e : best_values) {
        auto v = evaluate(*e, env);
        if (!v) return std::unexpected(v.error());
        vals.push_back(std::move(*v));
      }
      auto ids = run.index_lookup(*info, *best, vals);
      if (!ids) return std::unexpected(ids.error());
      plan.kind = Plan::Kind::Ids;
      plan.ids = std::move(*ids);
      return plan;
    }
  }
  // 3. edges by their ends
  if (sw.edges && info->relation()) {
    for (const auto& e : eqs) {
      if (e.field != "in" && e.field != "out") continue;
      auto v = evaluate(*e.value, env);
      if (!v) return std::unexpected(v.error());
      plan.kind = Plan::Kind::Ids;
      if (const auto* id = v->as_record()) {
        std::string t = table;
        auto edges = run.graph(*id, e.field == "in" ? ast::GraphDir::Out : ast::GraphDir::In, std::span<const std::string>(&t, 1));
        if (!edges) return std::unexpected(edges.error());
        plan.ids = std::move(*edges);
      }
      return plan;
    }
  }
  return plan;
}

std::expected<Plan, LangError> plan_table(Run& run, const std::string& table, const ast::SelectStmt& s, Env& env,
                                          std::int64_t limit) {
  auto plan = plan_where(run, table, s.cond.get(), env);
  if (!plan || plan->kind != Plan::Kind::Scan) return plan;
  // 4. ORDER BY one indexed field with a LIMIT, when the output keeps that field.
  if (!planner_switches().index_order || s.order.size() != 1 || limit < 0 || s.group_all || !s.group.empty() || s.value) {
    return plan;
  }
  const auto& o = s.order[0];
  if (o.random || o.collate || o.numeric) return plan;
  std::string field = path_name(o.path.parts);
  bool kept = false;
  for (const auto& f : s.fields) {
    if (f.all) kept = true;
    if (!f.alias && f.expr) {
      if (const auto* p = field_path(*f.expr); p && path_name(p->parts) == field) kept = true;
    }
  }
  if (!kept) return plan;
  const TableInfo* info = run.catalog().table(table);
  if (info == nullptr) return plan;
  for (const auto& [name, def] : info->indexes) {
    const auto& ix = def->as<ast::DefineIndexStmt>();
    if (ix.fields.empty() || path_name(ix.fields[0].parts) != field) continue;
    plan->kind = Plan::Kind::IndexOrder;
    plan->table = info;
    plan->index = def.get();
    plan->reverse = o.desc;
    return plan;
  }
  return plan;
}

}  // namespace docdb::engine
