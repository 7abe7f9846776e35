// Reads the query corpus: entries introduced by a line "-- query: <label>", running to the next
// such line. The texts are the system's own statements with sample values in place of their
// template slots.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace docdb::testing {

struct CorpusEntry {
  std::string label;
  std::string text;
};

inline std::vector<CorpusEntry> read_corpus(const std::string& path) {
  std::ifstream in(path);
  std::vector<CorpusEntry> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("-- query:", 0) == 0) {
      out.push_back({line.substr(9), {}});
    } else if (!out.empty()) {
      out.back().text += line;
      out.back().text += '\n';
    }
  }
  return out;
}

inline std::string corpus_dir() {
  return std::string(KELV_SOURCE_DIR) + "/platform/docdb/tests/lang/corpus/";
}

}  // namespace docdb::testing
