#include "support/thread.h"

#include <pthread.h>
#include <sched.h>

namespace support {

// Puts the calling thread under SCHED_BATCH, returning false where that is refused or not defined.
bool run_as_batch_work() noexcept {
#ifdef SCHED_BATCH
  sched_param param{};
  // Linux accepts only priority 0 for this policy.
  param.sched_priority = 0;
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
#else
  return false;
#endif
}

}  // namespace support
