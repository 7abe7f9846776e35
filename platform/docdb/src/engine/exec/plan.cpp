#include "exec/plan.h"

#include <algorithm>
#include <map>
#include <optional>

#include "encoding/keys.h"
#include "exec/index.h"

namespace docdb::engine {

namespace {

constexpr std::size_t kMaxLookups = 4096;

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
  using Kind = IndexTerm::Kind;
  Plan plan;
  const auto& sw = planner_switches();
  auto terms = index_terms(cond);
  // Each term's value is evaluated once, when a rule first needs it (a WHERE has few terms).
  std::vector<std::optional<Value>> evaluated(terms.size());
  auto value_of = [&](const ast::Expr* e) -> std::expected<const Value*, LangError> {
    std::size_t i = 0;
    while (i < terms.size() && terms[i].value != e) ++i;
    if (i < terms.size() && evaluated[i]) return &*evaluated[i];
    auto v = evaluate(*e, env);
    if (!v) return std::unexpected(v.error());
    if (i == terms.size()) return std::unexpected(fail("internal: a term outside the condition"));
    evaluated[i] = std::move(*v);
    return &*evaluated[i];
  };
  // 1. record ids: `id = x`, else `id IN [x, …]`
  if (sw.record_ids) {
    for (Kind kind : {Kind::Equal, Kind::Inside}) {
      for (const auto& t : terms) {
        if (t.field != "id" || t.kind != kind) continue;
        auto v = value_of(t.value);
        if (!v) return std::unexpected(v.error());
        const Value& value = **v;
        if (kind == Kind::Equal) {
          plan.kind = Plan::Kind::Ids;
          if (const auto* id = value.as_record(); id && id->table == table) plan.ids.push_back(*id);
          return plan;
        }
        // Only a list tests membership; `IN` a string or object means something else.
        const auto* list = value.as_array();
        if (list == nullptr) continue;
        // Each record once, in key order (as a scan gives them).
        plan.kind = Plan::Kind::Ids;
        for (const auto& e : *list) {
          if (const auto* id = e.as_record(); id && id->table == table) plan.ids.push_back(*id);
        }
        std::sort(plan.ids.begin(), plan.ids.end(), [](const RecordId& a, const RecordId& b) { return compare(a.key, b.key) < 0; });
        plan.ids.erase(std::unique(plan.ids.begin(), plan.ids.end()), plan.ids.end());
        return plan;
      }
    }
  }
  const TableInfo* info = run.catalog().table(table);
  if (info == nullptr) return plan;
  // 2. index lookup: the index whose leading fields are covered by the most terms, each field
  // probed for one value or, for `IN [a, b]`, for each of a list's.
  if (sw.index_equality) {
    // Which fields can only hold lists: there `f CONTAINS x` holds exactly when an element equals
    // x, which the index answers (on a string it tests a substring, on an object its values).
    auto lists_only = [&](const std::string& field) {
      auto it = info->fields.find(field);
      if (it == info->fields.end()) return false;
      const auto& type = it->second->as<ast::DefineFieldStmt>().type;
      return type && holds_only_lists(*type);
    };
    // What a term probes: nullopt when the index cannot answer it exactly.
    auto probes_of = [&](const IndexTerm& t) -> std::expected<std::optional<std::vector<Value>>, LangError> {
      auto v = value_of(t.value);
      if (!v) return std::unexpected(v.error());
      std::vector<Value> out;
      auto add = [&](const Value& probe) {
        if (!probe_is_exact(probe)) return false;
        out.push_back(probe);
        return true;
      };
      switch (t.kind) {
        // An equality with an array finds its records through the entries of its first element.
        case Kind::Equal:
          if (!add(equality_probe(**v))) return std::nullopt;
          break;
        case Kind::Contains:
          if (!lists_only(t.field) || !add(**v)) return std::nullopt;
          break;
        case Kind::Inside: {
          const auto* list = (*v)->as_array();
          if (list == nullptr) return std::nullopt;
          for (const auto& e : *list) {
            if (!add(equality_probe(e))) return std::nullopt;
          }
          break;
        }
      }
      return out;
    };
    const Definition* best = nullptr;
    std::vector<std::vector<Value>> best_probes;
    bool best_full = false;
    for (const auto& [name, def] : info->indexes) {
      const auto& ix = def->as<ast::DefineIndexStmt>();
      std::vector<std::vector<Value>> probes;
      std::size_t lookups = 1;
      for (const auto& f : ix.fields) {
        std::string fname = path_name(f.parts);
        // The narrowest term the index answers: an equality, else IN, else CONTAINS.
        std::optional<std::vector<Value>> found;
        for (Kind kind : {Kind::Equal, Kind::Inside, Kind::Contains}) {
          for (const auto& t : terms) {
            if (t.field != fname || t.kind != kind) continue;
            auto p = probes_of(t);
            if (!p) return std::unexpected(p.error());
            if (*p) {
              found = std::move(*p);
              break;
            }
          }
          if (found) break;
        }
        // Every combination is a lookup of its own; past a few thousand a scan is as good.
        if (!found || lookups * std::max<std::size_t>(found->size(), 1) > kMaxLookups) break;
        lookups *= std::max<std::size_t>(found->size(), 1);
        probes.push_back(std::move(*found));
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
    for (const auto& e : equalities(cond)) {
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
