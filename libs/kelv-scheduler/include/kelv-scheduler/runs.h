// The runs of claimed rows: one cron-job run, a job loop, one long-running run. Each calls
// `run_command`, writes its row back (guarded by this node's claim) and lowers its counter.
//
// A finish that cannot reach the database is retried with back-off until it succeeds or the
// shutdown token fires; a finish that finds the row claimed by another node writes nothing and
// logs a WARN (this node was paused past its keep-alive and the row ran elsewhere). The run's
// execution counter and application state are sent only once its finish took the row, so such a
// late run counts nothing either.
#pragma once

#include <string>

#include "kelv-db/records.h"
#include "kelv-scheduler/process_runtime.h"

namespace kelv::runtime::process_runtime {

void run_cronjob(ProcessRuntimeContext& context, kelv::db::Cronjob cronjob, RunControl& control);
void run_long_running(ProcessRuntimeContext& context, kelv::db::LongRunning row, RunControl& control);
// Runs the job, then every job of the local queue that may start, one after another.
void run_job(ProcessRuntimeContext& context, kelv::db::Job job, RunControl& control);

}  // namespace kelv::runtime::process_runtime
