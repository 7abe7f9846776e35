// Whether a claim stage (cron jobs, jobs or long-running rows) can find anything its last pass did
// not, so that an idle node's passes cost one small read of a mark of the tables they read
// instead of queries over every row.
//
// A stage that ran whole and claimed fewer rows than it asked for saw every row it could take.
// What it claims changes only with a write to those tables (a new or changed row, a finished run,
// a released claim, a changed application region), and for cron jobs also with time: a waiting
// row falls due at its next execution. So until the mark read before that pass moves, and until
// the earliest waiting row's time comes, the same query finds nothing new. A pass that failed, or
// that took as many rows as it asked for, leaves the gate open; so does a store without marks.
//
// Thread safety: none; each stage of the claim loop owns its gate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "kelv-db/housekeeping.h"

namespace kelv::runtime::process_runtime {

class ClaimGate {
 public:
  using Clock = std::chrono::system_clock;

  using Mark = kelv::db::StoreMark;

  // Whether the stage must query, with the mark read before this pass (none: not known) at `now`.
  bool should_run(std::optional<Mark> mark, Clock::time_point now) const {
    if (!mark || !seen_) return true;
    if (*mark != seen_->mark) return true;
    return seen_->next_due && now >= *seen_->next_due;
  }
  // The stage queried with the mark read before it: `saw_all` when it ran whole and claimed
  // fewer rows than it asked for; `next_due` the earliest time a row it left waiting falls due
  // (none: no row waits for a time).
  void ran(std::optional<Mark> mark, bool saw_all, std::optional<Clock::time_point> next_due = {}) {
    if (!mark || !saw_all) {
      seen_.reset();
      return;
    }
    seen_ = Seen{*mark, next_due};
  }
  // Forget what was seen: the next pass queries.
  void open() { seen_.reset(); }

 private:
  struct Seen {
    Mark mark;
    std::optional<Clock::time_point> next_due;
  };
  std::optional<Seen> seen_;
};

// The gates of the claim loop's three stages.
struct ClaimGates {
  ClaimGate cronjobs;
  ClaimGate jobs;
  ClaimGate long_running;
};

}  // namespace kelv::runtime::process_runtime
