#include "exec/plan.h"

#include <map>

#include "encoding/keys.h"
#include "exec/index.h"

namespace docdb::engine {

namespace {

// Whether every value of `type` is an array or set (or NONE/NULL).
bool holds_only_lists(const ast::Type& type) {
  using B = ast::Type::Base;
  switch (type.base) {
    case B::Array:
    case B::Set:
    case B::None:
    case B::Null: return true;
    case B::Option: return !type.inner.empty() && holds_only_lists(type.inner[0]);
    case B::Either:
      return !type.inner.empty() &&
             std::all_of(type.inner.begin(), type.inner.end(), [](const ast::Type& t) { return holds_only_lists(t); });
    default: return false;
  }
}

}  // namespace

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
  // 2. index lookup: the index whose leading fields are covered by the most terms.
  if (sw.index_equality) {
    auto terms = index_terms(cond);
    // Which fields can only hold lists: there `f CONTAINS x` holds exactly when an element equals
    // x, which the index answers (on a string it tests a substring, on an object its values).
    auto lists_only = [&](const std::string& field) {
      auto it = info->fields.find(field);
      if (it == info->fields.end()) return false;
      const auto& type = it->second->as<ast::DefineFieldStmt>().type;
      return type && holds_only_lists(*type);
    };
    std::map<const ast::Expr*, Value> evaluated;
    auto value_of = [&](const ast::Expr* e) -> std::expected<const Value*, LangError> {
      if (auto it = evaluated.find(e); it != evaluated.end()) return &it->second;
      auto v = evaluate(*e, env);
      if (!v) return std::unexpected(v.error());
      return &evaluated.emplace(e, std::move(*v)).first->second;
    };
    const Definition* best = nullptr;
    std::vector<Value> best_probes;
    bool best_full = false;
    for (const auto& [name, def] : info->indexes) {
      const auto& ix = def->as<ast::DefineIndexStmt>();
      std::vector<Value> probes;
      for (const auto& f : ix.fields) {
        std::string fname = path_name(f.parts);
        const IndexTerm* found = nullptr;
        for (const auto& t : terms) {
          if (t.field != fname || (t.contains && !lists_only(fname))) continue;
          if (found == nullptr || (found->contains && !t.contains)) found = &t;
        }
        if (found == nullptr) break;
        auto v = value_of(found->value);
        if (!v) return std::unexpected(v.error());
        // An equality with an array finds its records through the entries of its first element.
        const Value& probe = found->contains ? **v : equality_probe(**v);
        if (!probe_is_exact(probe)) break;
        probes.push_back(probe);
      }
      if (probes.empty()) continue;
      bool full = probes.size() == ix.fields.size();
      if (best == nullptr || (full && !best_full) || (full == best_full && probes.size() > best_probes.size())) {
        best = def.get();
        best_probes = std::move(probes);
        best_full = full;
      }
    }
    if (best != nullptr) {
      auto ids = run.index_lookup(*info, *best, best_probes);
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
    auto exact = run.index_order_exact(*info, *def);
    if (!exact) return std::unexpected(exact.error());
    if (!*exact) continue;
    plan->kind = Plan::Kind::IndexOrder;
    plan->table = info;
    plan->index = def.get();
    plan->reverse = o.desc;
    return plan;
  }
  return plan;
}

}  // namespace docdb::engine
