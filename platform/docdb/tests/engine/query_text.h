// Runs a query text in a test and gives its results as text, so expectations read as JSON.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "docdb/client.h"

namespace docdb_test {

// Every statement's result as JSON text (a statement's error as "ERR: <text>"); a request error
// fails the test and gives no results.
inline std::vector<std::string> run(docdb::Client& db, std::string_view text, const docdb::Params& params = {}) {
  auto r = db.query(text, params);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
  std::vector<std::string> out;
  if (!r) return out;
  for (std::size_t i = 0; i < r->size(); ++i) {
    const auto& x = r->result(i);
    out.push_back(x ? x->to_json().dump() : "ERR: " + x.error().display());
  }
  return out;
}

// The last statement's result, as `run` gives it ("<none>" when there is none).
inline std::string one(docdb::Client& db, std::string_view text, const docdb::Params& params = {}) {
  auto all = run(db, text, params);
  return all.empty() ? "<none>" : all.back();
}

}  // namespace docdb_test
