// The claim stages' gate: after a pass that saw every row it could take, a stage queries again
// only once the mark of the tables it reads moved or a waiting row fell due.
#include "kelv-scheduler/claim_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelv::runtime::process_runtime {
namespace {

using namespace std::chrono_literals;
using Clock = ClaimGate::Clock;
using M = ClaimGate::Mark;

TEST(ClaimGate, QueriesOnlyWhenAWriteOrATimeCanBringARow) {
  const Clock::time_point t0 = Clock::time_point(1'000'000s);
  struct Pass {
    std::optional<ClaimGate::Mark> mark;  // read before the pass
    Clock::duration at;                   // since t0
    bool runs;                            // what should_run must say
    bool saw_all = true;                  // how the pass ended, when it ran
    std::optional<Clock::duration> next_due = std::nullopt;
  };
  struct Case {
    std::string what;
    std::vector<Pass> passes;
  };
  const std::vector<Case> cases = {
      {"the first pass queries", {{M{7}, 0s, true}}},
      {"an unchanged mark skips", {{M{7}, 0s, true}, {M{7}, 1s, false}, {M{7}, 100s, false}}},
      {"a moved mark queries", {{M{7}, 0s, true}, {M{8}, 1s, true}, {M{8}, 2s, false}}},
      {"a store without marks always queries", {{std::nullopt, 0s, true}, {std::nullopt, 1s, true}}},
      {"a mark read failing later queries", {{M{7}, 0s, true}, {std::nullopt, 1s, true}}},
      {"a pass that took all it asked for leaves it open",
       {{M{7}, 0s, true, false}, {M{7}, 1s, true}, {M{7}, 2s, false}}},
      {"a waiting row falls due",
       {{M{7}, 0s, true, true, 5s},
        {M{7}, 4s, false},
        {M{7}, 5s, true, true, 10s},
        {M{7}, 9s, false},
        {M{7}, 10s, true}}},
      {"a write before the row's time queries at once", {{M{7}, 0s, true, true, 60s}, {M{9}, 1s, true}}},
      {"a deletion alone (the same newest write, fewer keys) queries",
       {{M{7, 3}, 0s, true}, {M{7, 2}, 1s, true}, {M{7, 2}, 2s, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClaimGate gate;
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
      const auto& p = c.passes[i];
      const auto now = t0 + p.at;
      ASSERT_EQ(gate.should_run(p.mark, now), p.runs) << "pass " << i;
      if (!p.runs) continue;
      std::optional<Clock::time_point> due;
      if (p.next_due) due = t0 + *p.next_due;
      gate.ran(p.mark, p.saw_all, due);
    }
  }
}

TEST(ClaimGate, AFailedPassOpensIt) {
  ClaimGate gate;
  const auto now = Clock::now();
  gate.ran(M{3}, true);
  ASSERT_FALSE(gate.should_run(M{3}, now));
  gate.open();
  EXPECT_TRUE(gate.should_run(M{3}, now));
}

}  // namespace
}  // namespace kelv::runtime::process_runtime
