// Text patches of RETURN DIFF: applying a patch to the old text must give the new one, for any
// pair of texts (the exact form is checked against the reference engine in differential_test).
#include "exec/text_patch.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Applies a patch text to ASCII `text`; each hunk must find its old text where it says.
std::string apply_patch(std::string text, const std::string& patch) {
  std::istringstream in(patch);
  std::string line;
  std::size_t pos = 0;
  std::string old_part, new_part;
  auto flush = [&] {
    EXPECT_EQ(text.substr(pos, old_part.size()), old_part) << patch;
    text = text.substr(0, pos) + new_part + text.substr(std::min(text.size(), pos + old_part.size()));
    old_part.clear();
    new_part.clear();
  };
  bool open = false;
  while (std::getline(in, line)) {
    if (line.starts_with("@@ -")) {
      if (open) flush();
      open = true;
      std::size_t comma = line.find(',', 4), space = line.find(' ', 4);
      std::size_t start = std::stoul(line.substr(4, std::min(comma, space) - 4));
      bool empty = comma < space && line.substr(comma + 1, space - comma - 1) == "0";
      pos = empty ? start : start - 1;
      continue;
    }
    EXPECT_FALSE(line.empty()) << patch;
    if (line.empty()) continue;
    std::string body = unescape(line.substr(1));
    if (line[0] != '+') old_part += body;
    if (line[0] != '-') new_part += body;
  }
  if (open) flush();
  return text;
}

TEST(TextPatch, KnownForms) {
  EXPECT_EQ(docdb::engine::text_patch("hello world", "hello there world"), "@@ -1,11 +1,17 @@\n hello \n+there \n world\n");
  EXPECT_EQ(docdb::engine::text_patch("changed text", "changed words"), "@@ -5,8 +5,9 @@\n ged \n-text\n+words\n");
  EXPECT_EQ(docdb::engine::text_patch("", "x"), "@@ -0,0 +1,1 @@\n+x\n");
  EXPECT_EQ(docdb::engine::text_patch("same", "same"), "");
  EXPECT_EQ(docdb::engine::text_patch("a\nb", "a\nc%"), "@@ -1,3 +1,4 @@\n a%0A\n-b\n+c%25\n");
}

TEST(TextPatch, ApplyingThePatchGivesTheNewText) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab c\nd%";
  auto random_text = [&](std::size_t max) {
    std::string s(rng() % (max + 1), ' ');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string a = random_text(i % 7 == 0 ? 200 : 40);
    std::string b = a;
    // Mostly small edits of a, sometimes an unrelated text.
    if (i % 5 == 0) {
      b = random_text(60);
    } else {
      for (int e = 0, n = 1 + static_cast<int>(rng() % 4); e < n; ++e) {
        std::size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
        if (rng() % 2 == 0 && at < b.size()) {
          b.erase(at, 1 + rng() % 5);
        } else {
          b.insert(at, random_text(6));
        }
      }
    }
    EXPECT_EQ(apply_patch(a, docdb::engine::text_patch(a, b)), b) << "a=" << a << "\nb=" << b;
    if (HasFailure()) break;
  }
}

// Long texts get a patch of their common prefix and suffix around one replacement, quickly,
// whatever their content (the full diff can take quadratic time on crafted input).
TEST(TextPatch, LongTextsArePatchedWithoutTheFullDiff) {
  std::string a(300000, 'a'), b = a;
  a[1000] = 'b';
  b[250000] = 'c';
  b += "tail";
  EXPECT_EQ(apply_patch(a, docdb::engine::text_patch(a, b)), b);
  EXPECT_EQ(apply_patch(b, docdb::engine::text_patch(b, std::string(50000, 'a'))), std::string(50000, 'a'));
}

}  // namespace
