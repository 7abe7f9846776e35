#include "docdb/parser.h"

#include <gtest/gtest.h>

#include "corpus_util.h"

namespace docdb {
namespace {

TEST(ParserCorpus, EveryTextOfTheSystemParses) {
  for (const char* file : {"spec_texts.surql", "reconstructed.surql"}) {
    auto entries = testing::read_corpus(testing::corpus_dir() + file);
    ASSERT_FALSE(entries.empty()) << file;
    int failures = 0;
    for (const auto& e : entries) {
      auto q = parse(e.text);
      if (!q) {
        ++failures;
        ADD_FAILURE() << file << ":" << e.label << ": " << q.error().display() << "\n" << e.text;
      } else {
        EXPECT_FALSE(q->statements.empty()) << e.label;
      }
    }
    EXPECT_EQ(failures, 0) << file;
  }
}

}  // namespace
}  // namespace docdb
