// Text patches for RETURN DIFF: the language reports a changed string as a patch in the
// line-oriented text form of the widely used diff-match-patch algorithm ("@@ -5,8 +5,9 @@\n ged
// \n-text\n+words\n"), so the steps below follow that algorithm closely: a character diff
// (common prefix and suffix trimmed, a half-match split, then the middle snake of Myers' bisection),
// cleaned up for readability (semantic) and compactness (efficiency), cut into patches with four
// characters of context, made wider until the context is unique. Text is handled as code points.
#include "exec/text_patch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

namespace docdb::engine {
namespace {

using Text = std::u32string;
enum class Op { Delete, Equal, Insert };
// A diff is a list of these in text order: the Equal and Delete texts joined give the old text,
// the Equal and Insert texts joined give the new one. The cleanup steps below may regroup edits
// but must keep both sums.
struct Edit {
  Op op;
  Text text;
};
using Edits = std::vector<Edit>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMargin = 4;    // context characters around a patch
constexpr std::size_t kMaxBits = 32;  // the widest context pattern
constexpr std::size_t kEditCost = 4;  // what an edit costs against an equality, for compaction
// Past this many characters in all, only the common prefix and suffix are found and the middle is
// replaced whole: some steps of the full diff search for substrings and can take quadratic time,
// and a request must not be able to stall the engine with two long strings.
constexpr std::size_t kMaxDiffed = 10000;

// Offsets and lengths in a patch therefore count code points: "é" is two bytes in the input but
// one position here.
Text decode(std::string_view s) {
  Text out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6 (two bytes), 0xE2 >>
    // 4 is 14 (three), 0xF0 >> 3 is 30 (four). A byte that fits none of these, such as a lone
    // 0x80, is taken as one code point of its own value.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the string falls back to a single byte, which keeps the
    // read of s[i + k] below inside the string.
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits: 0xC3 0xA9 starts with 3, and (3 << 6) | 0x29 gives
    // 0xE9.
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The reverse of decode for well-formed input: 0xE9 is below 0x800 and gives 0xC0 | 3 and 0x80 |
// 0x29, so 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// URI-style escaping as the patch text uses it: unreserved and reserved URI characters stay,
// a space stays, everything else is %XX of its UTF-8 bytes.
void append_escaped(std::string& out, const Text& t) {
  // The percent sign is left out on purpose of the format: a literal one becomes %25 and cannot be
  // mistaken for an escape. A newline becomes %0A, so an edit never spans more than one line of
  // the patch.
  static constexpr std::string_view kKeep = ";,/?:@&=+$-_.!~*'()# ";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char32_t c : t) {
    // The test for c < 0x80 has to come before the cast to char: U+0120 would otherwise be
    // narrowed to 0x20 and kept as a space.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c < 0x80 && kKeep.find(static_cast<char>(c)) != std::string_view::npos);
    if (keep) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

std::size_t common_prefix(const Text& a, const Text& b) {
  std::size_t n = std::min(a.size(), b.size()), i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::size_t common_suffix(const Text& a, const Text& b) {
  // The shorter length bounds the count, so the indexes counted back from the ends cannot wrap
  // below zero.
  std::size_t n = std::min(a.size(), b.size()), i = 0;
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

// The length of the longest suffix of `a` that is a prefix of `b`.
std::size_t common_overlap(Text a, Text b) {
  if (a.empty() || b.empty()) return 0;
  // An overlap cannot be longer than the shorter text, so only the tail of `a` and the head of `b`
  // matter. From here on both have length n.
  if (a.size() > b.size()) a = a.substr(a.size() - b.size());
  if (b.size() > a.size()) b = b.substr(0, a.size());
  std::size_t n = a.size();
  // Equal texts must leave here. In the loop a full match would push length to n + 1 and n -
  // length would wrap around.
  if (a == b) return n;
  std::size_t best = 0, length = 1;
  // With a = "abcd" and b = "cdxx": "d" is found at 1, so length becomes 2; "cd" equals the head
  // of b, so best is 2 and length 3; "bcd" is not found and 2 is returned.
  for (;;) {
    Text pattern = a.substr(n - length);
    auto found = b.find(pattern);
    if (found == Text::npos) return best;
    // If the last `length` characters of `a` first occur at `found` in `b`, a longer overlap has
    // to reach at least that far, so the lengths in between can be skipped.
    length += found;
    if (found == 0 || a.substr(n - length) == b.substr(0, length)) {
      best = length;
      ++length;
    }
  }
}

// Declared early because the diff is mutually recursive: diff_main trims and calls compute, which
// splits the texts by half_match or bisect and calls diff_main on the parts. The same deadline is
// handed down, so the whole recursion shares one time limit.
Edits diff_main(Text a, Text b, Clock::time_point deadline);
void cleanup_merge(Edits& d);

// Cuts both texts at a point on a shortest edit path and diffs the two sides separately. Edits of
// one kind may meet at the seam; the cleanup_merge at the end of the calling diff_main joins them.
Edits bisect_split(const Text& a, const Text& b, std::size_t x, std::size_t y, Clock::time_point deadline) {
  Edits d = diff_main(a.substr(0, x), b.substr(0, y), deadline);
  Edits rest = diff_main(a.substr(x), b.substr(y), deadline);
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

// Myers' middle snake, searched from both ends at once.
Edits bisect(const Text& a, const Text& b, Clock::time_point deadline) {
  const auto n1 = static_cast<std::ptrdiff_t>(a.size());
  const auto n2 = static_cast<std::ptrdiff_t>(b.size());
  // Each search covers at most half of the worst-case path: texts of 5 and 4 characters give 5
  // rounds.
  const std::ptrdiff_t max_d = (n1 + n2 + 1) / 2;
  const std::ptrdiff_t offset = max_d;
  const std::ptrdiff_t length = 2 * max_d;
  // v1[offset + k] is the furthest x reached from the front on diagonal k = x - y, and v2 holds
  // the same counted from the back. -1 marks a diagonal not reached yet.
  std::vector<std::ptrdiff_t> v1(static_cast<std::size_t>(length), -1), v2(static_cast<std::size_t>(length), -1);
  // Round 0 reads diagonal 1, so this seed makes it start at x = 0, y = 0. The index fits because
  // compute passes on only texts of two or more characters, which makes max_d at least 2.
  v1[static_cast<std::size_t>(offset + 1)] = 0;
  v2[static_cast<std::size_t>(offset + 1)] = 0;
  const std::ptrdiff_t delta = n1 - n2;
  // With an odd length difference the two paths first meet in a forward step, with an even one in
  // a backward step, so just one of the loops below has to test for a meeting.
  const bool front = delta % 2 != 0;
  // These narrow the range of diagonals once a path has run off the right or bottom edge, so that
  // later rounds skip them.
  std::ptrdiff_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  auto at = [](std::vector<std::ptrdiff_t>& v, std::ptrdiff_t i) -> std::ptrdiff_t& { return v[static_cast<std::size_t>(i)]; };
  for (std::ptrdiff_t d = 0; d < max_d; ++d) {
    // When time is up the search is given up and this stretch is replaced whole by the final
    // return. The diff is longer then, but still correct.
    if (Clock::now() > deadline) break;
    // After d edits only diagonals of the same parity as d can be reached, hence the step of 2.
    for (std::ptrdiff_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
      std::ptrdiff_t k1o = offset + k1;
      // Extends the neighbouring path that got further: coming from k + 1 is an insertion and
      // keeps x, coming from k - 1 is a deletion and adds one to x.
      std::ptrdiff_t x1 = (k1 == -d || (k1 != d && at(v1, k1o - 1) < at(v1, k1o + 1))) ? at(v1, k1o + 1) : at(v1, k1o - 1) + 1;
      std::ptrdiff_t y1 = x1 - k1;
      while (x1 < n1 && y1 < n2 && a[static_cast<std::size_t>(x1)] == b[static_cast<std::size_t>(y1)]) {
        ++x1;
        ++y1;
      }
      at(v1, k1o) = x1;
      if (x1 > n1) {
        k1end += 2;
      } else if (y1 > n2) {
        k1start += 2;
      } else if (front) {
        // The same diagonal in the numbering of the backward search: with lengths 5 and 4 delta is
        // 1, so k1 = 1 corresponds to k2 = 0.
        std::ptrdiff_t k2o = offset + delta - k1;
        if (k2o >= 0 && k2o < length && at(v2, k2o) != -1) {
          // The backward search counts x from the end, so it is turned into a front position
          // before comparing. The paths have met once x1 reaches or passes it.
          std::ptrdiff_t x2 = n1 - at(v2, k2o);
          if (x1 >= x2) return bisect_split(a, b, static_cast<std::size_t>(x1), static_cast<std::size_t>(y1), deadline);
        }
      }
    }
    for (std::ptrdiff_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
      std::ptrdiff_t k2o = offset + k2;
      std::ptrdiff_t x2 = (k2 == -d || (k2 != d && at(v2, k2o - 1) < at(v2, k2o + 1))) ? at(v2, k2o + 1) : at(v2, k2o - 1) + 1;
      std::ptrdiff_t y2 = x2 - k2;
      while (x2 < n1 && y2 < n2 &&
             a[static_cast<std::size_t>(n1 - x2 - 1)] == b[static_cast<std::size_t>(n2 - y2 - 1)]) {
        ++x2;
        ++y2;
      }
      at(v2, k2o) = x2;
      if (x2 > n1) {
        k2end += 2;
      } else if (y2 > n2) {
        k2start += 2;
      } else if (!front) {
        std::ptrdiff_t k1o = offset + delta - k2;
        if (k1o >= 0 && k1o < length && at(v1, k1o) != -1) {
          std::ptrdiff_t x1 = at(v1, k1o);
          // This is x1 - k1, since k1o - offset is k1. The split needs both coordinates as counted
          // from the front.
          std::ptrdiff_t y1 = offset + x1 - k1o;
          if (x1 >= n1 - x2) return bisect_split(a, b, static_cast<std::size_t>(x1), static_cast<std::size_t>(y1), deadline);
        }
      }
    }
  }
  return {{Op::Delete, a}, {Op::Insert, b}};
}

// For the longer text long_a + common + long_b gives it back, for the shorter one short_a + common
// + short_b.
struct HalfMatch {
  Text long_a, long_b, short_a, short_b, common;
};

// Takes a quarter of the longer text at `i` as a seed, looks up each place where it occurs in the
// shorter text and grows the match in both directions, keeping the longest.
std::optional<HalfMatch> half_match_at(const Text& lng, const Text& shrt, std::size_t i) {
  Text seed = lng.substr(i, lng.size() / 4);
  std::optional<HalfMatch> best;
  std::size_t best_len = 0;
  for (auto j = shrt.find(seed); j != Text::npos; j = shrt.find(seed, j + 1)) {
    std::size_t pre = common_prefix(lng.substr(i), shrt.substr(j));
    std::size_t suf = common_suffix(lng.substr(0, i), shrt.substr(0, j));
    if (best_len < pre + suf) {
      best_len = pre + suf;
      best = HalfMatch{lng.substr(0, i - suf), lng.substr(i + pre), shrt.substr(0, j - suf), shrt.substr(j + pre),
                       shrt.substr(j - suf, suf + pre)};
    }
  }
  // The match counts only from half the longer text upwards: for 8 characters the common part
  // needs at least 4.
  if (best && best->common.size() * 2 >= lng.size()) return best;
  return std::nullopt;
}

// A common middle at least half as long as the longer text splits the problem in two.
std::optional<std::array<Text, 5>> half_match(const Text& a, const Text& b) {
  const Text& lng = a.size() > b.size() ? a : b;
  const Text& shrt = a.size() > b.size() ? b : a;
  // A shorter text below half the length cannot hold a sufficient match. The minimum of 4 also
  // ensures that the seed, a quarter of the length, is not empty.
  if (lng.size() < 4 || shrt.size() * 2 < lng.size()) return std::nullopt;
  // Two seeds are enough to hit a common run of half the length. For 8 characters they cover
  // positions 2-3 and 4-5, and a run of 4 contains one of these pairs wherever it starts.
  auto hm1 = half_match_at(lng, shrt, (lng.size() + 3) / 4);
  auto hm2 = half_match_at(lng, shrt, (lng.size() + 1) / 2);
  if (!hm1 && !hm2) return std::nullopt;
  HalfMatch hm = !hm2 ? *hm1 : !hm1 ? *hm2 : (hm1->common.size() > hm2->common.size() ? *hm1 : *hm2);
  // The order is head and tail of `a`, head and tail of `b`, then the common part, whichever text
  // was longer. compute picks the pieces by these positions.
  if (a.size() > b.size()) return std::array<Text, 5>{hm.long_a, hm.long_b, hm.short_a, hm.short_b, hm.common};
  return std::array<Text, 5>{hm.short_a, hm.short_b, hm.long_a, hm.long_b, hm.common};
}

// Expects texts whose common ends diff_main has already trimmed, and tries the cheap cases before
// the costly ones.
Edits compute(const Text& a, const Text& b, Clock::time_point deadline) {
  if (a.empty()) return {{Op::Insert, b}};
  if (b.empty()) return {{Op::Delete, a}};
  const Text& lng = a.size() > b.size() ? a : b;
  const Text& shrt = a.size() > b.size() ? b : a;
  // The shorter text lies whole inside the longer: "xby" against "b" gives Delete "x", Equal "b",
  // Delete "y". As the common ends are trimmed, neither outer piece is empty.
  if (auto i = lng.find(shrt); i != Text::npos) {
    Op op = a.size() > b.size() ? Op::Delete : Op::Insert;
    return {{op, lng.substr(0, i)}, {Op::Equal, shrt}, {op, lng.substr(i + shrt.size())}};
  }
  // A single character that the search above did not find has nothing in common with the other
  // text.
  if (shrt.size() == 1) return {{Op::Delete, a}, {Op::Insert, b}};
  if (auto hm = half_match(a, b)) {
    Edits d = diff_main((*hm)[0], (*hm)[2], deadline);
    d.push_back({Op::Equal, (*hm)[4]});
    Edits rest = diff_main((*hm)[1], (*hm)[3], deadline);
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
  }
  return bisect(a, b, deadline);
}

Edits diff_main(Text a, Text b, Clock::time_point deadline) {
  if (a == b) {
    if (a.empty()) return {};
    return {{Op::Equal, a}};
  }
  // The prefix is cut off before the suffix is measured, so no character counts for both: "aa" and
  // "aaa" share a prefix of 2, and then "" and "a" share no suffix.
  std::size_t p = common_prefix(a, b);
  Text prefix = a.substr(0, p);
  a.erase(0, p);
  b.erase(0, p);
  std::size_t s = common_suffix(a, b);
  Text suffix = a.substr(a.size() - s);
  a.erase(a.size() - s);
  b.erase(b.size() - s);
  Edits d = compute(a, b, deadline);
  if (!prefix.empty()) d.insert(d.begin(), {Op::Equal, prefix});
  if (!suffix.empty()) d.push_back({Op::Equal, suffix});
  cleanup_merge(d);
  return d;
}

bool ends_with(const Text& t, const Text& s) { return t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0; }
bool starts_with(const Text& t, const Text& s) { return t.compare(0, s.size(), s) == 0; }

// Joins neighbouring edits of a kind, factors common text out of delete/insert pairs and slides
// single edits sideways where that removes an equality.
void cleanup_merge(Edits& d) {
  // An empty equality as a stop mark: runs of edits are flushed when an equality is reached, so
  // without it a run at the end would stay unmerged. It is removed after the loop if nothing was
  // added to it.
  d.push_back({Op::Equal, {}});
  std::size_t ptr = 0, n_del = 0, n_ins = 0;
  Text t_del, t_ins;
  while (ptr < d.size()) {
    switch (d[ptr].op) {
      case Op::Insert:
        ++n_ins;
        t_ins += d[ptr].text;
        ++ptr;
        break;
      case Op::Delete:
        ++n_del;
        t_del += d[ptr].text;
        ++ptr;
        break;
      case Op::Equal:
        // Delete "ab", Insert "ac", Equal "d" becomes Equal "a", Delete "b", Insert "c", Equal
        // "d": the shared ends of the pair move into the equalities around it.
        if (n_del + n_ins > 1) {
          if (n_del != 0 && n_ins != 0) {
            std::size_t c = common_prefix(t_ins, t_del);
            if (c != 0) {
              std::size_t first = ptr - n_del - n_ins;
              if (first > 0 && d[first - 1].op == Op::Equal) {
                d[first - 1].text += t_ins.substr(0, c);
              } else {
                // The run stands at the very start, so there is no equality to extend. Adding one
                // shifts everything, and ptr moves along with it.
                d.insert(d.begin(), {Op::Equal, t_ins.substr(0, c)});
                ++ptr;
              }
              t_ins.erase(0, c);
              t_del.erase(0, c);
            }
            c = common_suffix(t_ins, t_del);
            if (c != 0) {
              d[ptr].text = t_ins.substr(t_ins.size() - c) + d[ptr].text;
              t_ins.erase(t_ins.size() - c);
              t_del.erase(t_del.size() - c);
            }
          }
          // The whole run is replaced by at most one deletion and one insertion, in that order.
          // The overlap step of cleanup_semantic looks for exactly this order.
          ptr -= n_del + n_ins;
          d.erase(d.begin() + static_cast<std::ptrdiff_t>(ptr), d.begin() + static_cast<std::ptrdiff_t>(ptr + n_del + n_ins));
          if (!t_del.empty()) d.insert(d.begin() + static_cast<std::ptrdiff_t>(ptr++), {Op::Delete, t_del});
          if (!t_ins.empty()) d.insert(d.begin() + static_cast<std::ptrdiff_t>(ptr++), {Op::Insert, t_ins});
          ++ptr;
        } else if (ptr != 0 && d[ptr - 1].op == Op::Equal) {
          d[ptr - 1].text += d[ptr].text;
          // ptr stays where it is, because the erase moves the next edit into this place.
          d.erase(d.begin() + static_cast<std::ptrdiff_t>(ptr));
        } else {
          ++ptr;
        }
        n_ins = n_del = 0;
        t_del.clear();
        t_ins.clear();
        break;
    }
  }
  if (!d.empty() && d.back().text.empty()) d.pop_back();
  bool changes = false;
  for (ptr = 1; ptr + 1 < d.size(); ++ptr) {
    if (d[ptr - 1].op != Op::Equal || d[ptr + 1].op != Op::Equal) continue;
    // Equal "c", Insert "abc", Equal "x" becomes Insert "cab", Equal "cx": the same new text with
    // one equality less.
    if (ends_with(d[ptr].text, d[ptr - 1].text)) {
      d[ptr].text = d[ptr - 1].text + d[ptr].text.substr(0, d[ptr].text.size() - d[ptr - 1].text.size());
      d[ptr + 1].text = d[ptr - 1].text + d[ptr + 1].text;
      d.erase(d.begin() + static_cast<std::ptrdiff_t>(ptr - 1));
      changes = true;
    } else if (starts_with(d[ptr].text, d[ptr + 1].text)) {
      // The mirror case: Equal "x", Insert "cab", Equal "c" becomes Equal "xc", Insert "abc".
      d[ptr - 1].text += d[ptr + 1].text;
      d[ptr].text = d[ptr].text.substr(d[ptr + 1].text.size()) + d[ptr + 1].text;
      d.erase(d.begin() + static_cast<std::ptrdiff_t>(ptr + 1));
      changes = true;
    }
  }
  // A slide can bring edits of one kind together, so the merge runs again until nothing slides.
  if (changes) cleanup_merge(d);
}

// ASCII only, so boundary_score treats a letter such as "é" like punctuation.
bool is_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// How good a boundary between `one` and `two` is for a reader (6 best: an end of the text).
int boundary_score(const Text& one, const Text& two) {
  if (one.empty() || two.empty()) return 6;
  char32_t c1 = one.back(), c2 = two.front();
  bool na1 = !is_alnum(c1), na2 = !is_alnum(c2);
  bool ws1 = na1 && is_space(c1), ws2 = na2 && is_space(c2);
  bool lb1 = ws1 && (c1 == '\r' || c1 == '\n'), lb2 = ws2 && (c2 == '\r' || c2 == '\n');
  auto blank_end = [&] {
    std::size_t n = one.size();
    return (n >= 2 && one[n - 1] == '\n' && one[n - 2] == '\n') ||
           (n >= 3 && one[n - 1] == '\n' && one[n - 2] == '\r' && one[n - 3] == '\n');
  };
  auto blank_start = [&] {
    std::size_t i = 0;
    if (i < two.size() && two[i] == '\r') ++i;
    if (i >= two.size() || two[i] != '\n') return false;
    ++i;
    if (i < two.size() && two[i] == '\r') ++i;
    return i < two.size() && two[i] == '\n';
  };
  // From here the scores fall: 5 at a blank line, 4 at a line break, 3 after punctuation followed
  // by a space, 2 at other white space, 1 at other punctuation, 0 inside a word. So "end." before
  // " Next" scores 3, but "end" before " next" scores 2.
  if ((lb1 && blank_end()) || (lb2 && blank_start())) return 5;
  if (lb1 || lb2) return 4;
  if (na1 && !ws1 && ws2) return 3;
  if (ws1 || ws2) return 2;
  if (na1 || na2) return 1;
  return 0;
}

// Slides single edits between equalities to the most readable boundary.
void cleanup_semantic_lossless(Edits& d) {
  for (std::size_t ptr = 1; ptr + 1 < d.size(); ++ptr) {
    if (d[ptr - 1].op != Op::Equal || d[ptr + 1].op != Op::Equal) continue;
    Text eq1 = d[ptr - 1].text, edit = d[ptr].text, eq2 = d[ptr + 1].text;
    // First moves the edit as far left as it goes, so that the loop below can try each position
    // from left to right.
    if (std::size_t c = common_suffix(eq1, edit); c != 0) {
      Text common = edit.substr(edit.size() - c);
      eq1.erase(eq1.size() - c);
      edit = common + edit.substr(0, edit.size() - c);
      eq2 = common + eq2;
    }
    Text best1 = eq1, best_edit = edit, best2 = eq2;
    int best = boundary_score(eq1, edit) + boundary_score(edit, eq2);
    while (!eq2.empty() && edit.front() == eq2.front()) {
      eq1.push_back(edit.front());
      edit = edit.substr(1) + eq2.front();
      eq2.erase(0, 1);
      int score = boundary_score(eq1, edit) + boundary_score(edit, eq2);
      // Ties go to the later position. "The c" + "at c" + "ame." is first moved to "The" + " cat"
      // + " came." (score 4), then "The " + "cat " + "came." also scores 4 and wins.
      if (score >= best) {
        best = score;
        best1 = eq1;
        best_edit = edit;
        best2 = eq2;
      }
    }
    if (d[ptr - 1].text != best1) {
      if (!best1.empty()) {
        d[ptr - 1].text = best1;
      } else {
        // An equality slid down to nothing is dropped, and the edit then sits one place lower, so
        // ptr follows it.
        d.erase(d.begin() + static_cast<std::ptrdiff_t>(ptr - 1));
        --ptr;
      }
      d[ptr].text = best_edit;
      if (!best2.empty()) {
        d[ptr + 1].text = best2;
      } else {
        d.erase(d.begin() + static_cast<std::ptrdiff_t>(ptr + 1));
        --ptr;
      }
    }
  }
}

// Removes equalities that are shorter than the edits around them (noise for a reader), then
// turns overlaps between a deletion and the following insertion into equalities.
void cleanup_semantic(Edits& d) {
  bool changes = false;
  // A stack of the indexes of equalities that may still be removed. ins1 and del1 count the
  // characters edited before the latest one, ins2 and del2 those after it.
  std::vector<std::size_t> equalities;
  std::optional<Text> last;
  std::size_t ins1 = 0, del1 = 0, ins2 = 0, del2 = 0;
  for (std::ptrdiff_t ptr = 0; ptr < static_cast<std::ptrdiff_t>(d.size()); ++ptr) {
    auto& e = d[static_cast<std::size_t>(ptr)];
    if (e.op == Op::Equal) {
      equalities.push_back(static_cast<std::size_t>(ptr));
      ins1 = ins2;
      del1 = del2;
      ins2 = del2 = 0;
      last = e.text;
      continue;
    }
    (e.op == Op::Insert ? ins2 : del2) += e.text.size();
    // The equality goes if it is no longer than the larger edit on either side. Delete "ab", Equal
    // "x", Insert "cde" ends up, after the merge, as Delete "abx", Insert "xcde".
    if (last && !last->empty() && last->size() <= std::max(ins1, del1) && last->size() <= std::max(ins2, del2)) {
      std::size_t at = equalities.back();
      // The text is part of both versions, so it is replaced by a deletion and an insertion of the
      // same characters.
      d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), {Op::Delete, *last});
      d[at + 1].op = Op::Insert;
      equalities.pop_back();
      // The edits have grown and may now outweigh the equality before this one as well, so the
      // scan goes back to look at it again. -1 restarts at the first edit after the loop's
      // increment, which is why ptr is signed.
      if (!equalities.empty()) equalities.pop_back();
      ptr = equalities.empty() ? -1 : static_cast<std::ptrdiff_t>(equalities.back());
      ins1 = del1 = ins2 = del2 = 0;
      last.reset();
      changes = true;
    }
  }
  if (changes) cleanup_merge(d);
  cleanup_semantic_lossless(d);
  for (std::size_t ptr = 1; ptr < d.size(); ++ptr) {
    if (d[ptr - 1].op == Op::Delete && d[ptr].op == Op::Insert) {
      Text del = d[ptr - 1].text, ins = d[ptr].text;
      std::size_t o1 = common_overlap(del, ins), o2 = common_overlap(ins, del);
      if (o1 >= o2) {
        if (o1 * 2 >= del.size() || o1 * 2 >= ins.size()) {
          // Delete "abcxxx", Insert "xxxdef" becomes Delete "abc", Equal "xxx", Insert "def". The
          // overlap has to be at least half of one of the two edits.
          d.insert(d.begin() + static_cast<std::ptrdiff_t>(ptr), {Op::Equal, ins.substr(0, o1)});
          d[ptr - 1].text = del.substr(0, del.size() - o1);
          d[ptr + 1].text = ins.substr(o1);
          ++ptr;
        }
      } else if (o2 * 2 >= del.size() || o2 * 2 >= ins.size()) {
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(ptr), {Op::Equal, del.substr(0, o2)});
        // The overlap the other way round swaps the order: Delete "xxxabc", Insert "defxxx"
        // becomes Insert "def", Equal "xxx", Delete "abc".
        d[ptr - 1] = {Op::Insert, ins.substr(0, ins.size() - o2)};
        d[ptr + 1] = {Op::Delete, del.substr(o2)};
        ++ptr;
      }
      ++ptr;
    }
  }
}

// Folds short equalities between edits into the edits when that makes the patch smaller.
void cleanup_efficiency(Edits& d) {
  bool changes = false;
  std::vector<std::size_t> equalities;
  std::optional<Text> last;
  bool pre_ins = false, pre_del = false, post_ins = false, post_del = false;
  for (std::ptrdiff_t ptr = 0; ptr < static_cast<std::ptrdiff_t>(d.size()); ++ptr) {
    auto& e = d[static_cast<std::size_t>(ptr)];
    if (e.op == Op::Equal) {
      // Only an equality under 4 characters that follows an edit is a candidate. A longer one is a
      // barrier: it clears the stack, so nothing before it is looked at again.
      if (e.text.size() < kEditCost && (post_ins || post_del)) {
        equalities.push_back(static_cast<std::size_t>(ptr));
        pre_ins = post_ins;
        pre_del = post_del;
        last = e.text;
      } else {
        equalities.clear();
        last.reset();
      }
      post_ins = post_del = false;
      continue;
    }
    (e.op == Op::Delete ? post_del : post_ins) = true;
    int sides = int(pre_ins) + int(pre_del) + int(post_ins) + int(post_del);
    // Folds when both kinds of edit stand on both sides, or when three of the four are there and
    // the equality is a single character (1 * 2 < 4, but 2 * 2 is not).
    if (last && !last->empty() && ((pre_ins && pre_del && post_ins && post_del) || (last->size() * 2 < kEditCost && sides == 3))) {
      std::size_t at = equalities.back();
      d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), {Op::Delete, *last});
      d[at + 1].op = Op::Insert;
      equalities.pop_back();
      last.reset();
      // With both kinds already in front of it, the fold gives earlier equalities no new reason to
      // go, so the scan continues. Otherwise it steps back as cleanup_semantic does.
      if (pre_ins && pre_del) {
        post_ins = post_del = true;
        equalities.clear();
      } else {
        if (!equalities.empty()) equalities.pop_back();
        ptr = equalities.empty() ? -1 : static_cast<std::ptrdiff_t>(equalities.back());
        post_ins = post_del = false;
      }
      changes = true;
    }
  }
  if (changes) cleanup_merge(d);
}

// One hunk. Starts are 0-based; length1 covers the Equal and Delete texts, length2 the Equal and
// Insert texts. start1 counts in the text as the earlier patches leave it, not in the original.
struct Patch {
  Edits edits;
  std::size_t start1 = 0, start2 = 0, length1 = 0, length2 = 0;
};

// Widens a patch's context until its text occurs once in `text` (or the pattern is as long as
// allowed), then by the margin.
void add_context(Patch& p, const Text& text) {
  if (text.empty()) return;
  // Both ends are clamped, so context near the start or end of the text just comes out shorter.
  auto sub = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
    from = std::clamp<std::ptrdiff_t>(from, 0, static_cast<std::ptrdiff_t>(text.size()));
    to = std::clamp<std::ptrdiff_t>(to, from, static_cast<std::ptrdiff_t>(text.size()));
    return text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  };
  const auto s2 = static_cast<std::ptrdiff_t>(p.start2);
  const auto l1 = static_cast<std::ptrdiff_t>(p.length1);
  // `text` already has the earlier patches applied, so start2 is where the old characters of this
  // patch stand in it.
  Text pattern = sub(s2, s2 + l1);
  std::ptrdiff_t padding = 0;
  // For an empty pattern, a pure insertion, find gives 0 and this gives the text size. They
  // differ, so an insertion gets its context widened at least once.
  auto last_of = [&](const Text& t) { return t.empty() ? text.size() : text.rfind(t); };
  // (The length test first: searching for a long pattern is the expensive part.)
  while (pattern.size() < kMaxBits - 2 * kMargin && text.find(pattern) != last_of(pattern)) {
    padding += kMargin;
    pattern = sub(s2 - padding, s2 + l1 + padding);
  }
  padding += kMargin;
  Text prefix = sub(s2 - padding, s2);
  if (!prefix.empty()) p.edits.insert(p.edits.begin(), {Op::Equal, prefix});
  Text suffix = sub(s2 + l1, s2 + l1 + padding);
  if (!suffix.empty()) p.edits.push_back({Op::Equal, suffix});
  p.start1 -= prefix.size();
  p.start2 -= prefix.size();
  p.length1 += prefix.size() + suffix.size();
  p.length2 += prefix.size() + suffix.size();
}

std::vector<Patch> make_patches(const Text& text1, const Edits& d) {
  std::vector<Patch> patches;
  if (d.empty()) return patches;
  Patch p;
  std::size_t count1 = 0, count2 = 0;
  // `pre` is the text before the patch being built, `post` the text with all edits so far applied.
  // add_context has to search `pre`, as a patch is applied on top of the ones before it.
  Text pre = text1, post = text1;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const auto& e = d[i];
    if (p.edits.empty() && e.op != Op::Equal) {
      p.start1 = count1;
      p.start2 = count2;
    }
    switch (e.op) {
      case Op::Insert:
        p.edits.push_back(e);
        p.length2 += e.text.size();
        post = post.substr(0, count2) + e.text + post.substr(count2);
        break;
      case Op::Delete:
        p.length1 += e.text.size();
        p.edits.push_back(e);
        post = post.substr(0, count2) + post.substr(count2 + e.text.size());
        break;
      case Op::Equal:
        // An equality of up to 8 characters stays inside the patch, because the contexts of two
        // separate patches would touch or overlap there. The last one is left out, since
        // add_context adds the trailing context itself.
        if (e.text.size() <= 2 * kMargin && !p.edits.empty() && i + 1 != d.size()) {
          p.edits.push_back(e);
          p.length1 += e.text.size();
          p.length2 += e.text.size();
        } else if (e.text.size() >= 2 * kMargin && !p.edits.empty()) {
          add_context(p, pre);
          patches.push_back(std::move(p));
          p = Patch{};
          pre = post;
          // The next patch is measured against the patched text. If an earlier patch inserted 3
          // characters, both starts of the later ones include them.
          count1 = count2;
        }
        break;
    }
    // The counts move on only after the switch, which needs the position where this edit begins.
    if (e.op != Op::Insert) count1 += e.text.size();
    if (e.op != Op::Delete) count2 += e.text.size();
  }
  if (!p.edits.empty()) {
    add_context(p, pre);
    patches.push_back(std::move(p));
  }
  return patches;
}

// "start,length" with 1-based starts; an empty range names the position before it ("0,0" at the
// beginning). The length is written even when it is 1, as the reference engine does.
std::string coords(std::size_t start, std::size_t length) {
  if (length == 0) return std::to_string(start) + ",0";
  return std::to_string(start + 1) + "," + std::to_string(length);
}

}  // namespace

std::string text_patch(std::string_view before, std::string_view after) {
  Text a = decode(before), b = decode(after);
  Edits d;
  if (a.size() + b.size() > kMaxDiffed) {
    std::size_t p = common_prefix(a, b);
    Text ra = a.substr(p), rb = b.substr(p);
    std::size_t s = common_suffix(ra, rb);
    d = {{Op::Equal, a.substr(0, p)},
         {Op::Delete, ra.substr(0, ra.size() - s)},
         {Op::Insert, rb.substr(0, rb.size() - s)},
         {Op::Equal, ra.substr(ra.size() - s)}};
    // An empty part must not remain: make_patches would open a patch even for a deletion or
    // insertion without text.
    std::erase_if(d, [](const Edit& e) { return e.text.empty(); });
  } else {
    // Only bisect looks at the deadline; the other steps are kept in bounds by kMaxDiffed.
    d = diff_main(a, b, Clock::now() + std::chrono::seconds(1));
  }
  // One or two edits leave nothing to tidy. The size is tested again because the cleanups search
  // for overlaps, which long texts are meant to skip.
  if (d.size() > 2 && a.size() + b.size() <= kMaxDiffed) {
    cleanup_semantic(d);
    cleanup_efficiency(d);
  }
  std::string out;
  // Equal inputs give no edits or a single equality, hence no patches and an empty string.
  for (const auto& p : make_patches(a, d)) {
    out += "@@ -" + coords(p.start1, p.length1) + " +" + coords(p.start2, p.length2) + " @@\n";
    for (const auto& e : p.edits) {
      out.push_back(e.op == Op::Insert ? '+' : e.op == Op::Delete ? '-' : ' ');
      append_escaped(out, e.text);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace docdb::engine
