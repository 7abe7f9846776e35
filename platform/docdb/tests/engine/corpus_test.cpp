// The system's own query texts (the corpus the language layer extracts) run on the engine.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "docdb/client.h"
#include "test_store.h"

namespace {

struct Entry {
  std::string label;
  std::string text;
};

std::vector<Entry> read_corpus(const std::string& name) {
  std::ifstream in(std::string(KELV_SOURCE_DIR) + "/platform/docdb/tests/lang/corpus/" + name);
  std::vector<Entry> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("-- query:", 0) == 0) {
      out.push_back({line.substr(10), {}});
    } else if (!out.empty()) {
      out.back().text += line + "\n";
    }
  }
  return out;
}

// Parameters the texts bind, with sample values of the right kinds.
docdb::Params sample_params() {
  using docdb::Value;
  auto rid = [](const char* t, const char* k) { return Value(docdb::make_record_id(t, k)); };
  return {
      {"long_running_id", rid("long_running", "l1")}, {"job_id", rid("job", "j1")},
      {"cronjob_id", rid("cronjob", "c1")},           {"node_id", Value("node-1")},
      {"request_id", Value("req-1")},                 {"executed", Value("2025-01-01T00:00:00Z")},
      {"finished", Value("2025-01-01T00:00:01Z")},    {"success", Value(true)},
      {"exit_code", Value(0)},                        {"fuel_usage", Value(1)},
      {"memory_usage", Value(1)},                     {"load_duration", Value(1)},
      {"execution_duration", Value(1)},               {"triggered_by", Value::null()},
      {"next_execution", Value("2025-01-01T00:01:00Z")}, {"previous_execution", Value("2025-01-01T00:00:00Z")},
      {"region", Value("eu-west")},                   {"file_hash", Value("hash-1")},
      {"domain", Value("example.com")},               {"app_id", Value("o:p:n:1.0.0:eu-west:pl:1:h:t:w")},
  };
}

std::string run_corpus(const std::string& address, const std::string& file, std::set<std::string>* failed) {
  auto db = docdb::Client::connect(address).value();
  (void)db.use("test", "test");
  std::ostringstream report;
  for (const auto& e : read_corpus(file)) {
    auto r = db.query(e.text, sample_params());
    if (!r) {
      report << e.label << ": request: " << r.error().display() << "\n";
      failed->insert(e.label);
      continue;
    }
    for (std::size_t i = 0; i < r->size(); ++i) {
      if (!r->result(i)) {
        report << e.label << " [" << i << "]: " << r->result(i).error().display() << "\n";
        failed->insert(e.label);
      }
    }
  }
  return report.str();
}

// Texts that fail on their own because they read what an earlier request of the same operation
// left in a LET, need a parameter of another shape, or remove what only an older schema had.
const std::set<std::string> kNeedsContext = {
    "deployment-numbers #5",       // $version_record from the previous request
    "migration-subdomain #81",      // $sha256 from the previous request
    "node-migration-init #220",     // same
    "trigger-fields #241",     // removes a field of the schema before the migration
    "trigger-fields #242", "trigger-fields #243",
    "audit-links #251",     // CONTENT $audit: the caller's record
    "claims #343",    // LIMIT $max_jobs
    "claims #345", "claims #349",
    "claim cron jobs",
    "log store",      // datetimes bound by the caller
    "audit create",
    "migration-trigger-job #147",     // request_id bound as a number by its caller
    "trigger-fields #250",     // UPDATE/DELETE of a record id LET by an earlier request
    "remove-portal #265", "remove-portal #266", "purge #357", "purge #358", "purge #359", "purge #360", "purge #361",
};

// The corpus runs alike on every back end of the storage seam.
class Corpus : public ::testing::TestWithParam<std::string> {};

TEST_P(Corpus, EveryTextRuns) {
  for (const char* file : {"system_texts.surql", "reconstructed.surql"}) {
    docdb::testing::ScratchStore store(GetParam());
    ASSERT_FALSE(store.address().empty());
    std::set<std::string> failed;
    auto report = run_corpus(store.address(), file, &failed);
    for (const auto& label : failed) {
      EXPECT_TRUE(kNeedsContext.contains(label)) << file << ": " << label << "\n" << report;
    }
  }
}

// The schema texts of the migrations run on an empty database; running them again changes
// nothing and reports no error.
TEST_P(Corpus, MigrationDefinitionsAreIdempotent) {
  docdb::testing::ScratchStore store(GetParam());
  ASSERT_FALSE(store.address().empty());
  auto db = docdb::Client::connect(store.address()).value();
  (void)db.use("test", "test");
  std::vector<Entry> ddl;
  for (const auto& e : read_corpus("system_texts.surql")) {
    if (e.label.starts_with("storage-move")) continue;  // the dump sanitiser's patterns, not statements to run
    if (e.text.starts_with("DEFINE") || e.text.starts_with("REMOVE")) ddl.push_back(e);
  }
  ASSERT_GT(ddl.size(), 100u);
  std::string first;
  for (int round = 0; round < 2; ++round) {
    for (const auto& e : ddl) {
      auto r = db.query(e.text);
      ASSERT_TRUE(r.has_value()) << e.label << ": " << r.error().display();
      auto c = r->check();
      // These remove fields that the initial schema (not part of the corpus) defines; on an
      // empty database the first round has nothing to remove.
      if (round == 0 && e.label.starts_with("trigger-fields #24")) continue;
      EXPECT_TRUE(c.has_value()) << "round " << round << " " << e.label << ": " << (c ? "" : c.error().display());
    }
    if (round == 0) {
      first = db.export_text();
    } else {
      EXPECT_EQ(db.export_text(), first);
    }
  }
  EXPECT_NE(first.find("DEFINE TABLE _migration"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, Corpus, ::testing::ValuesIn(docdb::testing::backends()),
                         docdb::testing::backend_name);

}  // namespace
